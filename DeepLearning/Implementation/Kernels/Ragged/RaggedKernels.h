#pragma once

// Host kernels of the ragged-tensor layers. A rank-1 ragged tensor is packed values
// [capacity, *trailing] plus offsets [B + 1]: row b holds tokens [offsets[b], offsets[b + 1]);
// tokens from offsets[B] to the capacity are inactive. Every kernel reads only active tokens,
// writes every element of its outputs (inactive tokens and padding get their defined fill), and
// checks the offsets and indices it is given before using them: data-driven structure is never
// trusted. Failures throw std::invalid_argument naming the layer.
//
// The kernels run synchronously on the calling thread (a stream worker) and use the compute pool.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

// ---------------------------------------------------------------- row partitions

// The B + 1 offsets of a tensor, checked: they start at 0, never decrease, end at most at
// `capacity`, and (when given) no row is longer than maxRowLength.
std::vector<uint64_t> readRowOffsets(const Tensor &offsets,
                                     uint64_t capacity,
                                     const std::string &layer,
                                     std::optional<uint64_t> maxRowLength = std::nullopt);
void writeRowOffsets(const std::vector<uint64_t> &offsets, const Tensor &destination);

// Elements per token of packed values [capacity, *trailing] (1 for scalar tokens).
uint64_t elementsPerToken(const Tensor &values);

// ---------------------------------------------------------------- token movement

// One run of whole tokens copied from a source tensor to the destination.
struct TokenCopy {
    uint32_t source = 0;
    uint64_t sourceToken = 0;
    uint64_t destinationToken = 0;
    uint64_t count = 0;
};

// Where every destination token comes from. Copies are grouped by row: the copies of row b are
// [rowFirstCopy[b], rowFirstCopy[b + 1]), and copies of different rows touch disjoint source and
// destination tokens, so rows can be processed in parallel (also when accumulating gradients of
// a token read several times).
struct TokenMovePlan {
    std::vector<TokenCopy> copies;
    std::vector<uint64_t> rowFirstCopy;
    // Offsets of a ragged destination: new ones (slice, concatenate, filter) or the partition
    // the destination shares (gather, broadcast, padded to ragged). Empty for a padded destination.
    std::vector<uint64_t> destinationOffsets;

    void beginRow() { rowFirstCopy.push_back(copies.size()); }
    void add(uint32_t source, uint64_t sourceToken, uint64_t destinationToken, uint64_t count) {
        if (count != 0)
            copies.push_back({source, sourceToken, destinationToken, count});
    }
    void finish() { rowFirstCopy.push_back(copies.size()); }
};

// destination := the planned tokens of the sources. Without a fill element, destination tokens
// from `activeDestinationTokens` on are zeroed (the inactive capacity of ragged values); with one,
// every destination element is set to it first (the padding of a padded dense tensor).
void moveTokensForward(const TokenMovePlan &plan,
                       const std::vector<Tensor> &sources,
                       const Tensor &destination,
                       uint64_t activeDestinationTokens,
                       const std::optional<std::vector<uint8_t>> &fillElement = std::nullopt);
// The gradient of moveTokensForward: every present source error is zeroed, then receives the sum
// of the destination errors of the tokens read from it. Absent errors (no gradient wanted) are
// skipped.
void moveTokensBackward(const TokenMovePlan &plan,
                        const Tensor &destinationError,
                        const std::vector<std::optional<Tensor>> &sourceErrors);

// The raw bytes of one element of dataType holding `value` (converted as element conversions do).
std::vector<uint8_t> elementBytes(double value, DataType dataType);

// Plans of the layers. `layer` names the layer in failures.
TokenMovePlan planSequenceSlice(const std::vector<uint64_t> &offsets, uint64_t start, uint64_t length);
TokenMovePlan planSequenceConcatenate(const std::vector<std::vector<uint64_t>> &offsets);
// mask: one byte per token (non-zero keeps the token).
TokenMovePlan planFilter(const std::vector<uint64_t> &offsets, const Tensor &mask);
// indices: one UINT32 or UINT64 row-local index per token of the index partition.
TokenMovePlan planGather(const std::vector<uint64_t> &sourceOffsets,
                         const std::vector<uint64_t> &indexOffsets,
                         const Tensor &indices,
                         const std::string &layer);
// Row b of the packed tokens <-> the first tokens of padded row b (paddedWidth tokens per row).
TokenMovePlan planRaggedToPadded(const std::vector<uint64_t> &offsets, uint64_t paddedWidth);
TokenMovePlan planPaddedToRagged(const std::vector<uint64_t> &offsets, uint64_t paddedWidth);
// Dense row b (token b of the dense tensor) repeated over every token of ragged row b.
TokenMovePlan planSegmentedBroadcast(const std::vector<uint64_t> &offsets);

// out[b, 0] = offsets[b + 1] - offsets[b] as INT32.
void raggedRowLengths(const std::vector<uint64_t> &offsets, const Tensor &out, const std::string &layer);

// ---------------------------------------------------------------- segmented arithmetic

// Softmax (or log-softmax) over the tokens of each row, independently for every element of the
// token; inactive tokens of y are zero. FP16, BF16 and FP32 values, computed in FP32.
void segmentedSoftmaxForward(const Tensor &x, const std::vector<uint64_t> &offsets, const Tensor &y, bool logarithmic);
// dx from the forward output y and its gradient dy.
void segmentedSoftmaxBackward(const Tensor &y,
                              const Tensor &dy,
                              const std::vector<uint64_t> &offsets,
                              const Tensor &dx,
                              bool logarithmic);

enum class SegmentReduction : uint8_t { SUM = 0, MEAN = 1, MIN = 2, MAX = 3 };
// out [B, elementsPerToken]: the reduction of each row's tokens, element by element. An empty
// row reduces to 0 for every kind. Floating values; FP64 is computed in FP64, others in FP32.
void segmentedReduceForward(SegmentReduction kind, const Tensor &x, const std::vector<uint64_t> &offsets, const Tensor &out);
// dx from dy [B, elementsPerToken]: a sum spreads dy over the row, a mean dy / length, a minimum
// or maximum sends dy to the first token that attains it.
void segmentedReduceBackward(SegmentReduction kind,
                             const Tensor &x,
                             const Tensor &dy,
                             const std::vector<uint64_t> &offsets,
                             const Tensor &dx);

}  // namespace KavoImplementation
