#pragma once

// Contiguous runs of the common reduced-precision conversions on the best SIMD path: fp32 and
// fp64 to and from fp16 and bf16. Every result is bit-identical to the scalar functions of
// ElementConversion.h (round to nearest even straight from the source, NaN kept with its sign,
// subnormals kept), also on engine threads that flush subnormals in arithmetic.

#include <cstdint>

#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace KavoImplementation {

// Whether convertRunVectorized covers this pair of element types.
constexpr bool hasVectorizedConversion(DataType from, DataType to) {
    const bool wide = from == DataType::FP32 || from == DataType::FP64;
    const bool narrow = from == DataType::FP16 || from == DataType::BF16;
    if (wide)
        return to == DataType::FP16 || to == DataType::BF16;
    if (narrow)
        return to == DataType::FP32 || to == DataType::FP64;
    return false;
}

// Converts n elements of `from` at source into `to` at destination, a covered pair. Neither
// pointer needs any alignment beyond the element's; the ranges must not overlap.
void convertRunVectorized(const void *source, DataType from, void *destination, DataType to, uint64_t n);

}  // namespace KavoImplementation
