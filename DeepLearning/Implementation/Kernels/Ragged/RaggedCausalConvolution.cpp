/*
 * Computes the causal convolution and its two gradients by direct summation. Each public function
 * picks double when the tensor it tests is FP64 and float otherwise, then runs one template
 * kernel. A kernel copies the active part of its inputs into vectors, looks up the row limits of
 * each token, sums in parallel and stores the finished vector. All three address weight [k, c, j]
 * as (k * cg + c) * S + j, so a change of layout must be made in each. Work is split over the
 * index that owns the output, so no two workers add to the same element.
 */
#include "DeepLearning/Implementation/Kernels/Ragged/RaggedCausalConvolution.h"

#include <memory>

#include "DeepLearning/Implementation/Kernels/Elementwise/ElementAccess.h"
#include "DeepLearning/Implementation/Kernels/WorkSplit.h"

namespace KavoImplementation {

namespace {

// Reads the first count elements as T whatever the stored type is; callers pass counts based on
// offsets.back(), which leaves inactive tokens out.
template <typename T>
std::vector<T> loadAll(const Tensor &tensor, uint64_t count) {
    std::vector<T> values(count);
    const void *base = tensor.getMemPtr<void>();
    const DataType dataType = tensor.getDataType();
    parallelForWork(count, ElementCost::kMove, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i)
            values[i] = loadElement<T>(base, dataType, i);
    });
    return values;
}

// Writes values.size() elements, so the caller's vector must cover the whole tensor, inactive
// capacity included.
template <typename T>
void storeAll(const Tensor &tensor, const std::vector<T> &values) {
    void *base = tensor.getMemPtr<void>();
    const DataType dataType = tensor.getDataType();
    parallelForWork(values.size(), ElementCost::kMove, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i)
            storeElement<T>(base, dataType, i, values[i]);
    });
}

// The first token of each active token's row, and the end of its row.
struct TokenRows {
    std::vector<uint64_t> start, end;
};
// Offsets {0, 3, 3, 5} give start {0, 0, 0, 3, 3} and end {3, 3, 3, 5, 5}; the empty row adds no
// token.
TokenRows tokenRows(const std::vector<uint64_t> &offsets) {
    TokenRows rows;
    const uint64_t total = offsets.back();
    rows.start.resize(total);
    rows.end.resize(total);
    for (size_t b = 0; b + 1 < offsets.size(); ++b)
        for (uint64_t t = offsets[b]; t < offsets[b + 1]; ++t) {
            rows.start[t] = offsets[b];
            rows.end[t] = offsets[b + 1];
        }
    return rows;
}

bool wide(const Tensor &tensor) { return tensor.getDataType() == DataType::FP64; }

template <typename T>
void forward(const RaggedCausalConvolutionGeometry &g, const std::vector<uint64_t> &offsets, const Tensor &xTensor,
             const Tensor &wTensor, const Tensor *bTensor, const Tensor &zTensor) {
    const uint64_t total = offsets.back(), capacity = zTensor.getDimensions()[0];
    const uint64_t C = g.inChannels, K = g.outChannels, S = g.filterWidth, cg = C / g.groups, kg = K / g.groups;
    const std::vector<T> x = loadAll<T>(xTensor, total * C), w = loadAll<T>(wTensor, K * cg * S);
    const std::vector<T> b = bTensor ? loadAll<T>(*bTensor, K) : std::vector<T>(K, T(0));
    const TokenRows rows = tokenRows(offsets);
    // Sized by capacity but filled only up to total, so the inactive tokens are stored as zero.
    std::vector<T> z(capacity * K, T(0));
    // A token's outputs: K x (C / groups) x S scalar multiply-adds.
    parallelForWork(total, ElementCost::kMove * static_cast<double>(K * cg * S), [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t)
            for (uint64_t k = 0; k < K; ++k) {
                // With C = 4, K = 6 and 2 groups, cg is 2 and kg is 3: output channel 4 falls in
                // group 1 and reads input channels 2 and 3.
                const uint64_t group = k / kg;
                T sum = b[k];
                // Runs from the newest tap to the oldest, so the distance back only grows and the
                // first one outside the row ends the loop. With S = 3 and dilation 2 the distances
                // are 0, 2, 4; the token at position 3 of its row uses the first two.
                for (uint64_t j = S; j-- > 0;) {
                    const uint64_t back = g.dilation * (S - 1 - j);
                    if (back > t - rows.start[t])
                        break;
                    const T *xs = &x[(t - back) * C + group * cg];
                    const T *ws = &w[(k * cg) * S + j];
                    for (uint64_t c = 0; c < cg; ++c)
                        sum += ws[c * S] * xs[c];
                }
                z[t * K + k] = sum;
            }
    });
    storeAll<T>(zTensor, z);
}

