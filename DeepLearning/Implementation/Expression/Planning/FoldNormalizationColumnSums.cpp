#include "DeepLearning/Implementation/Expression/Planning/Folds.h"

namespace KavoImplementation::Planning {

// The column sums of a gradient g times the normalized rows, and of g alone, over every row
// (LayerNorm's gamma and beta gradients in a backward pass that recomputes the normalisation): the
// row kernel adds each row into the sums while it is in cache, so the normalized rows are neither
// written for a reduction to read back nor, when nothing else reads them, written at all.
void foldNormalizationColumnSums(const PlanningGraph &graph, Folds &folds) {
    const std::vector<PhysicalNode> &nodes = graph.nodes();
    const std::vector<std::vector<ValueType>> &types = graph.types().types;
    const std::set<NodeRef> &outputRefs = graph.outputRefs();
    const std::vector<std::vector<uint32_t>> readers = graph.readersOfResults(true);  // of each node's first result
    // A sum of every row into one value per column of rows of `columns` values.
    auto sumsRows = [&](uint32_t j, uint64_t columns) {
        const PhysicalNode &node = nodes[j];
        // (A same-shape SUM_TO_LIKE is only a type conversion.)
        if (node.op != ExprOp::SUM_TO_LIKE || folds.claimed.count(j) || graph.type(node.inputs[0]).shape == types[j][0].shape)
            return false;
        const ValueType &like = graph.type(node.inputs[1]);
        return !like.shape.empty() && like.shape.back() == columns && like.numElements() == columns &&
               graph.type(node.inputs[0]).shape.size() >= 2;
    };
    // Whether node j reads node i's results, shape-only operands aside.
    auto reads = [&](uint32_t j, uint32_t i) { return graph.dependsOn(j, {i}, false); };
    // The value behind conversions to its own type (the same gradient reached two ways).
    auto unconverted = [&](NodeRef ref) {
        while (ref.output == 0) {
            const PhysicalNode &node = nodes[ref.node];
            if (!((node.op == ExprOp::CAST && !node.computeDType) || node.op == ExprOp::SUM_TO_LIKE))
                break;
            const ValueType &from = graph.type(node.inputs[0]), &to = graph.type(ref);
            if (from.dtype != to.dtype || from.shape != to.shape)
                break;
            ref = node.inputs[0];
        }
        return ref;
    };
    for (const auto &[reduction, factors] : folds.summedProductOf) {
        for (int side = 0; side < 2; ++side) {
            const NodeRef normalized = side == 0 ? factors.first : factors.second;
            const NodeRef gradient = side == 0 ? factors.second : factors.first;
            const uint32_t i = normalized.node;
            const PhysicalNode &node = nodes[i];
            if (normalized.output != 0 || (node.op != ExprOp::LAYER_NORM && node.op != ExprOp::RMS_NORM) ||
                folds.normalizationAffineOf.count(i) || folds.normalizationSumsOf.count(i) || folds.claimed.count(i))
                continue;
            const ValueType &t = types[i][0];
            if (t.dtype != DataType::FP32 || t.shape.size() < 2 ||
                trailingCount(t.shape, node.attributes.at("normalized_rank").get<uint64_t>()) != t.shape.back() ||
                t.numElements() > (uint64_t(1) << 28) || !sumsRows(reduction, t.shape.back()) || reads(gradient.node, i))
                continue;
            NormalizationColumnSums sums;
            sums.gradient = gradient;
            sums.productSum = reduction;
            const uint32_t product = nodes[reduction].inputs[0].node;
            const NodeRef source = unconverted(gradient);
            for (uint32_t reader : readers[i]) {
                const PhysicalNode &backward = nodes[reader];
                if (reader == product || backward.op != ExprOp::RMS_NORM_BACKWARD || sums.inputGradient ||
                    backward.inputs[1] != NodeRef{i, 0} || backward.inputs[2] != NodeRef{i, 1} ||
                    backward.attributes.at("center").get<bool>() != (node.op == ExprOp::LAYER_NORM) ||
                    types[reader][0].dtype != DataType::FP32 || types[reader][0].shape != t.shape)
                    continue;
                if (auto scaled = folds.normalizationScaleOf.find(reader); scaled != folds.normalizationScaleOf.end()) {
                    if (unconverted(scaled->second.gradient) != source || graph.type(scaled->second.scale).dtype != DataType::FP32 ||
                        reads(scaled->second.scale.node, i))
                        continue;
                    sums.inputGradientScale = scaled->second.scale;
                } else if (folds.claimed.count(backward.inputs[0].node) || unconverted(backward.inputs[0]) != source) {
                    continue;
                }
                sums.inputGradient = reader;
            }
            sums.normalizedRead = outputRefs.count({i, 0}) != 0;
            for (uint32_t reader : readers[i])
                sums.normalizedRead = sums.normalizedRead || (reader != product && reader != sums.inputGradient);
            for (uint32_t j = 0; j < graph.size() && !sums.gradientSum; ++j)
                if (graph.isNeeded(j) && j != reduction && sumsRows(j, t.shape.back()) && !folds.summedProductOf.count(j) &&
                    unconverted(nodes[j].inputs[0]) == source && graph.type(nodes[j].inputs[0]).shape == t.shape)
                    sums.gradientSum = j;
            folds.claimed.insert(reduction);
            if (sums.gradientSum)
                folds.claimed.insert(*sums.gradientSum);
            if (sums.inputGradient)
                folds.claimed.insert(*sums.inputGradient);
            folds.normalizationSumsOf[i] = sums;
            break;
        }
    }
}

}  // namespace KavoImplementation::Planning
