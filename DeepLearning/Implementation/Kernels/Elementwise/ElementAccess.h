/*
 * Moves values between untyped tensor memory and a float or double working value, with the storage
 * type chosen at run time. loadElement and storeElement hold the per-type switches; roundToType
 * chains them through a scratch cell, and loadRun and storeRun fall back on them when no faster
 * path fits the type. There is no shared state and no bounds check: the caller passes a base
 * pointer that matches the dtype and an index counted in elements, not bytes. The two switches
 * must cover the same types, since rounding and accumulation read back what a store wrote.
 */
#pragma once

// Reading and writing tensor elements of any storage type through a compute lane (float or
// double). Narrow floats are widened on load and rounded to nearest even on store; stores into
// integer types truncate toward zero and saturate (NaN gives 0); bool stores "!= 0".

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "DeepLearning/Implementation/Kernels/Elementwise/FusedKernelOps.h"
#include "DeepLearning/Implementation/Kernels/Elementwise/FusedKernelOpsF64.h"
#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "DeepLearning/Implementation/Tensor/ElementConversionSimd.h"

namespace KavoImplementation {

// float to double exactly, also on engine threads that read subnormal floats as zero in
// arithmetic: every subnormal float is a normal double.
inline double widenFloat(float value) {
    // The test is on the bits because a float comparison could itself treat a subnormal as zero. A
    // nonzero exponent (normal, infinity, NaN) or a zero mantissa (plus or minus zero) takes the
    // ordinary cast.
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    if ((bits & 0x7f800000u) != 0 || (bits & 0x007fffffu) == 0)
        return static_cast<double>(value);
    // The mantissa is converted as an integer, so no subnormal float enters the arithmetic. Bits
    // 0x00000003 give 3 * 2^-149, which a double holds exactly; the sign is put back afterwards,
    // so 0x80000003 gives the negative of that.
    const double magnitude = static_cast<double>(bits & 0x007fffffu) * 0x1p-149;
    return (bits & 0x80000000u) ? -magnitude : magnitude;
}

// The lane is told apart by its size. A float lane gets the value back untouched, subnormals
// included.
template <typename T>
inline T widenFloatTo(float value) {
    if constexpr (sizeof(T) == 8)
        return widenFloat(value);
    else
        return value;
}

// Integers wider than the lane's significand are rounded: INT32 16777217 loads into a float lane
// as 16777216. A dtype without a case loads as 0 and the memory is not read.
template <typename T>
inline T loadElement(const void *base, DataType dtype, uint64_t index) {
    switch (dtype) {
        case DataType::FP32: return widenFloatTo<T>(static_cast<const float *>(base)[index]);
        case DataType::FP64: return static_cast<T>(static_cast<const double *>(base)[index]);
        case DataType::FP16: return static_cast<T>(fp16ToFloat(static_cast<const uint16_t *>(base)[index]));
        case DataType::BF16: return static_cast<T>(bf16ToFloat(static_cast<const uint16_t *>(base)[index]));
        case DataType::FP8_E4M3: return static_cast<T>(fp8E4M3ToFloat(static_cast<const uint8_t *>(base)[index]));
        case DataType::FP8_E5M2: return static_cast<T>(fp8E5M2ToFloat(static_cast<const uint8_t *>(base)[index]));
        case DataType::INT8: return static_cast<T>(static_cast<const int8_t *>(base)[index]);
        case DataType::INT16: return static_cast<T>(static_cast<const int16_t *>(base)[index]);
        case DataType::INT32: return static_cast<T>(static_cast<const int32_t *>(base)[index]);
        case DataType::INT64: return static_cast<T>(static_cast<const int64_t *>(base)[index]);
        case DataType::UINT8: return static_cast<T>(static_cast<const uint8_t *>(base)[index]);
        case DataType::UINT16: return static_cast<T>(static_cast<const uint16_t *>(base)[index]);
        case DataType::UINT32: return static_cast<T>(static_cast<const uint32_t *>(base)[index]);
        case DataType::UINT64: return static_cast<T>(static_cast<const uint64_t *>(base)[index]);
        case DataType::BOOLEAN: return static_cast<const uint8_t *>(base)[index] != 0 ? T(1) : T(0);
        default: return T(0);
    }
}

template <typename T>
inline void storeElement(void *base, DataType dtype, uint64_t index, T value) {
    switch (dtype) {
        case DataType::FP32: static_cast<float *>(base)[index] = static_cast<float>(value); break;
        case DataType::FP64: static_cast<double *>(base)[index] = static_cast<double>(value); break;
        case DataType::FP16:
            // A double lane is narrowed in one step, since going through float could round twice.
            // For example 1 + 2^-11 + 2^-40 is nearest to 1 + 2^-10 in FP16, but as a float it
            // becomes 1 + 2^-11, a tie that then goes to the even neighbour, 1. The other narrow
            // floats below follow the same rule.
            static_cast<uint16_t *>(base)[index] = sizeof(T) == 8 ? doubleToFp16(value) : floatToFp16(static_cast<float>(value));
            break;
        case DataType::BF16:
            static_cast<uint16_t *>(base)[index] = sizeof(T) == 8 ? doubleToBf16(value) : floatToBf16(static_cast<float>(value));
            break;
        case DataType::FP8_E4M3:
            static_cast<uint8_t *>(base)[index] =
                sizeof(T) == 8 ? doubleToFp8E4M3(value) : floatToFp8E4M3(static_cast<float>(value));
            break;
        case DataType::FP8_E5M2:
            static_cast<uint8_t *>(base)[index] =
                sizeof(T) == 8 ? doubleToFp8E5M2(value) : floatToFp8E5M2(static_cast<float>(value));
            break;
        case DataType::INT8: static_cast<int8_t *>(base)[index] = realToInteger<int8_t>(value); break;
        case DataType::INT16: static_cast<int16_t *>(base)[index] = realToInteger<int16_t>(value); break;
        case DataType::INT32: static_cast<int32_t *>(base)[index] = realToInteger<int32_t>(value); break;
        case DataType::INT64: static_cast<int64_t *>(base)[index] = realToInteger<int64_t>(value); break;
        case DataType::UINT8: static_cast<uint8_t *>(base)[index] = realToInteger<uint8_t>(value); break;
        case DataType::UINT16: static_cast<uint16_t *>(base)[index] = realToInteger<uint16_t>(value); break;
        case DataType::UINT32: static_cast<uint32_t *>(base)[index] = realToInteger<uint32_t>(value); break;
        case DataType::UINT64: static_cast<uint64_t *>(base)[index] = realToInteger<uint64_t>(value); break;
        // NaN compares unequal to zero and so stores 1, unlike in the integer cases; -0.0 stores
        // 0.
        case DataType::BOOLEAN: static_cast<uint8_t *>(base)[index] = value != T(0) ? 1 : 0; break;
        default: break;
    }
}

// INT64 and UINT64 values beyond 2^53 may be rounded here: 9007199254740993 reads as
// 9007199254740992.
inline double readElementAsDouble(const void *base, DataType dtype, uint64_t index) {
    return loadElement<double>(base, dtype, index);
}

// The value as the dtype holds it (rounded, truncated, saturated), back in the lane.
template <typename T>
inline T roundToType(T value, DataType dtype) {
    switch (dtype) {
        case DataType::FP32: return static_cast<T>(static_cast<float>(value));
        case DataType::FP64: return value;
        default: {
            // Eight bytes, aligned to 8, fit the widest type in the switches. The cell starts
            // uninitialised, which holds up because the load reads just the bytes the store wrote;
            // a dtype without a case writes nothing, reads nothing and gives 0. A value of 300.7
            // comes back from UINT8 as 255, and 2.9 from INT32 as 2.
            alignas(8) unsigned char cell[8];
            storeElement<T>(cell, dtype, 0, value);
            return loadElement<T>(cell, dtype, 0);
        }
    }
}

// Contiguous runs: n elements starting at index. int32 and bool runs (the comparisons' results
// between stages), like the narrow floats, convert a vector at a time.
template <typename T>
inline void loadRun(const void *base, DataType dtype, uint64_t index, uint64_t n, T *out) {
    if (dtype == DataType::INT32) {
        if constexpr (std::is_same_v<T, float>)
            return int32OrBoolToF32(static_cast<const int32_t *>(base) + index, dtype, out, n);
        else if constexpr (std::is_same_v<T, double>)
            return int32OrBoolToF64(static_cast<const int32_t *>(base) + index, dtype, out, n);
    }
    if (dtype == DataType::BOOLEAN) {
        if constexpr (std::is_same_v<T, float>)
            return int32OrBoolToF32(static_cast<const uint8_t *>(base) + index, dtype, out, n);
        else if constexpr (std::is_same_v<T, double>)
            return int32OrBoolToF64(static_cast<const uint8_t *>(base) + index, dtype, out, n);
    }
    if (dtype == DataType::FP32) {
        const float *source = static_cast<const float *>(base) + index;
        // Goes through widenFloatTo instead of a plain cast so that a double lane keeps subnormal
        // floats.
        for (uint64_t i = 0; i < n; ++i)
            out[i] = widenFloatTo<T>(source[i]);
        return;
    }
    if (dtype == DataType::FP64) {
        const double *source = static_cast<const double *>(base) + index;
        for (uint64_t i = 0; i < n; ++i)
            out[i] = static_cast<T>(source[i]);
        return;
    }
    if constexpr (std::is_floating_point_v<T>) {
        constexpr DataType laneType = sizeof(T) == 8 ? DataType::FP64 : DataType::FP32;
        if (hasVectorizedConversion(dtype, laneType)) {
            // The base has no element type here, so the offset is worked out in bytes from the
            // width of the narrow float.
            convertRunVectorized(static_cast<const char *>(base) + index * narrowFloatBytes(dtype), dtype, out, laneType, n);
            return;
        }
    }
    // The remaining types, such as the 8, 16 and 64 bit integers, go through the switch one
    // element at a time.
    for (uint64_t i = 0; i < n; ++i)
        out[i] = loadElement<T>(base, dtype, index + i);
}

// With accumulate set, the values are added to what the run already holds. The fast paths below
// overwrite their target, so each of them is guarded by !accumulate, and accumulation goes through
// the loop at the end for every dtype. A new fast path needs the same guard.
template <typename T>
inline void storeRun(void *base, DataType dtype, uint64_t index, uint64_t n, const T *values, bool accumulate) {
    if (dtype == DataType::INT32 && !accumulate) {
        if constexpr (std::is_same_v<T, float>)
            return f32ToInt32OrBool(values, dtype, static_cast<int32_t *>(base) + index, n);
        else if constexpr (std::is_same_v<T, double>)
            return f64ToInt32OrBool(values, dtype, static_cast<int32_t *>(base) + index, n);
    }
    if (dtype == DataType::BOOLEAN && !accumulate) {
        if constexpr (std::is_same_v<T, float>)
            return f32ToInt32OrBool(values, dtype, static_cast<uint8_t *>(base) + index, n);
        else if constexpr (std::is_same_v<T, double>)
            return f64ToInt32OrBool(values, dtype, static_cast<uint8_t *>(base) + index, n);
    }
    if (dtype == DataType::FP32 && !accumulate) {
        float *target = static_cast<float *>(base) + index;
        for (uint64_t i = 0; i < n; ++i)
            target[i] = static_cast<float>(values[i]);
        return;
    }
    if (dtype == DataType::FP64 && !accumulate) {
        double *target = static_cast<double *>(base) + index;
        for (uint64_t i = 0; i < n; ++i)
            target[i] = static_cast<double>(values[i]);
        return;
    }
    if constexpr (std::is_floating_point_v<T>) {
        constexpr DataType laneType = sizeof(T) == 8 ? DataType::FP64 : DataType::FP32;
        if (!accumulate && hasVectorizedConversion(laneType, dtype)) {
            convertRunVectorized(values, laneType, static_cast<char *>(base) + index * narrowFloatBytes(dtype), dtype, n);
            return;
        }
    }
    for (uint64_t i = 0; i < n; ++i) {
        // The sum is formed in the lane and converted once on store, so it saturates instead of
        // wrapping: UINT8 250 plus 10 stores 255. Fractions are dropped at every call for integer
        // types: 3 plus 0.6 stores 3, however often it is repeated.
        T value = values[i];
        if (accumulate)
            value += loadElement<T>(base, dtype, index + i);
        storeElement<T>(base, dtype, index + i, value);
    }
}

}  // namespace KavoImplementation
