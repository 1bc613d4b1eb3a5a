// Softmax, log-softmax and reductions over the tokens of each row of packed ragged values.
// Element k of every token is an independent series over the row's tokens.

#include <cmath>
#include <limits>

#include "DeepLearning/Implementation/Kernels/Elementwise/ElementBuffers.h"
#include "DeepLearning/Implementation/Kernels/Ragged/RaggedKernels.h"
#include "DeepLearning/Implementation/Kernels/WorkSplit.h"

namespace KavoImplementation {
namespace {

// Works on packed tokens whose offsets hold one more entry than there are rows: row b owns tokens
// offsets[b] up to, but not including, offsets[b + 1]. Each kernel loads its inputs into float or
// double vectors, splits the rows over parallel tasks, and stores the finished result in one call
// at the end. A task writes just the slice of its own rows, so the tasks share the result vector
// without locking. The backward kernels need the same offsets, and the same kind or logarithmic
// flag, as the forward call they follow.
uint64_t rowCount(const std::vector<uint64_t> &offsets) {
    KAVO_CHECK(offsets.size() >= 2);
    return offsets.size() - 1;
}

// The work of one row, for the split over rows: the rows' mean count of elements at `perElement`.
double rowNanoseconds(const std::vector<uint64_t> &offsets, uint64_t width, double perElement) {
    // The last offset is the total token count. With offsets {0, 2, 2, 5} and width 4, 20 elements
    // over 3 rows give about 6.7 times perElement. rowCount has ensured at least one row, so the
    // division is defined.
    const uint64_t rows = rowCount(offsets);
    return perElement * static_cast<double>(offsets[rows] * width) / static_cast<double>(rows);
}

// FP64 is refused because both softmax directions compute in float.
void checkSoftmaxType(DataType dataType) {
    KAVO_CHECK(dataType == DataType::FP16 || dataType == DataType::BF16 || dataType == DataType::FP32);
}

// Each row is seeded with its first token and folds in the later ones, so MIN and MAX need no
// sentinel start value.
template <class Compute>
void reduceForward(SegmentReduction kind, const Tensor &x, const std::vector<uint64_t> &offsets, const Tensor &out) {
    const uint64_t rows = rowCount(offsets);
    const uint64_t width = elementsPerToken(x);
    KAVO_CHECK(out.getTotalNumElements() == rows * width);
    const std::vector<Compute> in = loadElements<Compute>(x, offsets[rows] * width);
    // The zero fill is the result of an empty row for every kind, since such rows are skipped
    // below.
    std::vector<Compute> result(rows * width, Compute(0));
    parallelForWork(rows, rowNanoseconds(offsets, width, ElementCost::kMove), [&](uint64_t rowBegin, uint64_t rowEnd) {
        for (uint64_t b = rowBegin; b < rowEnd; ++b) {
            const uint64_t first = offsets[b], last = offsets[b + 1];
            if (first == last)
                continue;
            Compute *row = result.data() + b * width;
            for (uint64_t k = 0; k < width; ++k)
                row[k] = in[first * width + k];
            for (uint64_t t = first + 1; t < last; ++t) {
                const Compute *token = in.data() + t * width;
                for (uint64_t k = 0; k < width; ++k) {
                    // Comparisons are strict and false for NaN, so a NaN in a later token is
                    // passed over while one in the first token stays. reduceBackward compares the
                    // same way and so picks the token whose value was kept here.
                    if (kind == SegmentReduction::MIN)
                        row[k] = token[k] < row[k] ? token[k] : row[k];
                    else if (kind == SegmentReduction::MAX)
                        row[k] = token[k] > row[k] ? token[k] : row[k];
                    else
                        row[k] += token[k];
                }
            }
            // Empty rows were skipped above, so the divisor is at least 1. Tokens 1, 2 and 6 give
            // 9 / 3 = 3.
            if (kind == SegmentReduction::MEAN)
                for (uint64_t k = 0; k < width; ++k)
                    row[k] /= static_cast<Compute>(last - first);
        }
    });
    storeElements(result, out);
}

template <class Compute>
void reduceBackward(SegmentReduction kind,
                    const Tensor &x,
                    const Tensor &dy,
                    const std::vector<uint64_t> &offsets,
                    const Tensor &dx) {
    const uint64_t rows = rowCount(offsets);
    const uint64_t width = elementsPerToken(x);
    KAVO_CHECK(dy.getTotalNumElements() == rows * width);
    KAVO_CHECK(dx.getTotalNumElements() == x.getTotalNumElements());
    const uint64_t active = offsets[rows] * width;
    const std::vector<Compute> upstream = loadElements<Compute>(dy, rows * width);
    // SUM and MEAN have gradients that don't depend on the input values, so x is loaded just for
    // the two kinds that must find the winning token.
    std::vector<Compute> in;
    if (kind == SegmentReduction::MIN || kind == SegmentReduction::MAX)
        in = loadElements<Compute>(x, active);
    // Starting at zero matters for MIN and MAX, which write one token per series and leave the
    // others untouched.
    std::vector<Compute> gradient(active, Compute(0));
    parallelForWork(rows, rowNanoseconds(offsets, width, ElementCost::kMove), [&](uint64_t rowBegin, uint64_t rowEnd) {
        for (uint64_t b = rowBegin; b < rowEnd; ++b) {
            const uint64_t first = offsets[b], last = offsets[b + 1];
            if (first == last)
                continue;
            const Compute *g = upstream.data() + b * width;
            if (kind == SegmentReduction::SUM || kind == SegmentReduction::MEAN) {
                // Every token of a MEAN row gets an equal share: with 4 tokens and an upstream
                // gradient of 2, each receives 0.5.
                const Compute scale = kind == SegmentReduction::MEAN ? Compute(1) / static_cast<Compute>(last - first) : Compute(1);
                for (uint64_t t = first; t < last; ++t)
                    for (uint64_t k = 0; k < width; ++k)
                        gradient[t * width + k] = g[k] * scale;
                continue;
            }
            // The first token attaining the extreme receives the whole gradient.
            for (uint64_t k = 0; k < width; ++k) {
                // The winner is searched separately for each k, so one row's gradient may land on
                // different tokens for different elements.
                uint64_t winner = first;
                for (uint64_t t = first + 1; t < last; ++t) {
                    const Compute candidate = in[t * width + k], best = in[winner * width + k];
                    // A tie does not move the winner. For MAX over 3, 7, 7 the second token wins
                    // and the third keeps gradient 0.
                    if (kind == SegmentReduction::MIN ? candidate < best : candidate > best)
                        winner = t;
                }
                gradient[winner * width + k] = g[k];
            }
        }
    });
    storeElements(gradient, dx);
}

}  // namespace

void segmentedSoftmaxForward(const Tensor &x, const std::vector<uint64_t> &offsets, const Tensor &y, bool logarithmic) {
    checkSoftmaxType(x.getDataType());
    const uint64_t rows = rowCount(offsets);
    const uint64_t width = elementsPerToken(x);
    KAVO_CHECK(y.getTotalNumElements() == x.getTotalNumElements());
    // The input is copied in full before y is written, so the loops never read a value they have
    // already replaced.
    const std::vector<float> in = loadElements<float>(x, offsets[rows] * width);
    std::vector<float> out(in.size());
    parallelForWork(rows, rowNanoseconds(offsets, width, 2.0 * ElementCost::kScalar), [&](uint64_t rowBegin, uint64_t rowEnd) {
        for (uint64_t b = rowBegin; b < rowEnd; ++b) {
            const uint64_t first = offsets[b], last = offsets[b + 1];
            for (uint64_t k = 0; k < width; ++k) {
                // Subtracting the peak keeps every exponent at or below 0, so finite inputs can't
                // overflow exp and the sum is at least 1. Values 1000 and 1001 become -1 and 0,
                // sum to about 1.368 and yield about 0.269 and 0.731, whereas exp(1000) is
                // infinite in float.
                float peak = -std::numeric_limits<float>::infinity();
                for (uint64_t t = first; t < last; ++t)
                    peak = std::fmax(peak, in[t * width + k]);
                float sum = 0.0f;
                for (uint64_t t = first; t < last; ++t)
                    sum += std::exp(in[t * width + k] - peak);
                // For an empty row this is log(0), but the loop that would use it has no tokens.
                const float logSum = std::log(sum);
                for (uint64_t t = first; t < last; ++t) {
                    const float shifted = in[t * width + k] - peak;
                    // The logarithmic form subtracts logSum instead of taking the log of a
                    // probability that may have underflowed. Inputs 0 and -200 give about -200 for
                    // the second token, although exp(-200) is 0 in float.
                    out[t * width + k] = logarithmic ? shifted - logSum : std::exp(shifted) / sum;
                }
            }
        }
    });
    storeElements(out, y);
}

// Takes the forward output y, not the input: the softmax derivative can be written in y alone, and
// exp(y) recovers the probabilities in the logarithmic case.
void segmentedSoftmaxBackward(const Tensor &y,
                              const Tensor &dy,
                              const std::vector<uint64_t> &offsets,
                              const Tensor &dx,
                              bool logarithmic) {
    checkSoftmaxType(y.getDataType());
    const uint64_t rows = rowCount(offsets);
    const uint64_t width = elementsPerToken(y);
    KAVO_CHECK(dy.getTotalNumElements() == y.getTotalNumElements() && dx.getTotalNumElements() == y.getTotalNumElements());
    const uint64_t active = offsets[rows] * width;
    const std::vector<float> forward = loadElements<float>(y, active);
    const std::vector<float> upstream = loadElements<float>(dy, active);
    std::vector<float> gradient(active);
    parallelForWork(rows, rowNanoseconds(offsets, width, ElementCost::kArithmetic), [&](uint64_t rowBegin, uint64_t rowEnd) {
        for (uint64_t b = rowBegin; b < rowEnd; ++b) {
            const uint64_t first = offsets[b], last = offsets[b + 1];
            for (uint64_t k = 0; k < width; ++k) {
                // softmax: dx = y (dy - sum(dy y)); log-softmax: dx = dy - exp(y) sum(dy).
                float dot = 0.0f;
                // The sum over the whole row must be complete before any gradient is formed, hence
                // two passes. For softmax with y = (0.25, 0.75) and dy = (1, 0), dot is 0.25 and
                // the gradients are 0.1875 and -0.1875.
                for (uint64_t t = first; t < last; ++t) {
                    const uint64_t i = t * width + k;
                    dot += logarithmic ? upstream[i] : upstream[i] * forward[i];
                }
                for (uint64_t t = first; t < last; ++t) {
                    const uint64_t i = t * width + k;
                    gradient[i] = logarithmic ? upstream[i] - std::exp(forward[i]) * dot : forward[i] * (upstream[i] - dot);
                }
            }
        }
    });
    storeElements(gradient, dx);
}

void segmentedReduceForward(SegmentReduction kind, const Tensor &x, const std::vector<uint64_t> &offsets, const Tensor &out) {
    // Only FP64 is reduced in double; every other type is loaded as float.
    if (x.getDataType() == DataType::FP64)
        reduceForward<double>(kind, x, offsets, out);
    else
        reduceForward<float>(kind, x, offsets, out);
}

void segmentedReduceBackward(SegmentReduction kind,
                             const Tensor &x,
                             const Tensor &dy,
                             const std::vector<uint64_t> &offsets,
                             const Tensor &dx) {
    // The type of x, not that of dy, selects the precision, matching the choice of the forward
    // pass.
    if (x.getDataType() == DataType::FP64)
        reduceBackward<double>(kind, x, dy, offsets, dx);
    else
        reduceBackward<float>(kind, x, dy, offsets, dx);
}

}  // namespace KavoImplementation
