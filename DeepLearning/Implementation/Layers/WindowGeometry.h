#pragma once

// The output geometry of a window (a convolution filter or a pooling window) slid along one
// axis: the one place the convolution and pooling layers and shape inference compute it.

#include <cstdint>
#include <utility>

namespace KavoImplementation::WindowGeometry {

// The input extent a window of `window` taps covers: dilation (window - 1) + 1.
constexpr uint64_t span(uint64_t window, uint64_t dilation = 1) { return dilation * (window - 1) + 1; }

// Output positions: (paddedInput - span) / stride + 1. The caller has checked span <= paddedInput
// and stride > 0.
constexpr uint64_t outputSize(uint64_t paddedInput, uint64_t span, uint64_t stride) { return (paddedInput - span) / stride + 1; }

// Convolution's SAME padding: ceil(inputSize / stride) outputs, the total padding split with the
// odd element after. Checks that every argument is positive.
std::pair<uint32_t, uint32_t> computeSamePadding(uint32_t inputSize, uint32_t stride, uint32_t filterSize, uint32_t dilation);

// Pooling's SAME padding: equal on both sides, keeping the output size equal to the input size;
// refuses (std::invalid_argument) when the total is odd.
uint32_t computeEqualSamePadding(uint32_t inputSize, uint32_t stride, uint32_t windowSize);

}  // namespace KavoImplementation::WindowGeometry
