#pragma once

#include <cstdint>

#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

// Window geometry of a 2-d pooling over [N, C, H, W] (symmetric zero padding).
struct PoolingWindow {
    bool max = true;
    uint32_t windowHeight = 1, windowWidth = 1;
    uint32_t verticalStride = 1, horizontalStride = 1;
    uint32_t verticalPadding = 0, horizontalPadding = 0;
};

// output [N, C, H', W']. Max: the largest cell of each window (padded cells never win; a NaN wins
// over numbers); average: the window's sum divided by the full window size (padded cells count
// as zeros). Computed in fp64 whatever the storage type.
void poolingForward(const PoolingWindow &window, const Tensor &input, const Tensor &output);
// inputError = the gradient of the forward's output with respect to its input, given
// outputError. Max sends each window's error to the first cell that holds its maximum.
void poolingBackward(const PoolingWindow &window, const Tensor &input, const Tensor &outputError, const Tensor &inputError);

}  // namespace KavoImplementation
