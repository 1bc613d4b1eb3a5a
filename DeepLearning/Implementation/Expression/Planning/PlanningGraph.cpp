/*
 * Infers the types of a flattened graph, then derives from the outputs which nodes are needed and
 * how often each is read. The queries rely on operands standing before their readers: one backward
 * pass settles need, and dependence searches can stop early. The free functions recognise relu and
 * normalisation shapes from nodes and types alone.
 */
#include "DeepLearning/Implementation/Expression/Planning/PlanningGraph.h"

#include <algorithm>

namespace KavoImplementation::Planning {

PlanningGraph::PlanningGraph(const PhysicalOutputs &outputs, const InferenceInputs &inputs)
    : _outputs(outputs), _inputs(inputs), _types(inferTypes(*outputs.expression, inputs)) {
    const std::vector<PhysicalNode> &graph = nodes();
    _needed.assign(graph.size(), false);
    _uses.assign(graph.size(), 0);
    for (const auto &[name, ref] : _outputs.outputs)
        _needed[ref.node] = true;
    // Going backwards, a node's need is settled before its operands are visited. Counts are per
    // operand, so a needed x * x adds two uses of x.
    for (size_t i = graph.size(); i-- > 0;) {
        if (!_needed[i])
            continue;
        const PhysicalNode &node = graph[i];
        for (size_t k = 0; k < node.inputs.size(); ++k)
            if (!shapeOnlyOperand(node.op, k)) {
                _needed[node.inputs[k].node] = true;
                ++_uses[node.inputs[k].node];
            }
    }
    // Each output name adds a use, even when two names share a result; _outputRefs holds that
    // result once.
    for (const auto &[name, ref] : _outputs.outputs) {
        ++_uses[ref.node];
        _outputRefs.insert(ref);
    }
}

bool PlanningGraph::shapeOnlyOperand(ExprOp op, size_t k) { return opShapeOnlyOperand(op, k); }

bool PlanningGraph::dependsOn(uint32_t j, const std::set<uint32_t> &targets, bool followShapeOperands) const {
    if (targets.empty())
        return false;
    const uint32_t first = *targets.begin();
    std::vector<uint32_t> pending{j};
    std::set<uint32_t> seen;
    while (!pending.empty()) {
        const uint32_t k = pending.back();
        pending.pop_back();
        // With targets {5, 9}, node 3 is dropped unexplored: its operands come earlier still. The
        // seen set keeps shared operands from being walked again.
        if (k < first || !seen.insert(k).second)
            continue;
        if (targets.count(k))
            return true;
        const PhysicalNode &node = nodes()[k];
        for (size_t q = 0; q < node.inputs.size(); ++q)
            if (followShapeOperands || !shapeOnlyOperand(node.op, q))
                pending.push_back(node.inputs[q].node);
    }
    return false;
}

std::vector<std::vector<uint32_t>> PlanningGraph::readersOfResults(bool firstResultOnly) const {
    std::vector<std::vector<uint32_t>> readers(size());
    for (uint32_t j = 0; j < size(); ++j) {
        if (!_needed[j])
            continue;
        const PhysicalNode &node = nodes()[j];
        // A node reading the same result through two operands is listed twice; each list is in
        // ascending node order.
        for (size_t k = 0; k < node.inputs.size(); ++k)
            if (!shapeOnlyOperand(node.op, k) && (!firstResultOnly || node.inputs[k].output == 0))
                readers[node.inputs[k].node].push_back(j);
    }
    return readers;
}

bool isReluOf(const std::vector<PhysicalNode> &nodes, uint32_t i, uint32_t from, bool ownOutputType) {
    auto elementwise = [&](uint32_t index, ExprOp op) {
        const PhysicalNode &node = nodes[index];
        return node.op == op && !node.computeDType && (ownOutputType || !node.outputDType);
    };
    if (elementwise(i, ExprOp::RELU))
        return true;
    const PhysicalNode &node = nodes[i];
    if (!elementwise(i, ExprOp::MAX) || node.inputs.size() != 2 || node.inputs[0].node != from)
        return false;
    const PhysicalNode &zero = nodes[node.inputs[1].node];
    // The operation is tested first, so the value is looked up only on a constant. Negative zero
    // compares equal and is accepted.
    return zero.op == ExprOp::CONSTANT && !zero.outputDType && doubleFromJson(zero.attributes.at("value")) == 0.0;
}

uint64_t trailingCount(const std::vector<uint64_t> &shape, uint64_t axes) {
    uint64_t count = 1;
    // For [2, 3, 4], two axes give 12, and five are clamped to three and give 24. No axes, or a
    // zero-sized one, give 1.
    for (size_t d = shape.size() - std::min<size_t>(axes, shape.size()); d < shape.size(); ++d)
        count *= shape[d];
    return std::max<uint64_t>(count, 1);
}

// For example, [8, 16, 32, 32] with rank 2.
bool channelRows(const ValueType &t, uint64_t rank) { return t.shape.size() >= 3 && rank + 2 == t.shape.size(); }

bool perChannelOf(const ValueType &v, const ValueType &t) {
    if (v.dtype != t.dtype || v.shape.size() != t.shape.size())
        return false;
    // For t of [8, 16, 32, 32], v must be [1, 16, 1, 1]. t.shape[1] is read only at d == 1, so
    // rank 1 stays in bounds.
    for (size_t d = 0; d < v.shape.size(); ++d)
        if (v.shape[d] != (d == 1 ? t.shape[1] : 1))
            return false;
    return true;
}

}  // namespace KavoImplementation::Planning
