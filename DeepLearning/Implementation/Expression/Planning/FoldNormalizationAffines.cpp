#include "DeepLearning/Implementation/Expression/Planning/Folds.h"

namespace KavoImplementation::Planning {

// normalized * gamma (+ beta) after a normalisation, gamma and beta one value per column of the
// normalized rows, with the normalized value read by nothing else: the row kernel writes the affine
// result directly instead of the normalized rows for a separate pass to read back.
void foldNormalizationAffines(const PlanningGraph &graph, Folds &folds) {
    const std::vector<PhysicalNode> &nodes = graph.nodes();
    const std::vector<std::vector<ValueType>> &types = graph.types().types;
    const std::set<NodeRef> &outputRefs = graph.outputRefs();
    // The consumers of each node's first result.
    std::vector<std::vector<uint32_t>> consumers(graph.size());
    std::vector<uint32_t> otherUses(graph.size(), 0);
    for (uint32_t i = 0; i < graph.size(); ++i) {
        if (!graph.isNeeded(i))
            continue;
        const PhysicalNode &node = nodes[i];
        for (size_t k = 0; k < node.inputs.size(); ++k)
            if (!PlanningGraph::shapeOnlyOperand(node.op, k)) {
                if (node.inputs[k].output == 0)
                    consumers[node.inputs[k].node].push_back(i);
                else
                    ++otherUses[node.inputs[k].node];
            }
    }
    auto soleConsumer = [&](uint32_t j) -> std::optional<uint32_t> {
        if (outputRefs.count({j, 0}) || consumers[j].size() != 1)
            return std::nullopt;
        return consumers[j][0];
    };
    for (uint32_t i = 0; i < graph.size(); ++i) {
        const PhysicalNode &node = nodes[i];
        if (!graph.isNeeded(i) || (node.op != ExprOp::LAYER_NORM && node.op != ExprOp::RMS_NORM))
            continue;
        const ValueType &t = types[i][0];
        const uint64_t rank = node.attributes.at("normalized_rank").get<uint64_t>();
        const bool lastAxis = !t.shape.empty() && trailingCount(t.shape, rank) == t.shape.back();
        if (t.shape.empty() || (t.dtype != DataType::FP32 && t.dtype != DataType::FP64) || (!lastAxis && !channelRows(t, rank)))
            continue;
        // Whether node j reads the normalisation (nodes before it in the graph cannot); a
        // scale or shift that does not is planned ahead of the stage.
        auto dependsOnNormalization = [&](uint32_t j) { return graph.dependsOn(j, {i}); };
        auto sameAsNormalized = [&](uint32_t j) {
            const ValueType &v = types[j][0];
            const PhysicalNode &node = nodes[j];
            return v.dtype == t.dtype && v.shape == t.shape && (!node.outputDType || *node.outputDType == t.dtype) &&
                   !node.computeDType;
        };
        // The operand of binary node j other than `from`: one value per column, of the same type.
        auto perColumn = [&](uint32_t j, uint32_t from) -> std::optional<NodeRef> {
            const std::vector<NodeRef> &inputs = nodes[j].inputs;
            if (inputs.size() != 2 || (inputs[0] == NodeRef{from, 0}) == (inputs[1] == NodeRef{from, 0}))
                return std::nullopt;
            const NodeRef other = inputs[0] == NodeRef{from, 0} ? inputs[1] : inputs[0];
            const ValueType &v = graph.type(other);
            if (!lastAxis || dependsOnNormalization(other.node) || v.dtype != t.dtype || v.shape.empty() ||
                v.numElements() != t.shape.back() || v.shape.back() != t.shape.back())
                return std::nullopt;
            return other;
        };
        // ... or one value per channel (rows normalized past the channel axis), read by the
        // stage: it may come later in the graph but must not depend on the normalisation.
        auto perChannel = [&](uint32_t j, uint32_t from) -> std::optional<NodeRef> {
            const std::vector<NodeRef> &inputs = nodes[j].inputs;
            if (!channelRows(t, rank) || inputs.size() != 2 || (inputs[0] == NodeRef{from, 0}) == (inputs[1] == NodeRef{from, 0}))
                return std::nullopt;
            const NodeRef other = inputs[0] == NodeRef{from, 0} ? inputs[1] : inputs[0];
            if (!perChannelOf(graph.type(other), t) || graph.dependsOn(other.node, {i}))
                return std::nullopt;
            return other;
        };
        std::optional<uint32_t> next = soleConsumer(i);
        if (!next || nodes[*next].op != ExprOp::MUL || !sameAsNormalized(*next) || otherUses[*next])
            continue;
        std::optional<NodeRef> scale = perColumn(*next, i);
        const bool perRow = !scale && (scale = perChannel(*next, i)).has_value();
        if (!scale)
            continue;
        NormalizationAffineFold fold;
        fold.scale = *scale;
        fold.perRow = perRow;
        fold.absorbed.push_back(*next);
        if (std::optional<uint32_t> add = soleConsumer(*next);
            add && nodes[*add].op == ExprOp::ADD && sameAsNormalized(*add) && !otherUses[*add]) {
            if (std::optional<NodeRef> shift = perRow ? perChannel(*add, *next) : perColumn(*add, *next)) {
                fold.shift = shift;
                fold.absorbed.push_back(*add);
            }
        }
        // A cast to the type the value already has is no step of its own.
        if (std::optional<uint32_t> cast = soleConsumer(fold.absorbed.back());
            cast && nodes[*cast].op == ExprOp::CAST && !otherUses[*cast]) {
            const ValueType &v = types[*cast][0];
            if (v.dtype == t.dtype && v.shape == t.shape && !nodes[*cast].computeDType)
                fold.absorbed.push_back(*cast);
        }
        for (uint32_t j : fold.absorbed)
            if (folds.claimed.count(j))
                fold.absorbed.clear();
        if (fold.absorbed.empty())
            continue;
        folds.normalizationAffineOf[i] = std::move(fold);
    }
}

}  // namespace KavoImplementation::Planning
