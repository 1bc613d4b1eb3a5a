#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

// Window geometry of a 2-d pooling over [N, C, H, W] (symmetric zero padding).
struct PoolingWindow {
    bool max = true;
    uint32_t windowHeight = 1, windowWidth = 1;
    uint32_t verticalStride = 1, horizontalStride = 1;
    uint32_t verticalPadding = 0, horizontalPadding = 0;
};

// What a pooling layer's forward pass leaves for its backward pass, kept for the stamp's life:
// where each window's maximum was, and lane buffers for storage types other than the lane's.
struct PoolingState {
    bool saveArgmax = true;             // training stamps
    std::vector<uint32_t> argmax;       // per output cell, the flat index in its plane
    bool argmaxValid = false;
    std::vector<float> input, output;   // fp32 lanes of narrow storage types
    std::vector<double> wideInput, wideOutput;  // fp64 lanes of fp64 storage
};

// output [N, C, H', W']. Max: the largest cell of each window (padded cells never win; a NaN wins
// over numbers; the first of equal cells wins); average: the window's sum divided by the full
// window size (padded cells count as zeros). Computed in fp32 lanes (fp64 for fp64 storage).
// With state.saveArgmax, max pooling records each window's winner in the state.
void poolingForward(const PoolingWindow &window, const Tensor &input, const Tensor &output, PoolingState &state);
// inputError = the gradient of the forward's output with respect to its input, given
// outputError. Max sends each window's error to the first cell that holds its maximum: the
// winners the forward pass recorded, or found again from the input when it recorded none.
void poolingBackward(const PoolingWindow &window, const Tensor &input, const Tensor &outputError, const Tensor &inputError,
                     PoolingState &state);

}  // namespace KavoImplementation
