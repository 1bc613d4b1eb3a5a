/*
 * Walks the needed RMS_NORM_BACKWARD nodes and follows the upstream gradient of each back, through
 * at most one SUM_TO_LIKE, to a two-input MUL. It then decides which factor is the gradient and
 * which the scale, and records the pair under the backward node. Nothing is claimed until the
 * whole pattern has matched, so a failed match leaves the folds as they were.
 * foldNormalizationColumnSums later reads these records.
 */
#include "DeepLearning/Implementation/Expression/Planning/Folds.h"

namespace KavoImplementation::Planning {

// A normalisation gradient whose upstream gradient is g * scale, scale one value per column of the
// normalized rows (the gradient through an affine gamma): the backward stage multiplies by the
// scale as it reads g, instead of a separate pass writing the product. The product (and the
// same-shape sum that carries it) must be read by nothing else.
void foldNormalizationScales(const PlanningGraph &graph, Folds &folds) {
    const std::vector<PhysicalNode> &nodes = graph.nodes();
    const std::vector<std::vector<ValueType>> &types = graph.types().types;
    const std::set<NodeRef> &outputRefs = graph.outputRefs();
    auto soleUse = [&](uint32_t j) { return graph.uses(j) == 1 && !outputRefs.count({j, 0}); };
    // The record holds only the two operands and a flag, so a node with an output or compute type
    // of its own would lose that type when absorbed.
    auto plain = [&](uint32_t j) { return !nodes[j].outputDType && !nodes[j].computeDType; };
    for (uint32_t i = 0; i < graph.size(); ++i) {
        const PhysicalNode &node = nodes[i];
        if (!graph.isNeeded(i) || node.op != ExprOp::RMS_NORM_BACKWARD)
            continue;
        const ValueType &t = types[i][0];
        const uint64_t rank = node.attributes.at("normalized_rank").get<uint64_t>();
        const bool lastAxis = !t.shape.empty() && trailingCount(t.shape, rank) == t.shape.back();
        if (t.shape.empty() || (t.dtype != DataType::FP32 && t.dtype != DataType::FP64) || (!lastAxis && !channelRows(t, rank)))
            continue;
        std::vector<uint32_t> absorbed;
        uint32_t current = node.inputs[0].node;
        if (node.inputs[0].output != 0 || !soleUse(current) || !plain(current))
            continue;
        auto sameAsOutput = [&](uint32_t j) {
            const ValueType &v = types[j][0];
            return v.dtype == t.dtype && v.shape == t.shape;
        };
        if (nodes[current].op == ExprOp::SUM_TO_LIKE) {
            const NodeRef inner = nodes[current].inputs[0];
            if (!sameAsOutput(current) || inner.output != 0 || !sameAsOutput(inner.node) || !soleUse(inner.node) || !plain(inner.node))
                continue;
            absorbed.push_back(current);
            current = inner.node;
        }
        const PhysicalNode &product = nodes[current];
        if (product.op != ExprOp::MUL || product.inputs.size() != 2 || !sameAsOutput(current))
            continue;
        std::optional<NodeRef> gradient, scale;
        bool perRow = false;
        // Either operand may be the gradient: it is the one with the full output type and shape.
        // For an output [4, 8] and operands [8] and [4, 8], k = 0 fails on shape and k = 1 takes
        // the second as gradient.
        for (size_t k = 0; k < 2; ++k) {
            const NodeRef &a = product.inputs[k], &b = product.inputs[1 - k];
            const ValueType &ta = graph.type(a), &tb = graph.type(b);
            if (ta.dtype != t.dtype || ta.shape != t.shape)
                continue;
            // An equal element count and an equal last dimension leave 1 for the other axes: with
            // 8 columns [8] and [1, 8] pass, [8, 1] does not.
            if (lastAxis && tb.dtype == t.dtype && tb.numElements() == t.shape.back() && !tb.shape.empty() &&
                tb.shape.back() == t.shape.back()) {
                gradient = a;
                scale = b;
                break;
            }
            if (channelRows(t, rank) && perChannelOf(tb, t)) {
                gradient = a;
                scale = b;
                perRow = true;
                break;
            }
        }
        if (!gradient)
            continue;
        absorbed.push_back(current);
        for (uint32_t j : absorbed)
            folds.claimed.insert(j);
        folds.normalizationScaleOf[i] = NormalizationScaleFold{*gradient, *scale, perRow};
    }
}

}  // namespace KavoImplementation::Planning
