// fp16 and bf16 conversions a vector at a time. fp16 uses the CPU's half-precision conversion
// instructions where the target has them (AVX2 and up): they round to nearest even and keep
// subnormals whatever the flush-to-zero mode, and only NaN payloads need fixing on the way down.
// The baseline target and bf16 use integer arithmetic that mirrors the scalar rules step by step.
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

// Float lanes to fp16 codes (in the 16-bit lanes of as many elements).
template <class DF>
HWY_INLINE hn::Vec<hn::Rebind<uint16_t, DF>> fp16FromFloat(DF df, hn::Vec<DF> v) {
    const hn::RebindToUnsigned<DF> du;
    const hn::RebindToSigned<DF> di;
    const hn::Rebind<uint16_t, DF> d16;
    const auto bits = hn::BitCast(du, v);
    const auto magnitude = hn::And(bits, hn::Set(du, 0x7fffffffu));
    const auto isNan = hn::Gt(hn::BitCast(di, magnitude), hn::Set(di, 0x7f800000));
#if KAVO_HARDWARE_HALF
    // The instruction keeps the top payload bits of a NaN; the rule is a payload-free quiet NaN.
    const auto quiet = hn::Or(hn::And(bits, hn::Set(du, 0x80000000u)), hn::Set(du, 0x7fc00000u));
    const auto cleaned = hn::BitCast(df, hn::IfThenElse(hn::RebindMask(du, isNan), quiet, bits));
    const hn::Rebind<hwy::float16_t, DF> dh;
    return hn::BitCast(d16, hn::DemoteTo(dh, cleaned));
#else
    const auto sign = hn::ShiftRight<16>(hn::And(bits, hn::Set(du, 0x80000000u)));
    // Normal results: round the mantissa in place, rebias; past the largest finite is infinity.
    const auto rounded = hn::Add(hn::Add(magnitude, hn::Set(du, 0xfffu)), hn::And(hn::ShiftRight<13>(magnitude), hn::Set(du, 1u)));
    auto code = hn::Sub(hn::ShiftRight<13>(rounded), hn::Set(du, uint32_t(127 - 15) << 10));
    code = hn::IfThenElse(hn::RebindMask(du, hn::Gt(hn::BitCast(di, code), hn::Set(di, 0x7bff))), hn::Set(du, 0x7c00u), code);
    // Below the smallest normal: the value in units of the smallest subnormal, rounded to an
    // integer by adding and removing 2^23 (exact but for the rounding, to nearest even).
    const auto units = hn::Mul(hn::BitCast(df, magnitude), hn::Set(df, 16777216.0f));
    const auto integral = hn::Sub(hn::Add(units, hn::Set(df, 8388608.0f)), hn::Set(df, 8388608.0f));
    const auto small = hn::Lt(hn::BitCast(di, magnitude), hn::Set(di, int32_t(127 - 15 + 1) << 23));
    code = hn::IfThenElse(hn::RebindMask(du, small), hn::BitCast(du, hn::ConvertTo(di, integral)), code);
    code = hn::IfThenElse(hn::RebindMask(du, isNan), hn::Set(du, 0x7e00u), code);
    return hn::DemoteTo(d16, hn::BitCast(di, hn::Or(code, sign)));
#endif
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

}  // namespace KavoImplementation::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace KavoImplementation {

HWY_EXPORT(floatsToFp16);
HWY_EXPORT(floatsToBf16);
HWY_EXPORT(fp16sToFloats);
HWY_EXPORT(bf16sToFloats);
HWY_EXPORT(fp16sToDoubles);
HWY_EXPORT(bf16sToDoubles);
HWY_EXPORT(doublesToFp16);
HWY_EXPORT(doublesToBf16);

void convertRunVectorized(const void *source, DataType from, void *destination, DataType to, uint64_t n) {
    const size_t count = static_cast<size_t>(n);
    const bool toHalf = to == DataType::FP16;
    switch (from) {
        case DataType::FP32:
            return toHalf ? HWY_DYNAMIC_DISPATCH(floatsToFp16)(source, destination, count)
                          : HWY_DYNAMIC_DISPATCH(floatsToBf16)(source, destination, count);
        case DataType::FP64: {
            // The rounding to odd goes through float subnormals (bf16 has float's exponent range).
            Kavo::ScopedIeeeFloatMode exact;
            return toHalf ? HWY_DYNAMIC_DISPATCH(doublesToFp16)(source, destination, count)
                          : HWY_DYNAMIC_DISPATCH(doublesToBf16)(source, destination, count);
        }
        case DataType::FP16:
            return to == DataType::FP32 ? HWY_DYNAMIC_DISPATCH(fp16sToFloats)(source, destination, count)
                                        : HWY_DYNAMIC_DISPATCH(fp16sToDoubles)(source, destination, count);
        case DataType::BF16:
            return to == DataType::FP32 ? HWY_DYNAMIC_DISPATCH(bf16sToFloats)(source, destination, count)
                                        : HWY_DYNAMIC_DISPATCH(bf16sToDoubles)(source, destination, count);
        default: KAVO_UNREACHABLE();
    }
}

}  // namespace KavoImplementation
#endif