// Gathers instead of scattering: each input element collects from the later outputs that read it,
// so a worker writes only its own tokens.
template <typename T>
void backwardData(const RaggedCausalConvolutionGeometry &g, const std::vector<uint64_t> &offsets, const Tensor &dzTensor,
                  const Tensor &wTensor, const Tensor &dxTensor) {
    const uint64_t total = offsets.back(), capacity = dxTensor.getDimensions()[0];
    const uint64_t C = g.inChannels, K = g.outChannels, S = g.filterWidth, cg = C / g.groups, kg = K / g.groups;
    const std::vector<T> dz = loadAll<T>(dzTensor, total * K), w = loadAll<T>(wTensor, K * cg * S);
    const TokenRows rows = tokenRows(offsets);
    std::vector<T> dx(capacity * C, T(0));
    // A token's input gradients: C x (K / groups) x S scalar multiply-adds.
    parallelForWork(total, ElementCost::kMove * static_cast<double>(C * kg * S), [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t)
            for (uint64_t channel = 0; channel < C; ++channel) {
                const uint64_t group = channel / cg, c = channel % cg;
                T sum = T(0);
                for (uint64_t j = S; j-- > 0;) {
                    const uint64_t ahead = g.dilation * (S - 1 - j);
                    // Mirrors the row start test of forward. In row [10, 15) with dilation 2,
                    // token 12 takes from outputs 12 and 14 and stops at 16, which belongs to
                    // another row.
                    if (t + ahead >= rows.end[t])
                        break;
                    const T *dzs = &dz[(t + ahead) * K + group * kg];
                    // Here c is the channel within its group, while group * kg + k is the global
                    // output channel the weights are indexed by.
                    for (uint64_t k = 0; k < kg; ++k)
                        sum += dzs[k] * w[((group * kg + k) * cg + c) * S + j];
                }
                dx[t * C + channel] = sum;
            }
    });
    storeAll<T>(dxTensor, dx);
}

template <typename T>
void backwardFilter(const RaggedCausalConvolutionGeometry &g, const std::vector<uint64_t> &offsets, const Tensor &dzTensor,
                    const Tensor &xTensor, const Tensor &dwTensor, const Tensor *dbTensor) {
    const uint64_t total = offsets.back();
    const uint64_t C = g.inChannels, K = g.outChannels, S = g.filterWidth, cg = C / g.groups, kg = K / g.groups;
    const std::vector<T> dz = loadAll<T>(dzTensor, total * K), x = loadAll<T>(xTensor, total * C);
    const TokenRows rows = tokenRows(offsets);
    std::vector<T> dw(K * cg * S, T(0)), db(K, T(0));
    // Split by output channel rather than by token: every token contributes to the same weights,
    // so a split over tokens would make workers race on dw and db.
    parallelForWork(K, ElementCost::kMove * static_cast<double>(total * cg * S), [&](uint64_t begin, uint64_t end) {
        for (uint64_t k = begin; k < end; ++k) {
            const uint64_t group = k / kg;
            for (uint64_t t = 0; t < total; ++t) {
                const T gradient = dz[t * K + k];
                // Added once per token, outside the tap loop, because the bias enters each output
                // once however many taps fit in the row.
                db[k] += gradient;
                for (uint64_t j = S; j-- > 0;) {
                    const uint64_t back = g.dilation * (S - 1 - j);
                    if (back > t - rows.start[t])
                        break;
                    const T *xs = &x[(t - back) * C + group * cg];
                    T *dws = &dw[(k * cg) * S + j];
                    for (uint64_t c = 0; c < cg; ++c)
                        dws[c * S] += gradient * xs[c];
                }
            }
        }
    });
    storeAll<T>(dwTensor, dw);
    // The bias gradient is summed in any case and stored only when a tensor was given for it.
    if (dbTensor)
        storeAll<T>(*dbTensor, db);
}

}  // namespace

void raggedCausalConvolutionForward(const RaggedCausalConvolutionGeometry &geometry, const std::vector<uint64_t> &offsets,
                                    const Tensor &x, const Tensor &weights, const Tensor *biases, const Tensor &z) {
    // The output's type selects the precision; the inputs are converted to it on loading. The two
    // gradient functions decide by dz instead.
    if (wide(z))
        forward<double>(geometry, offsets, x, weights, biases, z);
    else
        forward<float>(geometry, offsets, x, weights, biases, z);
}

void raggedCausalConvolutionBackwardData(const RaggedCausalConvolutionGeometry &geometry, const std::vector<uint64_t> &offsets,
                                         const Tensor &dz, const Tensor &weights, const Tensor &dx) {
    if (wide(dz))
        backwardData<double>(geometry, offsets, dz, weights, dx);
    else
        backwardData<float>(geometry, offsets, dz, weights, dx);
}

void raggedCausalConvolutionBackwardFilter(const RaggedCausalConvolutionGeometry &geometry, const std::vector<uint64_t> &offsets,
                                           const Tensor &dz, const Tensor &x, const Tensor &dweights, const Tensor *dbiases) {
    if (wide(dz))
        backwardFilter<double>(geometry, offsets, dz, x, dweights, dbiases);
    else
        backwardFilter<float>(geometry, offsets, dz, x, dweights, dbiases);
}

}  // namespace KavoImplementation
