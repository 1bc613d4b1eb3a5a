#pragma once

// Options of the scaled-dot-product attention expression (the rotary embedding's are in
// RotaryPositionEmbeddingOptions.h, the layouts and mask kinds in AttentionKinds.h).

#include <cstdint>
#include <optional>

#include "DeepLearning/Implementation/Expression/AttentionKinds.h"
#include "DeepLearning/Implementation/Expression/RotaryPositionEmbeddingOptions.h"
#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace KavoImplementation {

struct AttentionOptions {
    AttentionTensorLayout qLayout = AttentionTensorLayout::BHSD;
    AttentionTensorLayout kLayout = AttentionTensorLayout::BHSD;
    AttentionTensorLayout vLayout = AttentionTensorLayout::BHSD;
    AttentionTensorLayout oLayout = AttentionTensorLayout::BHSD;
    AttentionMaskKind maskKind = AttentionMaskKind::NONE;
    // Keys at most diagonalRightBound after the diagonal are kept; with diagonalLeftBound > 0,
    // only keys fewer than diagonalLeftBound before it (a sliding window).
    int64_t diagonalLeftBound = 0;
    int64_t diagonalRightBound = 0;
    std::optional<float> attentionScale;  // default 1 / sqrt(head dimension)
    bool useAlibiMask = false;
    bool paddingMask = false;  // q_seq_len and kv_seq_len are given
    float dropoutProbability = 0.0f;
    std::optional<DataType> outputDType;
    std::optional<DataType> computeDType;
    int64_t pagedKvMaxSequenceLength = 0;
};

}  // namespace KavoImplementation
