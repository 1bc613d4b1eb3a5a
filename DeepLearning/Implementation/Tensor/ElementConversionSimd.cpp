// fp16, bf16 and fp8 conversions a vector at a time. fp16 uses the CPU's half-precision conversion
// instructions where the target has them (AVX2 and up): they round to nearest even and keep
// subnormals whatever the flush-to-zero mode, and only NaN payloads need fixing on the way down.
// The baseline target, bf16 and fp8 use integer arithmetic that mirrors the scalar rules step by
// step.
// The tail shorter than a vector runs through the scalar functions.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "DeepLearning/Implementation/Tensor/ElementConversionSimd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <cstddef>
#include <cstdint>

#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "DeepLearning/Implementation/Tensor/ElementConversionSimd.h"
#include "Utilities/Common/Check.h"
#include "Utilities/Simd/FloatMode.h"

HWY_BEFORE_NAMESPACE();
namespace KavoImplementation::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#undef KAVO_HARDWARE_HALF
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
#define KAVO_HARDWARE_HALF 1
#else
#define KAVO_HARDWARE_HALF 0
#endif

namespace detail = ElementConversionDetail;

// Float lanes to the codes of a small format (fp16, fp8), in 32-bit lanes: round to nearest even
// as detail::roundFromFloat does, step by step.
template <class Format, class DF>
HWY_INLINE hn::Vec<hn::RebindToSigned<DF>> codesFromFloat(DF df, hn::Vec<DF> v) {
    constexpr int M = Format::mantissaBits;
    constexpr int shift = 23 - M;
    const hn::RebindToUnsigned<DF> du;
    const hn::RebindToSigned<DF> di;
    const auto bits = hn::BitCast(du, v);
    const auto magnitude = hn::And(bits, hn::Set(du, 0x7fffffffu));
    const auto mi = hn::BitCast(di, magnitude);
    const auto sign = hn::ShiftLeft<Format::magnitudeBits>(hn::ShiftRight<31>(bits));
    // Normal results: round the mantissa in place, rebias; past the largest finite is the
    // format's overflow code (infinity, or NaN for formats without one).
    const auto rounded = hn::Add(hn::Add(magnitude, hn::Set(du, (1u << (shift - 1)) - 1)),
                                 hn::And(hn::ShiftRight<shift>(magnitude), hn::Set(du, 1u)));
    auto code = hn::Sub(hn::ShiftRight<shift>(rounded), hn::Set(du, uint32_t(127 - Format::bias) << M));
    const auto overflow = hn::Gt(hn::BitCast(di, code), hn::Set(di, int32_t(Format::maxFiniteCode)));
    code = hn::IfThenElse(hn::RebindMask(du, overflow), hn::Set(du, Format::overflowCode), code);
    // Below the smallest normal: the value in units of the smallest subnormal, rounded to an
    // integer by adding and removing 2^23 (exact but for the rounding, to nearest even).
    const auto units = hn::Mul(hn::BitCast(df, magnitude), hn::Set(df, static_cast<float>(Format::toSubnormalUnits)));
    const auto integral = hn::Sub(hn::Add(units, hn::Set(df, 8388608.0f)), hn::Set(df, 8388608.0f));
    const auto small = hn::Lt(mi, hn::Set(di, int32_t(127 - Format::bias + 1) << 23));
    code = hn::IfThenElse(hn::RebindMask(du, small), hn::BitCast(du, hn::ConvertTo(di, integral)), code);
    code = hn::IfThenElse(hn::RebindMask(du, hn::Gt(mi, hn::Set(di, 0x7f800000))), hn::Set(du, Format::nanCode), code);
    return hn::BitCast(di, hn::Or(code, sign));
}

