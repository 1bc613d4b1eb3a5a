#pragma once

// Host kernels of the causal 1-d convolution of ragged token sequences: packed values
// [capacity, C] whose rows are [offsets[b], offsets[b + 1]); a token sees itself and the tokens
// before it in its own row, at distances that are multiples of the dilation:
//     z[t, k] = bias[k] + sum_{j, c} weights[k, c, j] * x[t - dilation * (S - 1 - j), group(k) * C/groups + c]
// Inactive tokens (from offsets[B] to the capacity) are never read and get zero.

#include <cstdint>
#include <vector>

#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

struct RaggedCausalConvolutionGeometry {
    uint64_t inChannels = 0;
    uint64_t outChannels = 0;
    uint64_t filterWidth = 0;
    uint64_t dilation = 1;
    uint64_t groups = 1;
};

// z (fp32 or fp64, [capacity, K]) from x [capacity, C], weights [K, C / groups, S] and optional biases [K].
void raggedCausalConvolutionForward(const RaggedCausalConvolutionGeometry &geometry,
                                    const std::vector<uint64_t> &offsets,
                                    const Tensor &x,
                                    const Tensor &weights,
                                    const Tensor *biases,
                                    const Tensor &z);
// dx [capacity, C] from dz [capacity, K].
void raggedCausalConvolutionBackwardData(const RaggedCausalConvolutionGeometry &geometry,
                                         const std::vector<uint64_t> &offsets,
                                         const Tensor &dz,
                                         const Tensor &weights,
                                         const Tensor &dx);
// dweights [K, C / groups, S] and (when given) dbiases [K], written, from dz and x.
void raggedCausalConvolutionBackwardFilter(const RaggedCausalConvolutionGeometry &geometry,
                                           const std::vector<uint64_t> &offsets,
                                           const Tensor &dz,
                                           const Tensor &x,
                                           const Tensor &dweights,
                                           const Tensor *dbiases);

}  // namespace KavoImplementation
