#pragma once

// Conversions between element types. The reduced-precision float formats are stored as raw bits
// and converted in software:
//   fp16      IEEE binary16 (5 exponent bits, 10 mantissa bits, infinities)
//   bf16      8 exponent bits, 7 mantissa bits, infinities
//   fp8 e4m3  the "fn" variant: 4 exponent bits, 3 mantissa bits, no infinities, NaN is only
//             0x7F / 0xFF, largest finite 448; a value that rounds past 448 (and an infinity)
//             becomes NaN
//   fp8 e5m2  IEEE-like: 5 exponent bits, 2 mantissa bits, infinities, largest finite 57344
// Narrowing rounds to nearest, ties to even, straight from the source value (a double is not
// rounded through float first). NaN stays NaN (sign kept, payload not); subnormals are kept.
//
// Other conversions: float to integer truncates toward zero, saturates at the integer's range
// and maps NaN to 0; integer to integer wraps modulo 2^bits; anything to bool is "!= 0" (NaN is
// true); bool is read as "byte != 0" and written as 0 or 1; integer to float rounds to nearest
// even (64-bit integers included).

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace KavoImplementation {

namespace ElementConversionDetail {

constexpr double powerOfTwo(int exponent) {
    double value = 1.0;
    for (int i = 0; i < exponent; ++i)
        value *= 2.0;
    return value;
}

// A binary format of E exponent bits and M mantissa bits (bias 2^(E-1) - 1), sign bit above.
template <int E, int M, bool HasInfinity>
struct SmallFloat {
    static constexpr int mantissaBits = M;
    static constexpr int magnitudeBits = E + M;
    static constexpr int bias = (1 << (E - 1)) - 1;
    static constexpr bool hasInfinity = HasInfinity;
    static constexpr uint32_t magnitudeMask = (1u << (E + M)) - 1;
    static constexpr uint32_t infinityCode = ((1u << E) - 1) << M;
    // Without infinities the all-ones code is the only NaN and the code below it the largest.
    static constexpr uint32_t nanCode = HasInfinity ? infinityCode | (1u << (M - 1)) : magnitudeMask;
    static constexpr uint32_t maxFiniteCode = HasInfinity ? infinityCode - 1 : magnitudeMask - 1;
    static constexpr uint32_t overflowCode = HasInfinity ? infinityCode : nanCode;
    // Scale from a value below the smallest normal to units of the smallest subnormal.
    static constexpr double toSubnormalUnits = powerOfTwo(bias - 1 + M);
};

using Fp16Format = SmallFloat<5, 10, true>;
using Bf16Format = SmallFloat<8, 7, true>;
using Fp8E4M3Format = SmallFloat<4, 3, false>;
using Fp8E5M2Format = SmallFloat<5, 2, true>;

// Round to nearest even from float. Formats whose exponent range lies inside float's only.
template <class Format>
inline uint32_t roundFromFloat(float value) {
    constexpr int M = Format::mantissaBits;
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t sign = (bits >> 31) << Format::magnitudeBits;
    const uint32_t magnitude = bits & 0x7fffffffu;
    if (magnitude > 0x7f800000u)
        return sign | Format::nanCode;
    constexpr uint32_t minNormalBits = uint32_t(127 - Format::bias + 1) << 23;
    if (magnitude < minNormalBits) {
        // Below the smallest normal the code is the value in units of the smallest subnormal,
        // rounded to an integer (2^M lands on the smallest normal's code). Both steps are exact
        // but the rounding, which adding and removing 2^23 does to nearest even.
        const float units = std::bit_cast<float>(magnitude) * static_cast<float>(Format::toSubnormalUnits);
        const float rounded = (units + 8388608.0f) - 8388608.0f;
        return sign | static_cast<uint32_t>(rounded);
    }
    constexpr int shift = 23 - M;
    const uint32_t rounded = magnitude + ((1u << (shift - 1)) - 1) + ((magnitude >> shift) & 1u);
    const uint32_t code = (rounded >> shift) - (uint32_t(127 - Format::bias) << M);
    return sign | (code > Format::maxFiniteCode ? Format::overflowCode : code);
}

// Round to nearest even from double, in one step.
template <class Format>
inline uint32_t roundFromDouble(double value) {
    constexpr int M = Format::mantissaBits;
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    const uint32_t sign = uint32_t(bits >> 63) << Format::magnitudeBits;
    const uint64_t magnitude = bits & 0x7fffffffffffffffull;
    if (magnitude > 0x7ff0000000000000ull)
        return sign | Format::nanCode;
    constexpr uint64_t minNormalBits = uint64_t(1023 - Format::bias + 1) << 52;
    if (magnitude < minNormalBits) {
        const double units = std::bit_cast<double>(magnitude) * Format::toSubnormalUnits;
        const double rounded = (units + 4503599627370496.0) - 4503599627370496.0;  // 2^52
        return sign | static_cast<uint32_t>(rounded);
    }
    constexpr int shift = 52 - M;
    const uint64_t rounded = magnitude + ((uint64_t(1) << (shift - 1)) - 1) + ((magnitude >> shift) & 1u);
    const uint64_t code = (rounded >> shift) - (uint64_t(1023 - Format::bias) << M);
    return sign | (code > Format::maxFiniteCode ? Format::overflowCode : static_cast<uint32_t>(code));
}

template <class Format>
constexpr float widenToFloat(uint32_t code) {
    constexpr int M = Format::mantissaBits;
    const uint32_t sign = ((code >> Format::magnitudeBits) & 1u) << 31;
    const uint32_t magnitude = code & Format::magnitudeMask;
    const uint32_t exponent = magnitude >> M;
    const uint32_t mantissa = magnitude & ((1u << M) - 1);
    const bool isNan = Format::hasInfinity ? magnitude > Format::infinityCode : magnitude == Format::nanCode;
    if (isNan)
        return std::bit_cast<float>(sign | 0x7fc00000u);
    if (Format::hasInfinity && magnitude == Format::infinityCode)
        return std::bit_cast<float>(sign | 0x7f800000u);
    if (exponent == 0) {
        const float value = static_cast<float>(mantissa / Format::toSubnormalUnits);  // exact
        return sign ? -value : value;
    }
    return std::bit_cast<float>(sign | ((exponent - Format::bias + 127) << 23) | (mantissa << (23 - M)));
}

template <class Format>
struct WideningTable {
    float values[256];
    constexpr WideningTable() : values() {
        for (uint32_t code = 0; code < 256; ++code)
            values[code] = widenToFloat<Format>(code);
    }
};

inline constexpr WideningTable<Fp8E4M3Format> fp8E4M3Table{};
inline constexpr WideningTable<Fp8E5M2Format> fp8E5M2Table{};

}  // namespace ElementConversionDetail

// ---------------------------------------------------------------- scalar conversions

inline float fp16ToFloat(uint16_t bits) {
    const uint32_t sign = uint32_t(bits & 0x8000u) << 16;
    const uint32_t magnitude = bits & 0x7fffu;
    if (magnitude >= 0x7c00u)  // infinity or NaN (payload kept, quiet)
        return std::bit_cast<float>(sign | 0x7f800000u | (magnitude == 0x7c00u ? 0u : 0x00400000u) |
                                    ((magnitude & 0x3ffu) << 13));
    if (magnitude >= 0x0400u)
        return std::bit_cast<float>(sign | ((magnitude << 13) + (uint32_t(127 - 15) << 23)));
    const float value = float(magnitude) * 5.9604644775390625e-08f;  // 2^-24
    return sign ? -value : value;
}
inline uint16_t floatToFp16(float value) {
    return static_cast<uint16_t>(ElementConversionDetail::roundFromFloat<ElementConversionDetail::Fp16Format>(value));
}
inline uint16_t doubleToFp16(double value) {
    return static_cast<uint16_t>(ElementConversionDetail::roundFromDouble<ElementConversionDetail::Fp16Format>(value));
}

inline float bf16ToFloat(uint16_t bits) { return std::bit_cast<float>(uint32_t(bits) << 16); }
inline uint16_t floatToBf16(float value) {
    // bf16 is the upper half of a float: round the lower half away (this covers subnormals and
    // overflow to infinity as well).
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    if ((bits & 0x7fffffffu) > 0x7f800000u)
        return static_cast<uint16_t>((bits >> 16) | 0x0040u);
    return static_cast<uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}
inline uint16_t doubleToBf16(double value) {
    return static_cast<uint16_t>(ElementConversionDetail::roundFromDouble<ElementConversionDetail::Bf16Format>(value));
}

inline float fp8E4M3ToFloat(uint8_t bits) { return ElementConversionDetail::fp8E4M3Table.values[bits]; }
inline uint8_t floatToFp8E4M3(float value) {
    return static_cast<uint8_t>(ElementConversionDetail::roundFromFloat<ElementConversionDetail::Fp8E4M3Format>(value));
}
inline uint8_t doubleToFp8E4M3(double value) {
    return static_cast<uint8_t>(ElementConversionDetail::roundFromDouble<ElementConversionDetail::Fp8E4M3Format>(value));
}

inline float fp8E5M2ToFloat(uint8_t bits) { return ElementConversionDetail::fp8E5M2Table.values[bits]; }
inline uint8_t floatToFp8E5M2(float value) {
    return static_cast<uint8_t>(ElementConversionDetail::roundFromFloat<ElementConversionDetail::Fp8E5M2Format>(value));
}
inline uint8_t doubleToFp8E5M2(double value) {
    return static_cast<uint8_t>(ElementConversionDetail::roundFromDouble<ElementConversionDetail::Fp8E5M2Format>(value));
}

// A 64-bit integer as a double rounded to odd: exact up to 2^53, and above that the discarded
// bits are folded into the last kept bit, so that rounding the double once more to any format of
// at most 25 significant bits gives the correctly rounded value of the integer.
inline double uint64ToDoubleRoundedToOdd(uint64_t value) {
    if (value < (uint64_t(1) << 53))
        return double(value);
    const int shift = std::bit_width(value) - 53;
    const uint64_t kept = (value >> shift) | ((value & ((uint64_t(1) << shift) - 1)) != 0 ? 1u : 0u);
    return std::ldexp(double(kept), shift);
}
inline double int64ToDoubleRoundedToOdd(int64_t value) {
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    const double rounded = uint64ToDoubleRoundedToOdd(magnitude);
    return value < 0 ? -rounded : rounded;
}

// A float or double truncated toward zero into an integer type: saturating, NaN gives 0.
template <class Integer, class Real>
inline Integer realToInteger(Real value) {
    static_assert(std::is_integral_v<Integer> && std::is_floating_point_v<Real>);
    if (value != value)
        return 0;
    // Both limits as reals: min is a power of two (or 0) and max + 1 is a power of two, exact.
    constexpr Real lowest = static_cast<Real>(std::numeric_limits<Integer>::min());
    constexpr Real aboveHighest = static_cast<Real>(std::numeric_limits<Integer>::max() / 2 + 1) * Real(2);
    if (value <= lowest)
        return std::numeric_limits<Integer>::min();
    if (value >= aboveHighest)
        return std::numeric_limits<Integer>::max();
    return static_cast<Integer>(value);
}

// ---------------------------------------------------------------- arrays

// Converts numElements elements of sourceType at source into destinationType at destination
// (same-type requests are plain copies). The two ranges must not overlap unless they are the
// same range of the same type. Runs on the compute pool unless parallel is false.
void convertElements(const void *source,
                     DataType sourceType,
                     void *destination,
                     DataType destinationType,
                     uint64_t numElements,
                     bool parallel = true);

// Copies bytes on the compute pool.
void copyBytes(void *destination, const void *source, uint64_t numBytes, bool parallel = true);

}  // namespace KavoImplementation