// Codes of a small format without a payload-keeping NaN rule (fp8), in 32-bit lanes, to float as
// detail::widenToFloat does.
template <class Format, class DF>
HWY_INLINE hn::Vec<DF> floatFromCodes(DF df, hn::Vec<hn::RebindToUnsigned<DF>> code) {
    constexpr int M = Format::mantissaBits;
    const hn::RebindToUnsigned<DF> du;
    const hn::RebindToSigned<DF> di;
    const auto sign = hn::ShiftLeft<31>(hn::And(hn::ShiftRight<Format::magnitudeBits>(code), hn::Set(du, 1u)));
    const auto magnitude = hn::And(code, hn::Set(du, Format::magnitudeMask));
    const auto mi = hn::BitCast(di, magnitude);
    const auto mantissa = hn::And(magnitude, hn::Set(du, (1u << M) - 1));
    const auto normal = hn::Or(hn::ShiftLeft<23>(hn::Add(hn::ShiftRight<M>(magnitude), hn::Set(du, uint32_t(127 - Format::bias)))),
                               hn::ShiftLeft<23 - M>(mantissa));
    const auto subnormal = hn::BitCast(du, hn::Mul(hn::ConvertTo(df, hn::BitCast(di, mantissa)),
                                                   hn::Set(df, static_cast<float>(1.0 / Format::toSubnormalUnits))));
    auto result = hn::IfThenElse(hn::RebindMask(du, hn::Lt(mi, hn::Set(di, 1 << M))), subnormal, normal);
    hn::Mask<decltype(di)> isNan;
    if constexpr (Format::hasInfinity) {
        const auto isInfinity = hn::Eq(mi, hn::Set(di, int32_t(Format::infinityCode)));
        result = hn::IfThenElse(hn::RebindMask(du, isInfinity), hn::Set(du, 0x7f800000u), result);
        isNan = hn::Gt(mi, hn::Set(di, int32_t(Format::infinityCode)));
    } else {
        isNan = hn::Eq(mi, hn::Set(di, int32_t(Format::nanCode)));
    }
    result = hn::IfThenElse(hn::RebindMask(du, isNan), hn::Set(du, 0x7fc00000u), result);
    return hn::BitCast(df, hn::Or(result, sign));
}

// Float lanes to fp16 codes (in the 16-bit lanes of as many elements).
template <class DF>
HWY_INLINE hn::Vec<hn::Rebind<uint16_t, DF>> fp16FromFloat(DF df, hn::Vec<DF> v) {
    const hn::Rebind<uint16_t, DF> d16;
#if KAVO_HARDWARE_HALF
    // The instruction keeps the top payload bits of a NaN; the rule is a payload-free quiet NaN.
    const hn::RebindToUnsigned<DF> du;
    const hn::RebindToSigned<DF> di;
    const auto bits = hn::BitCast(du, v);
    const auto isNan = hn::Gt(hn::BitCast(di, hn::And(bits, hn::Set(du, 0x7fffffffu))), hn::Set(di, 0x7f800000));
    const auto quiet = hn::Or(hn::And(bits, hn::Set(du, 0x80000000u)), hn::Set(du, 0x7fc00000u));
    const auto cleaned = hn::BitCast(df, hn::IfThenElse(hn::RebindMask(du, isNan), quiet, bits));
    const hn::Rebind<hwy::float16_t, DF> dh;
    return hn::BitCast(d16, hn::DemoteTo(dh, cleaned));
#else
    return hn::DemoteTo(d16, codesFromFloat<detail::Fp16Format>(df, v));
#endif
}

template <class Format, class DF>
HWY_INLINE hn::Vec<hn::Rebind<uint8_t, DF>> fp8FromFloat(DF df, hn::Vec<DF> v) {
    return hn::DemoteTo(hn::Rebind<uint8_t, DF>(), codesFromFloat<Format>(df, v));
}

template <class Format, class DF>
HWY_INLINE hn::Vec<DF> floatFromFp8(DF df, hn::Vec<hn::Rebind<uint8_t, DF>> codes) {
    return floatFromCodes<Format>(df, hn::PromoteTo(hn::RebindToUnsigned<DF>(), codes));
}

template <class DF>
HWY_INLINE hn::Vec<DF> floatFromFp16(DF df, hn::Vec<hn::Rebind<uint16_t, DF>> codes) {
#if KAVO_HARDWARE_HALF
    const hn::Rebind<hwy::float16_t, DF> dh;
    return hn::PromoteTo(df, hn::BitCast(dh, codes));
#else
    const hn::RebindToUnsigned<DF> du;
    const hn::RebindToSigned<DF> di;
    const auto wide = hn::PromoteTo(du, codes);
    const auto sign = hn::ShiftLeft<16>(hn::And(wide, hn::Set(du, 0x8000u)));
    const auto magnitude = hn::And(wide, hn::Set(du, 0x7fffu));
    const auto mi = hn::BitCast(di, magnitude);
    // Infinity, or NaN made quiet with its payload kept.
    const auto quietBit = hn::IfThenZeroElse(hn::RebindMask(du, hn::Eq(mi, hn::Set(di, 0x7c00))), hn::Set(du, 0x00400000u));
    const auto special = hn::Or(hn::Or(hn::Set(du, 0x7f800000u), quietBit), hn::ShiftLeft<13>(hn::And(magnitude, hn::Set(du, 0x3ffu))));
    const auto normal = hn::Add(hn::ShiftLeft<13>(magnitude), hn::Set(du, uint32_t(127 - 15) << 23));
    const auto subnormal = hn::BitCast(du, hn::Mul(hn::ConvertTo(df, mi), hn::Set(df, 5.9604644775390625e-08f)));
    auto result = hn::IfThenElse(hn::RebindMask(du, hn::Lt(mi, hn::Set(di, 0x0400))), subnormal, normal);
    result = hn::IfThenElse(hn::RebindMask(du, hn::Gt(mi, hn::Set(di, 0x7bff))), special, result);
    return hn::BitCast(df, hn::Or(result, sign));
#endif
}

