/*
 * Maps the numeric values of attention settings to texts and back, and groups mask kinds by
 * alignment and by window. Each text function is the single table for its setting: the matching
 * parser counts through the numbers, compares texts and casts the hit. The case numbers must
 * therefore equal the enumeration's values, and a new value needs both a case and a higher loop
 * bound.
 */
#pragma once

// The texts the attention layers accept and report for their enumerated settings. Reported names
// are canonical ("unknown" for a value outside the enumeration); parsing is exact and
// case-sensitive, and accepts the rotary aliases "dynamic" and "long_rope".

#include <cstdint>
#include <optional>
#include <string>

#include "DeepLearning/Implementation/Expression/AttentionOptions.h"

namespace Kavo {

inline std::string tensorLayoutText(int32_t layout) {
    switch (layout) {
        case 0: return "bhsd";
        case 1: return "bshd";
        default: return "unknown";
    }
}

inline std::optional<KavoImplementation::AttentionTensorLayout> parseTensorLayout(const std::string &text) {
    for (int32_t layout = 0; layout <= 1; ++layout)
        if (text == tensorLayoutText(layout))
            return static_cast<KavoImplementation::AttentionTensorLayout>(layout);
    return std::nullopt;
}

inline std::string maskKindText(int32_t kind) {
    switch (kind) {
        case 0: return "none";
        case 1: return "causal_top_left";
        case 2: return "causal_bottom_right";
        case 3: return "sliding_window_top_left";
        case 4: return "sliding_window_bottom_right";
        default: return "unknown";
    }
}

// For "causal_bottom_right", kinds 0 and 1 fail to match and kind 2 is returned. The loop ends at
// the last named kind, so the text "unknown" gives no value.
inline std::optional<KavoImplementation::AttentionMaskKind> parseMaskKind(const std::string &text) {
    for (int32_t kind = 0; kind <= 4; ++kind)
        if (text == maskKindText(kind))
            return static_cast<KavoImplementation::AttentionMaskKind>(kind);
    return std::nullopt;
}

inline std::string rotaryScalingKindText(uint8_t kind) {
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

// The two aliases are tested first because the table does not contain them. They are accepted on
// input only: "long_rope" is reported back as "longrope".
inline std::optional<KavoImplementation::RotaryScalingKind> parseRotaryScalingKind(const std::string &text) {
    if (text == "dynamic")
        return KavoImplementation::RotaryScalingKind::DYNAMIC_NTK;
    if (text == "long_rope")
        return KavoImplementation::RotaryScalingKind::LONGROPE;
    for (uint8_t kind = 0; kind <= 5; ++kind)
        if (text == rotaryScalingKindText(kind))
            return static_cast<KavoImplementation::RotaryScalingKind>(kind);
    return std::nullopt;
}

inline bool isBottomRightMask(KavoImplementation::AttentionMaskKind kind) {
    return kind == KavoImplementation::AttentionMaskKind::CAUSAL_BOTTOM_RIGHT ||
           kind == KavoImplementation::AttentionMaskKind::SLIDING_WINDOW_BOTTOM_RIGHT;
}

inline bool isSlidingWindowMask(KavoImplementation::AttentionMaskKind kind) {
    return kind == KavoImplementation::AttentionMaskKind::SLIDING_WINDOW_TOP_LEFT ||
           kind == KavoImplementation::AttentionMaskKind::SLIDING_WINDOW_BOTTOM_RIGHT;
}

}  // namespace Kavo
