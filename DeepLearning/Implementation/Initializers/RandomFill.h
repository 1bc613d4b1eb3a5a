#pragma once

#include <cstdint>

#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

// Reproducible fills of a floating tensor (fp16, fp32, fp64, bf16, fp8) that lives in host
// memory: element i depends only on the seed and i, never on how the work is split. Values are
// drawn in fp32 and rounded to the tensor's type. These run on the calling thread (and the
// compute pool); callers enqueue them on a stream.

// U[minValue, maxValue); equal bounds write the constant.
void fillUniform(const Tensor &tensor, float minValue, float maxValue, uint64_t seed);
// N(mean, standardDeviation^2), by the Box-Muller transform.
void fillNormal(const Tensor &tensor, float mean, float standardDeviation, uint64_t seed);

// True for the element types a random fill can write.
bool isRandomFillDataType(DataType dataType);

}  // namespace KavoImplementation
