#pragma once

// Shapes of rotary-embedding and attention nodes, shared by shape inference, planning and the
// stages.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Expression/AttentionOptions.h"

namespace KavoImplementation {

// Semantic [B, H, S, D] extents of a tensor stored in a layout.
struct Bhsd {
    uint64_t b = 0, h = 0, s = 0, d = 0;
};
Bhsd semanticExtents(const std::vector<uint64_t> &physical, AttentionTensorLayout layout);
std::vector<uint64_t> physicalShape(const Bhsd &semantic, AttentionTensorLayout layout);
// Element offset of semantic (b, h, s, d) in a dense tensor of these extents and layout.
inline uint64_t bhsdOffset(const Bhsd &e, AttentionTensorLayout layout, uint64_t b, uint64_t h, uint64_t s, uint64_t d) {
    return layout == AttentionTensorLayout::BHSD ? ((b * e.h + h) * e.s + s) * e.d + d : ((b * e.s + s) * e.h + h) * e.d + d;
}

// Where an attention node's optional operands are (-1: absent), counting from its first operand.
struct AttentionOperands {
    int bias = -1, qSeqLen = -1, kvSeqLen = -1, qOffsets = -1, kvOffsets = -1, pageTableK = -1, pageTableV = -1, seed = -1,
        offset = -1;
    int count = 0;  // operands after q, k, v
};
// `first` is the index of the first optional operand (3 forward; 5 for the backward node, whose
// operands start with the upstream gradient and end the fixed part with the forward output).
// Returns count -1 when the attributes are malformed.
AttentionOperands attentionOperands(const nlohmann::json &attributes, int first);

struct AttentionGeometry {
    Bhsd q, k, v;  // as stored (paged k and v: blocks of the cache)
    uint64_t batch = 0, qHeads = 0, kvHeads = 0, qLength = 0, kvLength = 0, headDim = 0, valueDim = 0;
    AttentionTensorLayout qLayout = AttentionTensorLayout::BHSD, kLayout = AttentionTensorLayout::BHSD,
                          vLayout = AttentionTensorLayout::BHSD, oLayout = AttentionTensorLayout::BHSD;
    AttentionMaskKind mask = AttentionMaskKind::NONE;
    int64_t leftBound = 0, rightBound = 0;
    bool alibi = false, hasBias = false, padding = false, ragged = false, paged = false, dropout = false;
    double scale = 1.0;
    double dropoutProbability = 0.0;
    std::vector<uint64_t> biasShape;  // semantic [1|B, 1|Hq, 1|Sq, 1|Skv]
    uint64_t blockSize = 0, blocksPerSequence = 0, numBlocks = 0;
    std::vector<uint64_t> outputShape;  // physical, in the output layout
};

// From the forward operand shapes (q, k, v, then the optional ones in order) and the node's
// attributes; throws std::runtime_error naming `what` for shapes that do not fit together.
AttentionGeometry attentionGeometry(const nlohmann::json &attributes, const std::vector<std::vector<uint64_t>> &shapes,
                                    const std::string &what);

// ALiBi slopes of Press, Smith and Lewis, "Train Short, Test Long" (ICLR 2022), for n heads.
std::vector<double> alibiSlopes(uint64_t heads);

// The inverse frequencies (rotaryDim / 2 of them) and the cos/sin scale of a rotary embedding whose
// positions reach `sequenceEnd`, for the node's attributes.
struct RotaryFrequencies {
    std::vector<double> inverseFrequencies;
    double attentionScale = 1.0;
};
RotaryFrequencies rotaryFrequencies(const nlohmann::json &attributes, uint64_t rotaryDim, int64_t sequenceEnd);

}  // namespace KavoImplementation
