#pragma once

#include <cstdint>

#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

// Where a tensor-backed runtime scalar is read from each time a plan runs: the element of type
// sourceDType at byteOffset bytes into buffer's memory.
struct TensorScalarBinding {
    Tensor buffer;
    uint64_t byteOffset = 0;
    DataType sourceDType = DataType::FP32;
};

}  // namespace KavoImplementation
