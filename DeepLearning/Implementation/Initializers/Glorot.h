#pragma once

#include <cstdint>

#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

// Glorot (Xavier) initialization, after Glorot and Bengio, "Understanding the difficulty of
// training deep feedforward neural networks" (AISTATS 2010): the variance 2 / (fanIn + fanOut)
// keeps activations and gradients at the same scale from layer to layer.
//   UNIFORM: U[-limit, limit) with limit = sqrt(6 / (fanIn + fanOut))
//   NORMAL:  N(0, 2 / (fanIn + fanOut))
class Glorot {
   public:
    enum class Mode : int32_t { UNIFORM = 7, NORMAL = 8 };

    static void fill(const Tensor &tensor, Mode mode, uint64_t fanIn, uint64_t fanOut, uint64_t seed);
};

}  // namespace KavoImplementation
