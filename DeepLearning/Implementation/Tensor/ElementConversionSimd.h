#pragma once

// Contiguous runs of the reduced-precision float conversions on the best SIMD path: fp32 and
// fp64 to and from fp16, bf16, fp8 e4m3 and fp8 e5m2. Every result is bit-identical to the
// scalar functions of ElementConversion.h (round to nearest even straight from the source, NaN
// kept with its sign, subnormals kept), also on engine threads that flush subnormals in
// arithmetic.

#include <cstdint>

#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace KavoImplementation {

constexpr bool isNarrowFloat(DataType type) {
    return type == DataType::FP16 || type == DataType::BF16 || type == DataType::FP8_E4M3 || type == DataType::FP8_E5M2;
}

// Whether convertRunVectorized covers this pair of element types.
constexpr bool hasVectorizedConversion(DataType from, DataType to) {
    const bool wideFrom = from == DataType::FP32 || from == DataType::FP64;
    const bool wideTo = to == DataType::FP32 || to == DataType::FP64;
    return (wideFrom && isNarrowFloat(to)) || (isNarrowFloat(from) && wideTo);
}

// Bytes of one element of a narrow float type.
constexpr uint64_t narrowFloatBytes(DataType type) {
    return type == DataType::FP8_E4M3 || type == DataType::FP8_E5M2 ? 1 : 2;
}

// Converts n elements of `from` at source into `to` at destination, a covered pair. Neither
// pointer needs any alignment beyond the element's; the ranges must not overlap.
void convertRunVectorized(const void *source, DataType from, void *destination, DataType to, uint64_t n);

}  // namespace KavoImplementation
