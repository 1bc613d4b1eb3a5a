/*
 * Turns a node's JSON attributes and operand shapes into the sizes used by attention and rotary
 * embeddings, and throws when the shapes do not fit together. attentionGeometry asks
 * attentionOperands where the optional operands are, brings q, k and v into semantic order, checks
 * the optional operands against them, and derives the scale and output shape last. Its later
 * checks use fields set by earlier ones, so the order matters. alibiSlopes and rotaryFrequencies
 * are separate calculations that depend only on their arguments.
 */
#include "DeepLearning/Implementation/Expression/AttentionGeometry.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "DeepLearning/Implementation/Expression/ExpressionNode.h"
#include "DeepLearning/Implementation/Expression/ShapeInference.h"

namespace KavoImplementation {

using nlohmann::json;

// Reads four entries without checking, so the caller must establish rank 4 first. A BSHD shape [2,
// 10, 8, 64] gives b = 2, h = 8, s = 10, d = 64.
Bhsd semanticExtents(const std::vector<uint64_t> &p, AttentionTensorLayout layout) {
    if (layout == AttentionTensorLayout::BHSD)
        return {p[0], p[1], p[2], p[3]};
    return {p[0], p[2], p[1], p[3]};
}

// Inverse of semanticExtents for the same layout.
std::vector<uint64_t> physicalShape(const Bhsd &e, AttentionTensorLayout layout) {
    if (layout == AttentionTensorLayout::BHSD)
        return {e.b, e.h, e.s, e.d};
    return {e.b, e.s, e.h, e.d};
}

// The order of the tests below is the operand order itself, since each present option takes the
// next index. With first = 3 and only has_bias and dropout set, bias is 3, seed 4, offset 5 and
// count 3.
AttentionOperands attentionOperands(const json &attributes, int first) {
    AttentionOperands operands;
    // A missing key or a value that is not a boolean reads as false instead of throwing.
    auto flag = [&](const char *key) {
        auto it = attributes.find(key);
        return it != attributes.end() && it->is_boolean() && it->get<bool>();
    };
    int next = first;
    if (flag("has_bias"))
        operands.bias = next++;
    if (flag("padding_mask")) {
        operands.qSeqLen = next++;
        operands.kvSeqLen = next++;
    }
    if (flag("ragged")) {
        operands.qOffsets = next++;
        operands.kvOffsets = next++;
    }
    if (flag("paged")) {
        operands.pageTableK = next++;
        operands.pageTableV = next++;
    }
    if (flag("dropout")) {
        operands.seed = next++;
        operands.offset = next++;
    }
    operands.count = next - first;
    return operands;
}

namespace {

[[noreturn]] void refuse(const std::string &what, const std::string &message) { throw std::runtime_error(what + ": " + message); }

// An empty shape gives 1, so a rank-0 operand counts as a single value; a zero extent gives 0.
uint64_t count(const std::vector<uint64_t> &shape) {
    uint64_t n = 1;
    for (uint64_t extent : shape)
        n *= extent;
    return n;
}

// A missing key throws from the JSON library, not through refuse, so that error does not carry the
// node's name.
AttentionTensorLayout layoutOf(const json &attributes, const char *key) {
    return attentionLayoutFromName(attributes.at(key).get<std::string>()).value();
}

}  // namespace

AttentionGeometry attentionGeometry(const json &attributes, const std::vector<std::vector<uint64_t>> &shapes, const std::string &what) {
    AttentionGeometry g;
    // q, k and v take indices 0 to 2, so the indices returned here can be used on shapes directly.
    const AttentionOperands ops = attentionOperands(attributes, 3);
    g.qLayout = layoutOf(attributes, "q_layout");
    g.kLayout = layoutOf(attributes, "k_layout");
    g.vLayout = layoutOf(attributes, "v_layout");
    g.oLayout = layoutOf(attributes, "o_layout");
    g.mask = attentionMaskKindFromName(attributes.at("mask_kind").get<std::string>()).value();
    g.leftBound = attributes.at("diagonal_left_bound").get<int64_t>();
    g.rightBound = attributes.at("diagonal_right_bound").get<int64_t>();
    g.alibi = attributes.at("use_alibi").get<bool>();
    // Absent operands stay at -1. Paired operands are assigned together, so testing one of a pair
    // is enough.
    g.hasBias = ops.bias >= 0;
    g.padding = ops.qSeqLen >= 0;
    g.ragged = ops.qOffsets >= 0;
    g.paged = ops.pageTableK >= 0;
    g.dropout = ops.seed >= 0;
    g.dropoutProbability = doubleFromJson(attributes.at("dropout_probability"));
    // Must run before semanticExtents, which reads four entries of each shape.
    for (int k = 0; k < 3; ++k)
        if (shapes[k].size() != 4)
            refuse(what, std::string("q, k and v must have rank 4 (semantic [B, H, S, D]); ") + "qkv"[k] + " has shape " +
                             shapeToString(shapes[k]) + ".");
    g.q = semanticExtents(shapes[0], g.qLayout);
    g.k = semanticExtents(shapes[1], g.kLayout);
    g.v = semanticExtents(shapes[2], g.vLayout);
    // The batch size comes from q because the first extent of a paged k is a number of cache
    // blocks.
    g.batch = g.q.b;
    g.qHeads = g.q.h;
    g.kvHeads = g.k.h;
    g.qLength = g.q.s;
    g.headDim = g.q.d;
    g.valueDim = g.v.d;
    if (g.k.d != g.q.d)
        refuse(what, "q and k head dimensions differ (" + std::to_string(g.q.d) + " and " + std::to_string(g.k.d) + ").");
    // The last extent is left out on purpose: values may have another width than keys, and that
    // width becomes the output's.
    if (g.k.h != g.v.h || g.k.b != g.v.b || g.k.s != g.v.s)
        refuse(what, "k " + shapeToString(shapes[1]) + " and v " + shapeToString(shapes[2]) + " do not describe the same keys.");
    // The zero test comes first because a remainder by zero is undefined. 8 query heads with 2
    // key-value heads pass as groups of 4; 8 with 3 are refused.
    if (g.kvHeads == 0 || g.qHeads % g.kvHeads != 0)
        refuse(what, "the " + std::to_string(g.qHeads) + " query heads are not a multiple of the " + std::to_string(g.kvHeads) +
                         " key-value heads (grouped-query attention shares each key-value head among a whole group).");
    // Paged keys are stored as blocks, so k's shape gives the block count and block size, while
    // the key length has to come from an attribute.
    if (g.paged) {
        g.numBlocks = g.k.b;
        g.blockSize = g.k.s;
        const std::vector<uint64_t> &table = shapes[ops.pageTableK];
        // The rank test short-circuits before any entry is read. Comparing the second table with
        // the first as a whole applies the same conditions to both.
        if (table.size() != 4 || table[0] != g.batch || table[1] != 1 || table[3] != 1 || shapes[ops.pageTableV] != table)
            refuse(what, "page tables must have shape [B, 1, blocks, 1] with B = " + std::to_string(g.batch) + ", got " +
                             shapeToString(table) + " and " + shapeToString(shapes[ops.pageTableV]) + ".");
        g.blocksPerSequence = table[2];
        g.kvLength = static_cast<uint64_t>(attributes.at("paged_kv_max_sequence_length").get<int64_t>());
        // 4 blocks of 128 address 512 positions, so a maximum length of 500 is accepted and 600 is
        // refused.
        if (g.blocksPerSequence * g.blockSize < g.kvLength)
            refuse(what, "the page tables address " + std::to_string(g.blocksPerSequence * g.blockSize) +
                             " key positions, fewer than paged_kv_max_sequence_length " + std::to_string(g.kvLength) + ".");
    } else {
        g.kvLength = g.k.s;
        if (g.k.b != g.batch)
            refuse(what, "q and k have different batch sizes (" + std::to_string(g.batch) + " and " + std::to_string(g.k.b) + ").");
    }
    // Compares the number of elements, not the shape, so both [B] and [B, 1, 1, 1] pass.
    if (g.padding)
        for (int index : {ops.qSeqLen, ops.kvSeqLen})
            if (count(shapes[index]) != g.batch)
                refuse(what, "sequence lengths must hold one value per batch entry (" + std::to_string(g.batch) + "), got shape " +
                                 shapeToString(shapes[index]) + ".");
    if (g.ragged)
        for (int index : {ops.qOffsets, ops.kvOffsets})
            if (shapes[index].size() != 1 || shapes[index][0] != g.batch + 1)
                refuse(what, "ragged row partitions must have shape [B + 1] = [" + std::to_string(g.batch + 1) + "], got " +
                                 shapeToString(shapes[index]) + ".");
    if (g.dropout)
        for (int index : {ops.seed, ops.offset})
            if (count(shapes[index]) != 1)
                refuse(what, "dropout_seed and dropout_offset must be single values of shape [1, 1, 1, 1], got " +
                                 shapeToString(shapes[index]) + ".");
    if (g.hasBias) {
        const std::vector<uint64_t> &bias = shapes[ops.bias];
        // In semantic order whatever the layouts of q, k and v. It needs kvLength, so it must
        // follow the paged branch. Against [2, 8, 10, 10], a bias [1, 1, 10, 10] passes and [1, 4,
        // 10, 10] is refused.
        const uint64_t full[4] = {g.batch, g.qHeads, g.qLength, g.kvLength};
        if (bias.size() != 4)
            refuse(what, "the bias must have rank 4 ([1|B, 1|Hq, 1|Sq, 1|Skv]), got " + shapeToString(bias) + ".");
        for (int d = 0; d < 4; ++d)
            if (bias[d] != 1 && bias[d] != full[d])
                refuse(what, "the bias " + shapeToString(bias) + " does not broadcast to the scores [" + std::to_string(full[0]) +
                                 ", " + std::to_string(full[1]) + ", " + std::to_string(full[2]) + ", " + std::to_string(full[3]) + "].");
        g.biasShape = bias;
    }
    auto scale = attributes.find("attention_scale");
    // An explicit scale replaces the default; a head dimension of 64 defaults to 1 / 8 = 0.125.
    g.scale = scale != attributes.end() ? doubleFromJson(*scale) : 1.0 / std::sqrt(static_cast<double>(g.headDim));
    g.outputShape = physicalShape(Bhsd{g.batch, g.qHeads, g.qLength, g.valueDim}, g.oLayout);
    return g;
}

// For 6 heads the result is 1/4, 1/16, 1/64, 1/256 from the set for 4, then 1/2 and 1/8 from the
// set for 8, so the slopes are not sorted.
std::vector<double> alibiSlopes(uint64_t heads) {
    // For n a power of two: 2^(-8 (h + 1) / n); otherwise the slopes of the next lower power of
    // two, then every other slope of twice that power.
    auto powerOfTwo = [](uint64_t n) {
        std::vector<double> slopes;
        const double start = std::pow(2.0, -8.0 / static_cast<double>(n));
        for (uint64_t h = 0; h < n; ++h)
            slopes.push_back(std::pow(start, static_cast<double>(h + 1)));
        return slopes;
    };
    // Without this exit, closest would stay 1 and zero heads would get one slope.
    if (heads == 0)
        return {};
    uint64_t closest = 1;
    while (closest * 2 <= heads)
        closest *= 2;
    std::vector<double> slopes = powerOfTwo(closest);
    if (closest != heads) {
        std::vector<double> extra = powerOfTwo(2 * closest);
        // Steps by two because the odd entries of the doubled set repeat slopes already in the
        // list.
        for (size_t i = 0; i < extra.size() && slopes.size() < heads; i += 2)
            slopes.push_back(extra[i]);
    }
    return slopes;
}

// Fills in the unscaled frequencies first, then lets the scaling kind adjust or replace them. A
// kind that matches no branch keeps them, with scale 1. Attributes specific to a kind are read
// only in its branch.
RotaryFrequencies rotaryFrequencies(const json &a, uint64_t rotaryDim, int64_t sequenceEnd) {
    const double base = doubleFromJson(a.at("base")), factor = doubleFromJson(a.at("scaling_factor"));
    const double dim = static_cast<double>(rotaryDim);
    const uint64_t half = rotaryDim / 2;
    const double original = static_cast<double>(a.at("original_max_position_embeddings").get<uint64_t>());
    const std::string kind = a.at("scaling_kind").get<std::string>();
    RotaryFrequencies f;
    f.inverseFrequencies.resize(half);
    // Index 0 always gives 1; with theta 10000 and dim 4, index 1 gives 0.01.
    auto standard = [&](double theta, uint64_t i) { return 1.0 / std::pow(theta, 2.0 * static_cast<double>(i) / dim); };
    for (uint64_t i = 0; i < half; ++i)
        f.inverseFrequencies[i] = standard(base, i);
    const double pi = 3.14159265358979323846;
    if (kind == "linear") {
        // Position interpolation (Chen et al., "Extending Context Window of Large Language Models
        // via Positional Interpolation", 2023): positions divided by the factor.
        for (double &frequency : f.inverseFrequencies)
            frequency /= factor;
    } else if (kind == "dynamic_ntk") {
        // Dynamic NTK-aware scaling: the base grows with the sequence once it passes the original
        // context, base * (factor * L / L0 - (factor - 1)) ^ (d / (d - 2)).
        const double length = std::max(static_cast<double>(sequenceEnd), original);
        // Clamping length to at least original keeps the bracket at 1 for short sequences, which
        // leaves base unchanged. With factor 2 and twice the original length it is 2 * 2 - 1 = 3.
        const double theta = base * std::pow(factor * length / original - (factor - 1.0), dim / (dim - 2.0));
        for (uint64_t i = 0; i < half; ++i)
            f.inverseFrequencies[i] = standard(theta, i);
    } else if (kind == "yarn") {
        // YaRN (Peng et al., "YaRN: Efficient Context Window Extension of Large Language Models",
        // 2023): interpolation and extrapolation blended by a linear ramp over the frequency
        // dimensions between the beta_fast and beta_slow rotation counts; mscale 0.1 ln(s) + 1.
        auto correction = [&](double rotations) { return dim * std::log(original / (rotations * 2.0 * pi)) / (2.0 * std::log(base)); };
        // correction solves for the fractional index whose frequency makes the given number of
        // turns over the original context. More turns mean a smaller index, so beta_fast gives the
        // lower end.
        double low = std::max(std::floor(correction(doubleFromJson(a.at("yarn_beta_fast")))), 0.0);
        double high = std::min(std::ceil(correction(doubleFromJson(a.at("yarn_beta_slow")))), dim - 1.0);
        // Keeps the ramp's division below from having a zero denominator.
        if (low == high)
            high += 0.001;
        for (uint64_t i = 0; i < half; ++i) {
            // Up to low the ramp is 0 and the frequency is kept; from high on it is 1 and the
            // frequency is divided by factor. Halfway with factor 4, the frequency is multiplied
            // by 0.5 / 4 + 0.5 = 0.625.
            const double ramp = std::clamp((static_cast<double>(i) - low) / (high - low), 0.0, 1.0);
            const double extrapolationWeight = 1.0 - ramp;
            const double extrapolated = standard(base, i), interpolated = extrapolated / factor;
            f.inverseFrequencies[i] = interpolated * (1.0 - extrapolationWeight) + extrapolated * extrapolationWeight;
        }
        f.attentionScale = factor > 1.0 ? 0.1 * std::log(factor) + 1.0 : 1.0;
    } else if (kind == "longrope") {
        // LongRoPE (Ding et al., "LongRoPE: Extending LLM Context Window Beyond 2 Million Tokens",
        // 2024): per-dimension rescale factors, the long ones once positions pass the original
        // context; attention scale sqrt(1 + ln(s) / ln(L0)).
        const json &factors = static_cast<double>(sequenceEnd) > original ? a.at("long_rope_long_factors") : a.at("long_rope_short_factors");
        // The chosen list needs at least half entries, since at throws past its end.
        for (uint64_t i = 0; i < half; ++i)
            f.inverseFrequencies[i] = standard(base, i) / factors.at(i).get<double>();
        // Factor 32 with an original length of 4096 gives sqrt(1 + 5/12), about 1.19.
        f.attentionScale = factor > 1.0 ? std::sqrt(1.0 + std::log(factor) / std::log(original)) : 1.0;
    } else if (kind == "llama3") {
        // Llama 3.1 frequency scaling: low frequencies divided by the factor, high ones kept, and
        // a smooth blend between the low_freq_factor and high_freq_factor wavelengths.
        const double low = doubleFromJson(a.at("llama3_low_freq_factor")), high = doubleFromJson(a.at("llama3_high_freq_factor"));
        const double lowWavelength = original / low, highWavelength = original / high;
        for (double &frequency : f.inverseFrequencies) {
            // The number of positions in one full turn, comparable with the two limits above.
            const double wavelength = 2.0 * pi / frequency;
            if (wavelength > lowWavelength) {
                frequency /= factor;
            } else if (wavelength >= highWavelength) {
                // Runs from 0 at lowWavelength to 1 at highWavelength, so the result joins both
                // neighbouring cases without a jump. With original 8192, low 1 and high 4, a
                // wavelength of 4096 gives (2 - 1) / 3 = 1/3.
                const double smooth = (original / wavelength - low) / (high - low);
                frequency = (1.0 - smooth) * frequency / factor + smooth * frequency;
            }
        }
    }
    // Stays after the branches so that an explicit factor overrides the scale they computed.
    if (a.contains("attention_factor"))
        f.attentionScale = doubleFromJson(a.at("attention_factor"));
    return f;
}

}  // namespace KavoImplementation