template <class DF>
HWY_INLINE hn::Vec<hn::Rebind<uint16_t, DF>> bf16FromFloat(DF, hn::Vec<DF> v) {
    const hn::RebindToUnsigned<DF> du;
    const hn::RebindToSigned<DF> di;
    const hn::Rebind<uint16_t, DF> d16;
    const auto bits = hn::BitCast(du, v);
    const auto isNan = hn::Gt(hn::BitCast(di, hn::And(bits, hn::Set(du, 0x7fffffffu))), hn::Set(di, 0x7f800000));
    const auto bias = hn::Add(hn::Set(du, 0x7fffu), hn::And(hn::ShiftRight<16>(bits), hn::Set(du, 1u)));
    const auto rounded = hn::ShiftRight<16>(hn::Add(bits, bias));
    const auto quiet = hn::Or(hn::ShiftRight<16>(bits), hn::Set(du, 0x0040u));
    return hn::DemoteTo(d16, hn::BitCast(di, hn::IfThenElse(hn::RebindMask(du, isNan), quiet, rounded)));
}

template <class DF>
HWY_INLINE hn::Vec<DF> floatFromBf16(DF df, hn::Vec<hn::Rebind<uint16_t, DF>> codes) {
    const hn::RebindToUnsigned<DF> du;
    return hn::BitCast(df, hn::ShiftLeft<16>(hn::PromoteTo(du, codes)));
}

// Double lanes to float rounded to odd: truncated toward zero, with the last bit set when any
// discarded bit was. Rounding that float once more to a format of at most 22 significant bits
// gives the correctly rounded value of the double. Needs flush-to-zero off.
template <class DD>
HWY_INLINE hn::Vec<hn::Rebind<float, DD>> floatRoundedToOdd(DD dd, hn::Vec<DD> x) {
    const hn::Rebind<float, DD> df;
    const hn::RebindToUnsigned<decltype(df)> du;
    const hn::Rebind<int32_t, DD> di;
    const hn::RebindToUnsigned<DD> du64;
    // NaN becomes the payload-free quiet NaN of its sign, as the scalar rules from double give.
    x = hn::IfThenElse(hn::IsNaN(x), hn::CopySign(hn::BitCast(dd, hn::Set(du64, 0x7ff8000000000000ull)), x), x);
    const auto nearest = hn::DemoteTo(df, x);
    const auto back = hn::PromoteTo(dd, nearest);
    // 1 where inexact, plus 2 where rounding went away from zero (NaN compares unequal: its last
    // bit is set, which keeps it NaN).
    auto flags = hn::IfThenElseZero(hn::Not(hn::Eq(back, x)), hn::Set(dd, 1.0));
    flags = hn::Add(flags, hn::IfThenElseZero(hn::Gt(hn::Abs(back), hn::Abs(x)), hn::Set(dd, 2.0)));
    const auto f = hn::BitCast(du, hn::DemoteTo(di, flags));
    const auto truncated = hn::Sub(hn::BitCast(du, nearest), hn::ShiftRight<1>(f));
    return hn::BitCast(df, hn::Or(truncated, hn::And(f, hn::Set(du, 1u))));
}

// One loop shape for every pair: whole vectors of the source's lane count, the rest scalar.
template <class D, class Source, class Destination, class VectorStep, class ScalarStep>
HWY_INLINE void eachRun(D d, const Source *from, Destination *to, size_t n, VectorStep vector, ScalarStep scalar) {
    const hn::Rebind<Source, D> ds;
    const hn::Rebind<Destination, D> dt;
    const size_t lanes = hn::Lanes(d);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes)
        hn::StoreU(vector(hn::LoadU(ds, from + i)), dt, to + i);
    for (; i < n; ++i)
        to[i] = scalar(from[i]);
}

