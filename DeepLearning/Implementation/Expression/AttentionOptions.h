#pragma once

// Options of the rotary position embedding and scaled-dot-product attention expressions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace KavoImplementation {

// RoPE frequency scalings for context extension (the published definitions; rotaryFrequencies in
// AttentionGeometry.cpp).
enum class RotaryScalingKind : uint8_t { NONE = 0, LINEAR = 1, DYNAMIC_NTK = 2, YARN = 3, LONGROPE = 4, LLAMA3 = 5 };

struct RotaryPositionEmbeddingOptions {
    uint32_t sequenceAxis = 2;
    uint32_t headDimAxis = 3;
    uint64_t rotaryDim = 0;  // 0: the whole head dimension
    double base = 10000.0;
    int64_t positionOffset = 0;
    bool interleaved = false;  // pairs (2i, 2i + 1) rather than (i, i + rotaryDim / 2)
    bool inverse = false;      // the transposed rotation (the gradient's)
    RotaryScalingKind scalingKind = RotaryScalingKind::NONE;
    double scalingFactor = 1.0;
    uint64_t originalMaxPositionEmbeddings = 0;
    std::optional<double> attentionFactor;  // multiplies cos and sin; each scaling has a default
    double yarnBetaFast = 32.0;
    double yarnBetaSlow = 1.0;
    double llama3LowFreqFactor = 1.0;
    double llama3HighFreqFactor = 4.0;
    std::vector<double> longRopeShortFactors;
    std::vector<double> longRopeLongFactors;
    std::optional<DataType> outputDType;
    std::optional<DataType> computeDType;
    bool allowInPlaceMaterialization = false;

    bool operator==(const RotaryPositionEmbeddingOptions &other) const = default;
};

// How a [B, H, S, D] tensor is stored: in that order, or as [B, S, H, D].
enum class AttentionTensorLayout : int32_t { BHSD = 0, BSHD = 1 };

enum class AttentionMaskKind : int32_t {
    NONE = 0,
    CAUSAL_TOP_LEFT = 1,
    CAUSAL_BOTTOM_RIGHT = 2,
    SLIDING_WINDOW_TOP_LEFT = 3,
    SLIDING_WINDOW_BOTTOM_RIGHT = 4,
};

// How scores become probabilities: the scale, the diagonal mask, ALiBi and dropout on the
// probabilities. The attention layers hold these once and hand them whole to the graph they build
// and to its attention expression.
struct AttentionScoreSettings {
    AttentionMaskKind maskKind = AttentionMaskKind::NONE;
    // Keys at most diagonalRightBound after the diagonal are kept; with diagonalLeftBound > 0,
    // only keys fewer than diagonalLeftBound before it (a sliding window).
    int64_t diagonalLeftBound = 0;
    int64_t diagonalRightBound = 0;
    std::optional<double> attentionScale;  // default 1 / sqrt(head dimension); held as given, fp64 computes with it
    bool useAlibiMask = false;
    float dropoutProbability = 0.0f;
};

struct AttentionOptions {
    AttentionTensorLayout qLayout = AttentionTensorLayout::BHSD;
    AttentionTensorLayout kLayout = AttentionTensorLayout::BHSD;
    AttentionTensorLayout vLayout = AttentionTensorLayout::BHSD;
    AttentionTensorLayout oLayout = AttentionTensorLayout::BHSD;
    AttentionScoreSettings scores;
    bool paddingMask = false;  // q_seq_len and kv_seq_len are given
    std::optional<DataType> outputDType;
    std::optional<DataType> computeDType;
    int64_t pagedKvMaxSequenceLength = 0;
};

const char *rotaryScalingKindName(RotaryScalingKind kind);
std::optional<RotaryScalingKind> rotaryScalingKindFromName(const std::string &name);
const char *attentionLayoutName(AttentionTensorLayout layout);
std::optional<AttentionTensorLayout> attentionLayoutFromName(const std::string &name);
const char *attentionMaskKindName(AttentionMaskKind kind);
std::optional<AttentionMaskKind> attentionMaskKindFromName(const std::string &name);

}  // namespace KavoImplementation
