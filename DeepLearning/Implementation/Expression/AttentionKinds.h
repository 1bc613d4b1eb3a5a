#pragma once

// The enumerations of scaled-dot-product attention shared by the expression language and the
// attention layers. Their values are part of the Python interface (kavo.physical) and of saved
// networks.

#include <cstdint>
#include <optional>
#include <string>

namespace KavoImplementation {

// How a [B, H, S, D] attention operand is stored: BHSD in that order, BSHD token-major (batch,
// sequence, heads, head dimension). Packed ragged operands are token-major.
enum class AttentionTensorLayout : int32_t { BHSD = 0, BSHD = 1 };

// Which keys a query sees. Top-left kinds align the diagonal with the first query and key;
// bottom-right kinds with the last ones (decode-style, when there are fewer queries than keys).
// The sliding kinds also bound the distance to the diagonal.
enum class AttentionMaskKind : int32_t {
    NONE = 0,
    CAUSAL_TOP_LEFT = 1,
    CAUSAL_BOTTOM_RIGHT = 2,
    SLIDING_WINDOW_TOP_LEFT = 3,
    SLIDING_WINDOW_BOTTOM_RIGHT = 4,
};

// "bhsd", "bshd"; "unknown" for any other value.
inline std::string attentionTensorLayoutName(int32_t layout) {
    switch (layout) {
        case 0: return "bhsd";
        case 1: return "bshd";
        default: return "unknown";
    }
}

inline std::optional<AttentionTensorLayout> parseAttentionTensorLayout(const std::string &text) {
    if (text == "bhsd")
        return AttentionTensorLayout::BHSD;
    if (text == "bshd")
        return AttentionTensorLayout::BSHD;
    return std::nullopt;
}

// "none", "causal_top_left", ...; "unknown" for any other value.
inline std::string attentionMaskKindName(int32_t kind) {
    switch (kind) {
        case 0: return "none";
        case 1: return "causal_top_left";
        case 2: return "causal_bottom_right";
        case 3: return "sliding_window_top_left";
        case 4: return "sliding_window_bottom_right";
        default: return "unknown";
    }
}

// Exact, case-sensitive names.
inline std::optional<AttentionMaskKind> parseAttentionMaskKind(const std::string &text) {
    for (int32_t kind = 0; kind <= 4; ++kind)
        if (text == attentionMaskKindName(kind))
            return static_cast<AttentionMaskKind>(kind);
    return std::nullopt;
}

inline bool isCausalOrSlidingMask(AttentionMaskKind kind) { return kind != AttentionMaskKind::NONE; }
inline bool isBottomRightMask(AttentionMaskKind kind) {
    return kind == AttentionMaskKind::CAUSAL_BOTTOM_RIGHT || kind == AttentionMaskKind::SLIDING_WINDOW_BOTTOM_RIGHT;
}
inline bool isSlidingWindowMask(AttentionMaskKind kind) {
    return kind == AttentionMaskKind::SLIDING_WINDOW_TOP_LEFT || kind == AttentionMaskKind::SLIDING_WINDOW_BOTTOM_RIGHT;
}

}  // namespace KavoImplementation
