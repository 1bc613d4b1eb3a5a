#include "DeepLearning/Implementation/Expression/Planning/Folds.h"

namespace KavoImplementation::Planning {

// Batch normalisation's affine step and its gradients, taken into the batch-norm stages. In the
// forward stage: normalized * scale (+ shift), scale and shift one value per channel, when nothing
// else reads the normalized value. In the gradient stage: the upstream gradient's product with the
// scale, and the per-channel sums over the examples that make the scale's and the shift's
// gradients, read as the stage reads the gradient, instead of passes that write the products for
// the stage and the reductions to read back.
void foldBatchNorms(const PlanningGraph &graph, Folds &folds) {
    const std::vector<PhysicalNode> &nodes = graph.nodes();
    const std::vector<std::vector<ValueType>> &types = graph.types().types;
    const std::set<NodeRef> &outputRefs = graph.outputRefs();
    const std::vector<std::vector<uint32_t>> consumers = graph.readersOfResults(true);  // of each node's first result
    auto soleConsumer = [&](uint32_t j) -> std::optional<uint32_t> {
        if (outputRefs.count({j, 0}) || consumers[j].size() != 1)
            return std::nullopt;
        return consumers[j][0];
    };
    auto ofType = [&](uint32_t j, const ValueType &t, bool allowOutputType = false) {
        const PhysicalNode &node = nodes[j];
        const ValueType &v = types[j][0];
        return v.dtype == t.dtype && v.shape == t.shape && !node.computeDType &&
               (!node.outputDType || (allowOutputType && *node.outputDType == t.dtype));
    };
    // One value per channel of [N, C, ...] values of type t.
    auto channelShaped = [&](const NodeRef &ref, const ValueType &t) {
        const ValueType &v = graph.type(ref);
        if (v.dtype != t.dtype || v.shape.size() != t.shape.size())
            return false;
        for (size_t d = 0; d < v.shape.size(); ++d)
            if (v.shape[d] != (d == 1 ? t.shape[1] : 1))
                return false;
        return true;
    };
    // ... computed without node `from`.
    auto perChannel = [&](const NodeRef &ref, const ValueType &t, uint32_t from) {
        return channelShaped(ref, t) && !graph.dependsOn(ref.node, {from});
    };
    // Binary node j of a value of type t and a per-channel operand: that operand.
    auto channelOperand = [&](uint32_t j, const NodeRef &value, const ValueType &t, uint32_t from) -> std::optional<NodeRef> {
        const std::vector<NodeRef> &inputs = nodes[j].inputs;
        if (inputs.size() != 2 || (inputs[0] == value) == (inputs[1] == value))
            return std::nullopt;
        const NodeRef other = inputs[0] == value ? inputs[1] : inputs[0];
        if (!perChannel(other, t, from))
            return std::nullopt;
        return other;
    };
    // A same-type sum_to_like or cast passes its operand on unchanged.
    auto identity = [&](uint32_t j) {
        const PhysicalNode &node = nodes[j];
        if ((node.op != ExprOp::SUM_TO_LIKE && node.op != ExprOp::CAST) || node.inputs[0].output != 0)
            return false;
        return ofType(j, graph.type(node.inputs[0]), node.op == ExprOp::CAST);
    };
    auto root = [&](NodeRef ref) {
        while (ref.output == 0 && identity(ref.node))
            ref = nodes[ref.node].inputs[0];
        return ref;
    };
    auto sameTypeAsNormalized = [&](uint32_t j, const ValueType &t) {
        const ValueType &v = types[j][0];
        return v.dtype == t.dtype && v.shape == t.shape;
    };
    auto claim = [&](const std::vector<uint32_t> &nodes) {
        for (uint32_t j : nodes)
            if (folds.claimed.count(j))
                return false;
        return true;
    };
    for (uint32_t i = 0; i < graph.size(); ++i) {
        const PhysicalNode &node = nodes[i];
        if (!graph.isNeeded(i) || (node.op != ExprOp::BATCH_NORM && node.op != ExprOp::BATCH_NORM_BACKWARD))
            continue;
        const ValueType &t = types[i][0];
        if (t.shape.size() < 2 || (t.dtype != DataType::FP32 && t.dtype != DataType::FP64))
            continue;
        if (node.op == ExprOp::BATCH_NORM) {
            std::optional<uint32_t> mul = soleConsumer(i);
            if (!mul || nodes[*mul].op != ExprOp::MUL || !ofType(*mul, t))
                continue;
            std::optional<NodeRef> scale = channelOperand(*mul, {i, 0}, t, i);
            if (!scale)
                continue;
            BatchNormAffineFold fold{*scale, std::nullopt, {*mul}};
            if (std::optional<uint32_t> add = soleConsumer(*mul); add && nodes[*add].op == ExprOp::ADD && ofType(*add, t, true))
                if (std::optional<NodeRef> shift = channelOperand(*add, {*mul, 0}, t, i)) {
                    fold.shift = shift;
                    fold.absorbed.push_back(*add);
                }
            if (claim(fold.absorbed))
                folds.batchNormAffineOf[i] = std::move(fold);
            continue;
        }
        // The upstream gradient, through same-type steps read by nothing else, and its scale.
        std::vector<uint32_t> absorbed;
        NodeRef g = node.inputs[0];
        while (g.output == 0 && identity(g.node) && soleConsumer(g.node)) {
            absorbed.push_back(g.node);
            g = nodes[g.node].inputs[0];
        }
        BatchNormGradientFold fold{g, std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt};
        if (g.output == 0 && nodes[g.node].op == ExprOp::MUL && ofType(g.node, t) && soleConsumer(g.node))
            for (size_t k = 0; k < 2; ++k) {
                const NodeRef a = nodes[g.node].inputs[k], b = nodes[g.node].inputs[1 - k];
                if (graph.type(a).dtype == t.dtype && graph.type(a).shape == t.shape && perChannel(b, t, i)) {
                    absorbed.push_back(g.node);
                    fold.gradient = a;
                    fold.scale = b;
                    break;
                }
            }
        const NodeRef gradientRoot = root(fold.gradient);
        fold.gradient = gradientRoot;
        // dx written straight into the same-type steps after it.
        for (uint32_t current = i; std::optional<uint32_t> next = soleConsumer(current);) {
            if (!identity(*next))
                break;
            fold.outputChain.push_back(*next);
            current = *next;
        }
        // Later per-channel sums of the gradient (the shift's) and of gradient * normalized (the scale's).
        for (uint32_t j = i + 1; j < graph.size(); ++j) {
            const PhysicalNode &sum = nodes[j];
            if (!graph.isNeeded(j) || sum.op != ExprOp::SUM_TO_LIKE || sum.computeDType || sum.outputDType || folds.claimed.count(j) ||
                !channelShaped({j, 0}, t) || sum.inputs[0].output != 0)
                continue;
            const uint32_t m = sum.inputs[0].node;
            if (!fold.shiftGradient && root(sum.inputs[0]) == gradientRoot) {
                fold.shiftGradient = j;
                absorbed.push_back(j);
                continue;
            }
            const PhysicalNode &product = nodes[m];
            if (fold.scaleGradient || product.op != ExprOp::MUL || !ofType(m, t) || soleConsumer(m) != j || folds.claimed.count(m))
                continue;
            for (size_t k = 0; k < 2; ++k)
                if (product.inputs[k] == node.inputs[1] && root(product.inputs[1 - k]) == gradientRoot) {
                    fold.scaleGradient = j;
                    absorbed.push_back(j);
                    absorbed.push_back(m);
                    break;
                }
        }
        if (!fold.scale && !fold.scaleGradient && !fold.shiftGradient && fold.outputChain.empty())
            continue;
        // Same-type steps of the gradient that only absorbed nodes read are no pass of their own.
        std::set<uint32_t> gone(absorbed.begin(), absorbed.end());
        for (uint32_t j = graph.size(); j-- > 0;) {
            if (!graph.isNeeded(j) || gone.count(j) || outputRefs.count({j, 0}) || !identity(j) || consumers[j].empty() ||
                root({j, 0}) != gradientRoot)
                continue;
            bool unread = true;
            for (uint32_t consumer : consumers[j])
                unread &= gone.count(consumer) > 0 && consumer != i;
            if (unread && graph.uses(j) == consumers[j].size()) {
                absorbed.push_back(j);
                gone.insert(j);
            }
        }
        // Statistics computed again for this gradient alone (as a backward pass does): the
        // stage recomputes the normalized value from the input as it reads it, and the
        // statistics stage writes no normalized value.
        std::optional<uint32_t> statisticsOnly;
        const NodeRef normalized = node.inputs[1];
        if (normalized.output == 0 && nodes[normalized.node].op == ExprOp::BATCH_NORM && !outputRefs.count(normalized) &&
            node.inputs[2] == NodeRef{normalized.node, 1} && node.inputs[3] == nodes[normalized.node].inputs[1] &&
            !folds.batchNormAffineOf.count(normalized.node) && !folds.claimed.count(normalized.node)) {
            const NodeRef x = nodes[normalized.node].inputs[0];
            bool onlyHere = graph.type(x).dtype == t.dtype && graph.type(x).shape == t.shape && sameTypeAsNormalized(normalized.node, t);
            for (uint32_t consumer : consumers[normalized.node])
                onlyHere = onlyHere && (consumer == i || gone.count(consumer) > 0);
            if (onlyHere) {
                fold.input = x;
                fold.mean = NodeRef{normalized.node, 2};
                statisticsOnly = normalized.node;
            }
        }
        std::vector<uint32_t> all = absorbed;
        all.insert(all.end(), fold.outputChain.begin(), fold.outputChain.end());
        if (!claim(all))
            continue;
        folds.claimed.insert(all.begin(), all.end());
        if (statisticsOnly)
            folds.batchNormStatisticsOnly.insert(*statisticsOnly);
        folds.batchNormGradientOf[i] = std::move(fold);
    }
}

}  // namespace KavoImplementation::Planning
