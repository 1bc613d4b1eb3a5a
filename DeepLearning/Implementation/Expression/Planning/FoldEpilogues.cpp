#include "DeepLearning/Implementation/Expression/Planning/Folds.h"

namespace KavoImplementation::Planning {

// Epilogues: the elementwise steps after a matmul or a convolution (bias, relu, residual, a cast
// to the type the value has) computed by the product's stage block by block as it writes them,
// instead of passes that read the product back.
void foldEpilogues(const PlanningGraph &graph, Folds &folds) {
    const std::vector<PhysicalNode> &nodes = graph.nodes();
    const std::vector<std::vector<ValueType>> &types = graph.types().types;
    const std::set<NodeRef> &outputRefs = graph.outputRefs();
    const std::vector<std::vector<uint32_t>> consumers = graph.readersOfResults(false);
    auto plainElementwise = [&](uint32_t i, ExprOp op) {
        const PhysicalNode &node = nodes[i];
        return node.op == op && !node.outputDType && !node.computeDType;
    };
    // The single consumer of node i, when nothing else (an output included) reads it.
    auto onlyConsumer = [&](uint32_t i) -> std::optional<uint32_t> {
        if (graph.uses(i) != 1 || outputRefs.count({i, 0}) || consumers[i].size() != 1)
            return std::nullopt;
        return consumers[i][0];
    };
    auto sameType = [&](uint32_t a, uint32_t b) {
        const ValueType &x = types[a][0], &y = types[b][0];
        return x.dtype == y.dtype && x.shape == y.shape;
    };
    // The operand of the binary node `node` other than `from`, when it reads nothing the stage
    // computes (nodes are in topological order: none before the product can).
    auto otherOperand = [&](uint32_t node, uint32_t from, uint32_t product,
                            const std::vector<uint32_t> &absorbed) -> std::optional<NodeRef> {
        const std::vector<NodeRef> &inputs = nodes[node].inputs;
        if (inputs.size() != 2 || (inputs[0].node == from) == (inputs[1].node == from))
            return std::nullopt;
        const NodeRef other = inputs[0].node == from ? inputs[1] : inputs[0];
        std::set<uint32_t> produced(absorbed.begin(), absorbed.end());
        produced.insert(product);
        if (graph.dependsOn(other.node, produced))
            return std::nullopt;
        return other;
    };
    auto plainReluOf = [&](uint32_t i, uint32_t from) { return isReluOf(nodes, i, from, false); };
    for (uint32_t i = 0; i < graph.size(); ++i) {
        const PhysicalNode &node = nodes[i];
        if (!graph.isNeeded(i) || (node.op != ExprOp::MATMUL && node.op != ExprOp::GEMM))
            continue;
        const ValueType &t = types[i][0];
        const bool laneType = t.dtype == DataType::FP32 || t.dtype == DataType::FP64;
        EpilogueFold fold;
        uint32_t current = i;
        std::optional<uint32_t> next = onlyConsumer(i);
        if (laneType && next && plainElementwise(*next, ExprOp::ADD) && sameType(*next, i)) {
            std::optional<NodeRef> bias = otherOperand(*next, i, i, fold.absorbed);
            if (bias && graph.type(*bias).dtype == t.dtype && graph.type(*bias).numElements() == t.shape.back() &&
                graph.type(*bias).shape.back() == t.shape.back()) {
                fold.bias = bias;
                fold.biasAdd = *next;
                current = *next;
                fold.absorbed.push_back(current);
            }
        }
        // The activation may read product + bias that is also kept (a training pass's
        // pre-activation), and otherwise only a product nothing else reads.
        std::optional<uint32_t> activation;
        if (fold.biasAdd) {
            for (uint32_t consumer : consumers[current])
                if (plainReluOf(consumer, current) && sameType(consumer, current))
                    activation = consumer;
            if (activation && (graph.uses(current) > 1 || outputRefs.count({current, 0})))
                fold.keepPreActivation = true;
        } else if ((next = onlyConsumer(current)) && plainReluOf(*next, current) && sameType(*next, current)) {
            activation = next;
        }
        if (activation) {
            fold.activation = 1;
            current = *activation;
            fold.absorbed.push_back(current);
        }
        if (laneType && (next = onlyConsumer(current)) && plainElementwise(*next, ExprOp::ADD) && sameType(*next, current)) {
            std::optional<NodeRef> residual = otherOperand(*next, current, i, fold.absorbed);
            if (residual && graph.type(*residual).dtype == t.dtype && graph.type(*residual).shape == t.shape) {
                fold.residual = residual;
                current = *next;
                fold.absorbed.push_back(current);
            }
        }
        // A cast to the type the value already has is no step of its own.
        if (current != i && (next = onlyConsumer(current)) && plainElementwise(*next, ExprOp::CAST) && sameType(*next, current)) {
            current = *next;
            fold.absorbed.push_back(current);
        }
        if (current == i)
            continue;
        fold.last = current;
        folds.epilogueOf[i] = std::move(fold);
    }
    // A convolution gradient writes straight into the same-type steps after it (the sum to
    // the shape it already has, a cast to its own type) instead of a pass copying it there.
    for (uint32_t i = 0; i < graph.size(); ++i) {
        const PhysicalNode &node = nodes[i];
        if (!graph.isNeeded(i) || (node.op != ExprOp::CONV_BACKWARD_DATA && node.op != ExprOp::CONV_BACKWARD_FILTER))
            continue;
        EpilogueFold fold;
        uint32_t current = i;
        for (std::optional<uint32_t> next; (next = onlyConsumer(current)) && sameType(*next, current) &&
                                           (plainElementwise(*next, ExprOp::SUM_TO_LIKE) || plainElementwise(*next, ExprOp::CAST));) {
            current = *next;
            fold.absorbed.push_back(current);
        }
        if (current == i)
            continue;
        fold.last = current;
        folds.epilogueOf[i] = std::move(fold);
    }
    // An output type on a node whose operands and result have the conv's type converts nothing
    // (a layer's output typed with its own data type).
    auto typedElementwise = [&](uint32_t i, ExprOp op) {
        const PhysicalNode &node = nodes[i];
        return node.op == op && !node.computeDType;
    };
    auto reluOf = [&](uint32_t i, uint32_t from) { return isReluOf(nodes, i, from, true); };
    auto stepKind = [&](uint32_t i) -> std::optional<EpilogueStepKind> {
        static const std::pair<ExprOp, EpilogueStepKind> kinds[] = {{ExprOp::ADD, EpilogueStepKind::ADD},
                                                                    {ExprOp::SUB, EpilogueStepKind::SUBTRACT},
                                                                    {ExprOp::MUL, EpilogueStepKind::MULTIPLY},
                                                                    {ExprOp::DIV, EpilogueStepKind::DIVIDE}};
        for (const auto &[op, kind] : kinds)
            if (typedElementwise(i, op))
                return kind;
        return std::nullopt;
    };
    // A forward convolution takes over the same-type steps after it: per-channel arithmetic (a
    // bias, inference batch normalisation), relus and a residual add, also through a reshape that
    // keeps the batch and channel axes (a 1-d convolution runs as a 2-d one of height 1): the
    // reshape only renames the buffer the stage writes. A step another convolution took (the add
    // of two convolutions' chains) ends the chain: that add is the other stage's residual.
    std::set<uint32_t> taken(folds.claimed.begin(), folds.claimed.end());
    for (const auto &[product, fold] : folds.epilogueOf)
        taken.insert(fold.absorbed.begin(), fold.absorbed.end());
    for (uint32_t i = 0; i < graph.size(); ++i) {
        const PhysicalNode &node = nodes[i];
        if (!graph.isNeeded(i) || (node.op != ExprOp::CONV2D && node.op != ExprOp::CONV3D) || node.computeDType)
            continue;
        const ValueType &t = types[i][0];
        if ((t.dtype != DataType::FP32 && t.dtype != DataType::FP64) || t.shape.size() < 3)
            continue;
        // Its own type only when it is the type of its operands.
        bool ownType = !node.outputDType;
        if (!ownType) {
            ownType = *node.outputDType == t.dtype;
            for (const NodeRef &input : node.inputs)
                ownType = ownType && graph.type(input).dtype == t.dtype;
        }
        if (!ownType)
            continue;
        EpilogueFold fold;
        uint32_t current = i;
        std::optional<uint32_t> next = onlyConsumer(i);
        if (next && opKeepsFlatOrder(nodes[*next].op) && !nodes[*next].outputDType &&
            !nodes[*next].computeDType) {
            const ValueType &r = types[*next][0];
            if (r.dtype == t.dtype && r.shape.size() >= 3 && r.shape[0] == t.shape[0] && r.shape[1] == t.shape[1]) {
                current = *next;
                fold.absorbed.push_back(current);
            }
        }
        const std::vector<uint64_t> &shape = types[current][0].shape;
        auto perChannel = [&](const NodeRef &operand) {
            const ValueType &o = graph.type(operand);
            if (o.dtype != t.dtype || o.shape.size() != shape.size() || o.shape[1] != shape[1])
                return false;
            for (size_t d = 0; d < o.shape.size(); ++d)
                if (d != 1 && o.shape[d] != 1)
                    return false;
            return true;
        };
        while (true) {
            next = onlyConsumer(current);
            if (!next) {
                // A relu of a value also read elsewhere (a training pass's kept operand): the
                // stage stores that value as well.
                std::optional<uint32_t> activation;
                for (uint32_t consumer : consumers[current])
                    if (reluOf(consumer, current) && sameType(consumer, current))
                        activation = consumer;
                if (!activation || fold.steps.empty() || fold.keepPreActivation)
                    break;
                fold.keepPreActivation = true;
                fold.biasAdd = current;
                fold.preActivationSteps = fold.steps.size();
                next = activation;
            }
            if (!sameType(*next, current) || taken.count(*next))
                break;
            if (reluOf(*next, current)) {
                fold.steps.push_back({EpilogueStepKind::RELU, std::nullopt, true});
            } else if (typedElementwise(*next, ExprOp::CAST)) {
                // A cast to the type the value has is no step.
            } else if (std::optional<EpilogueStepKind> kind = stepKind(*next)) {
                std::optional<NodeRef> other = otherOperand(*next, current, i, fold.absorbed);
                if (!other)
                    break;
                const bool valueFirst = nodes[*next].inputs[0].node == current;
                if (perChannel(*other))
                    fold.steps.push_back({*kind, other, valueFirst});
                else if (*kind == EpilogueStepKind::ADD && graph.type(*other).dtype == t.dtype && graph.type(*other).shape == shape)
                    fold.steps.push_back({EpilogueStepKind::ADD_RESIDUAL, other, valueFirst});
                else
                    break;
            } else {
                break;
            }
            current = *next;
            fold.absorbed.push_back(current);
        }
        if (fold.steps.empty())
            continue;
        fold.last = current;
        taken.insert(fold.absorbed.begin(), fold.absorbed.end());
        folds.epilogueOf[i] = std::move(fold);
    }
}

}  // namespace KavoImplementation::Planning
