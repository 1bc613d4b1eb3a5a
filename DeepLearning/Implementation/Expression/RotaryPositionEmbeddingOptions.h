#pragma once

// The settings of a rotary position embedding (RoPE): which axes hold the sequence and the head
// dimension, how many channels rotate, the frequency base, and the context-extension scaling.
// The frequency formulas of each scaling kind belong to the expression that applies the rotation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace KavoImplementation {

// Values are part of the Python interface (kavo.physical.RotaryScalingKind) and of saved networks.
enum class RotaryScalingKind : uint8_t {
    NONE = 0,
    LINEAR = 1,       // positions divided by the scaling factor (position interpolation)
    DYNAMIC_NTK = 2,  // the base grows with the sequence length beyond the original context
    YARN = 3,         // per-frequency blend of interpolation and extrapolation, with an attention factor
    LONGROPE = 4,     // per-frequency rescale factors, short or long by the sequence length
    LLAMA3 = 5,       // low frequencies interpolated, high ones kept, a smooth band between
};

// "none", "linear", "dynamic_ntk", "yarn", "longrope", "llama3"; "unknown" for any other value.
inline std::string rotaryScalingKindName(uint8_t kind) {
    switch (kind) {
        case 0: return "none";
        case 1: return "linear";
        case 2: return "dynamic_ntk";
        case 3: return "yarn";
        case 4: return "longrope";
        case 5: return "llama3";
        default: return "unknown";
    }
}

// The canonical names and the aliases "dynamic" and "long_rope"; exact, case-sensitive.
inline std::optional<RotaryScalingKind> parseRotaryScalingKind(const std::string &text) {
    if (text == "dynamic")
        return RotaryScalingKind::DYNAMIC_NTK;
    if (text == "long_rope")
        return RotaryScalingKind::LONGROPE;
    for (uint8_t kind = 0; kind <= 5; ++kind)
        if (text == rotaryScalingKindName(kind))
            return static_cast<RotaryScalingKind>(kind);
    return std::nullopt;
}

struct RotaryPositionEmbeddingOptions {
    uint32_t sequenceAxis = 2;
    // The innermost axis: the head dimension whose channel pairs rotate.
    uint32_t headDimAxis = 3;
    // 0 rotates the whole head dimension; otherwise only its leading rotaryDim channels (even).
    uint64_t rotaryDim = 0;
    double base = 10000.0;
    // The position of the first element along the sequence axis.
    int64_t positionOffset = 0;
    // Pairs are adjacent channels (2i, 2i + 1) instead of the two halves (i, i + rotaryDim / 2).
    bool interleaved = false;
    // The transposed (inverse) rotation, which differentiation uses.
    bool inverse = false;
    RotaryScalingKind scalingKind = RotaryScalingKind::NONE;
    double scalingFactor = 1.0;
    uint64_t originalMaxPositionEmbeddings = 0;
    std::optional<double> attentionFactor;
    double yarnBetaFast = 32.0;
    double yarnBetaSlow = 1.0;
    double llama3LowFreqFactor = 1.0;
    double llama3HighFreqFactor = 4.0;
    // One factor per rotated pair (rotaryDim / 2 each).
    std::vector<double> longRopeShortFactors;
    std::vector<double> longRopeLongFactors;
    std::optional<DataType> outputDType;
    std::optional<DataType> computeDType;
    // May rotate its operand's storage in place when nothing else reads it.
    bool allowInPlaceMaterialization = false;

    bool operator==(const RotaryPositionEmbeddingOptions &other) const = default;
};

}  // namespace KavoImplementation