using DF = hn::ScalableTag<float>;
using DD = hn::ScalableTag<double>;
using HalfOfDD = hn::Rebind<float, DD>;

void floatsToFp16(const void *source, void *destination, size_t n) {
    const DF df;
    eachRun(df, static_cast<const float *>(source), static_cast<uint16_t *>(destination), n,
            [df](auto v) { return fp16FromFloat(df, v); }, floatToFp16);
}
void floatsToBf16(const void *source, void *destination, size_t n) {
    const DF df;
    eachRun(df, static_cast<const float *>(source), static_cast<uint16_t *>(destination), n,
            [df](auto v) { return bf16FromFloat(df, v); }, floatToBf16);
}
void fp16sToFloats(const void *source, void *destination, size_t n) {
    const DF df;
    eachRun(df, static_cast<const uint16_t *>(source), static_cast<float *>(destination), n,
            [df](auto v) { return floatFromFp16(df, v); }, fp16ToFloat);
}
void bf16sToFloats(const void *source, void *destination, size_t n) {
    const DF df;
    eachRun(df, static_cast<const uint16_t *>(source), static_cast<float *>(destination), n,
            [df](auto v) { return floatFromBf16(df, v); }, bf16ToFloat);
}
// fp16 and bf16 values are exact in float, and floats in double.
void fp16sToDoubles(const void *source, void *destination, size_t n) {
    const DD dd;
    eachRun(dd, static_cast<const uint16_t *>(source), static_cast<double *>(destination), n,
            [dd](auto v) { return hn::PromoteTo(dd, floatFromFp16(HalfOfDD(), v)); },
            [](uint16_t v) { return static_cast<double>(fp16ToFloat(v)); });
}
void bf16sToDoubles(const void *source, void *destination, size_t n) {
    const DD dd;
    eachRun(dd, static_cast<const uint16_t *>(source), static_cast<double *>(destination), n,
            [dd](auto v) { return hn::PromoteTo(dd, floatFromBf16(HalfOfDD(), v)); },
            [](uint16_t v) { return static_cast<double>(bf16ToFloat(v)); });
}
void doublesToFp16(const void *source, void *destination, size_t n) {
    const DD dd;
    eachRun(dd, static_cast<const double *>(source), static_cast<uint16_t *>(destination), n,
            [dd](auto v) { return fp16FromFloat(HalfOfDD(), floatRoundedToOdd(dd, v)); }, doubleToFp16);
}
void doublesToBf16(const void *source, void *destination, size_t n) {
    const DD dd;
    eachRun(dd, static_cast<const double *>(source), static_cast<uint16_t *>(destination), n,
            [dd](auto v) { return bf16FromFloat(HalfOfDD(), floatRoundedToOdd(dd, v)); }, doubleToBf16);
}

template <class Format, uint8_t (*fromFloat)(float), uint8_t (*fromDouble)(double), float (*toFloat)(uint8_t)>
struct Fp8Kernels {
    static void fromFloats(const void *source, void *destination, size_t n) {
        const DF df;
        eachRun(df, static_cast<const float *>(source), static_cast<uint8_t *>(destination), n,
                [df](auto v) { return fp8FromFloat<Format>(df, v); }, fromFloat);
    }
    static void fromDoubles(const void *source, void *destination, size_t n) {
        const DD dd;
        eachRun(dd, static_cast<const double *>(source), static_cast<uint8_t *>(destination), n,
                [dd](auto v) { return fp8FromFloat<Format>(HalfOfDD(), floatRoundedToOdd(dd, v)); }, fromDouble);
    }
    static void toFloats(const void *source, void *destination, size_t n) {
        const DF df;
        eachRun(df, static_cast<const uint8_t *>(source), static_cast<float *>(destination), n,
                [df](auto v) { return floatFromFp8<Format>(df, v); }, toFloat);
    }
    static void toDoubles(const void *source, void *destination, size_t n) {
        const DD dd;
        eachRun(dd, static_cast<const uint8_t *>(source), static_cast<double *>(destination), n,
                [dd](auto v) { return hn::PromoteTo(dd, floatFromFp8<Format>(HalfOfDD(), v)); },
                [](uint8_t v) { return static_cast<double>(toFloat(v)); });
    }
};
using E4M3 = Fp8Kernels<detail::Fp8E4M3Format, floatToFp8E4M3, doubleToFp8E4M3, fp8E4M3ToFloat>;
using E5M2 = Fp8Kernels<detail::Fp8E5M2Format, floatToFp8E5M2, doubleToFp8E5M2, fp8E5M2ToFloat>;
void floatsToFp8E4M3(const void *s, void *d, size_t n) { E4M3::fromFloats(s, d, n); }
void doublesToFp8E4M3(const void *s, void *d, size_t n) { E4M3::fromDoubles(s, d, n); }
void fp8E4M3sToFloats(const void *s, void *d, size_t n) { E4M3::toFloats(s, d, n); }
void fp8E4M3sToDoubles(const void *s, void *d, size_t n) { E4M3::toDoubles(s, d, n); }
void floatsToFp8E5M2(const void *s, void *d, size_t n) { E5M2::fromFloats(s, d, n); }
void doublesToFp8E5M2(const void *s, void *d, size_t n) { E5M2::fromDoubles(s, d, n); }
void fp8E5M2sToFloats(const void *s, void *d, size_t n) { E5M2::toFloats(s, d, n); }
void fp8E5M2sToDoubles(const void *s, void *d, size_t n) { E5M2::toDoubles(s, d, n); }

}  // namespace KavoImplementation::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace KavoImplementation {

HWY_EXPORT(floatsToFp16);
HWY_EXPORT(floatsToBf16);
HWY_EXPORT(floatsToFp8E4M3);
HWY_EXPORT(floatsToFp8E5M2);
HWY_EXPORT(doublesToFp16);
HWY_EXPORT(doublesToBf16);
HWY_EXPORT(doublesToFp8E4M3);
HWY_EXPORT(doublesToFp8E5M2);
HWY_EXPORT(fp16sToFloats);
HWY_EXPORT(bf16sToFloats);
HWY_EXPORT(fp8E4M3sToFloats);
HWY_EXPORT(fp8E5M2sToFloats);
HWY_EXPORT(fp16sToDoubles);
HWY_EXPORT(bf16sToDoubles);
HWY_EXPORT(fp8E4M3sToDoubles);
HWY_EXPORT(fp8E5M2sToDoubles);

namespace {

using RunKernel = void (*)(const void *, void *, size_t);

// The kernel of a covered pair on the chosen path (HWY_DYNAMIC_DISPATCH returns the function).
RunKernel kernelFor(DataType from, DataType to) {
    const bool toFloat = to == DataType::FP32;
    switch (from) {
        case DataType::FP16: return toFloat ? HWY_DYNAMIC_DISPATCH(fp16sToFloats) : HWY_DYNAMIC_DISPATCH(fp16sToDoubles);
        case DataType::BF16: return toFloat ? HWY_DYNAMIC_DISPATCH(bf16sToFloats) : HWY_DYNAMIC_DISPATCH(bf16sToDoubles);
        case DataType::FP8_E4M3:
            return toFloat ? HWY_DYNAMIC_DISPATCH(fp8E4M3sToFloats) : HWY_DYNAMIC_DISPATCH(fp8E4M3sToDoubles);
        case DataType::FP8_E5M2:
            return toFloat ? HWY_DYNAMIC_DISPATCH(fp8E5M2sToFloats) : HWY_DYNAMIC_DISPATCH(fp8E5M2sToDoubles);
        default: break;
    }
    const bool fromFloat = from == DataType::FP32;
    switch (to) {
        case DataType::FP16: return fromFloat ? HWY_DYNAMIC_DISPATCH(floatsToFp16) : HWY_DYNAMIC_DISPATCH(doublesToFp16);
        case DataType::BF16: return fromFloat ? HWY_DYNAMIC_DISPATCH(floatsToBf16) : HWY_DYNAMIC_DISPATCH(doublesToBf16);
        case DataType::FP8_E4M3:
            return fromFloat ? HWY_DYNAMIC_DISPATCH(floatsToFp8E4M3) : HWY_DYNAMIC_DISPATCH(doublesToFp8E4M3);
        case DataType::FP8_E5M2:
            return fromFloat ? HWY_DYNAMIC_DISPATCH(floatsToFp8E5M2) : HWY_DYNAMIC_DISPATCH(doublesToFp8E5M2);
        default: KAVO_UNREACHABLE();
    }
}

}  // namespace

void convertRunVectorized(const void *source, DataType from, void *destination, DataType to, uint64_t n) {
    RunKernel kernel = kernelFor(from, to);
    if (from == DataType::FP64) {
        // The rounding to odd goes through float subnormals (bf16 has float's exponent range).
        ScopedIeeeFloatMode exact;
        kernel(source, destination, static_cast<size_t>(n));
        return;
    }
    kernel(source, destination, static_cast<size_t>(n));
}

}  // namespace KavoImplementation
#endif
