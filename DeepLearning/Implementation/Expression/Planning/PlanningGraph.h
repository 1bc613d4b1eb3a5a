#pragma once

// The graph a plan is made from: the flattened nodes with the types inferred for one set of
// inputs, which nodes the outputs need, how often each is read, and the structural queries the
// folds and the lowering ask of it (consumers, dependence). Read-only once built.

#include <cstdint>
#include <set>
#include <vector>

#include "DeepLearning/Implementation/Expression/Outputs.h"
#include "DeepLearning/Implementation/Expression/ShapeInference.h"

namespace KavoImplementation::Planning {

class PlanningGraph {
   public:
    // Infers every node's types (std::runtime_error as inferTypes) and marks the nodes the
    // outputs need. `outputs` must hold a graph, not conditional outputs.
    PlanningGraph(const PhysicalOutputs &outputs, const InferenceInputs &inputs);

    const PhysicalOutputs &outputs() const { return _outputs; }
    const InferenceInputs &inputs() const { return _inputs; }
    const std::vector<PhysicalNode> &nodes() const { return _outputs.expression->nodes; }
    const PhysicalNode &node(uint32_t i) const { return nodes()[i]; }
    uint32_t size() const { return static_cast<uint32_t>(nodes().size()); }
    const InferredGraph &types() const { return _types; }
    const ValueType &type(const NodeRef &ref) const { return _types.of(ref); }

    // Whether an output reads node i, directly or through other nodes (shape-only operands aside).
    bool isNeeded(uint32_t i) const { return _needed[i]; }
    // How many operands of needed nodes, and outputs, read node i's results.
    uint32_t uses(uint32_t i) const { return _uses[i]; }
    // The nodes and results the outputs name.
    const std::set<NodeRef> &outputRefs() const { return _outputRefs; }

    // Whether node j's value is computed from a node of `targets` (j itself counts); nodes before
    // the earliest target cannot be. Without followShapeOperands, operands that only give a shape
    // are not followed.
    bool dependsOn(uint32_t j, const std::set<uint32_t> &targets, bool followShapeOperands = true) const;
    // For each node, the needed nodes that read its results (its first result only, with
    // firstResultOnly), shape-only operands aside.
    std::vector<std::vector<uint32_t>> readersOfResults(bool firstResultOnly) const;

    // Operand k of `op` gives only a shape (or an element count): its value is never read (the
    // operation table's trait).
    static bool shapeOnlyOperand(ExprOp op, size_t k);

   private:
    PhysicalOutputs _outputs;
    InferenceInputs _inputs;
    InferredGraph _types;
    std::vector<bool> _needed;
    std::vector<uint32_t> _uses;
    std::set<NodeRef> _outputRefs;
};

// Node i of `nodes` is relu(from), or max(from, 0) as a layer's relu activation writes it (both
// pass a NaN on), computed in its input's type; with `ownOutputType`, the node may carry an output
// type of its own.
bool isReluOf(const std::vector<PhysicalNode> &nodes, uint32_t i, uint32_t from, bool ownOutputType);

// Elements of the trailing `axes` axes of a shape (one row of a normalisation).
uint64_t trailingCount(const std::vector<uint64_t> &shape, uint64_t axes);
// Rows of [N, C, cells...] normalized over the cells, with rank the normalized rank: a scale
// of shape [1, C, 1, ...] is constant along each row.
bool channelRows(const ValueType &t, uint64_t rank);
// v holds one value per channel (axis 1) of values of type t, in t's type.
bool perChannelOf(const ValueType &v, const ValueType &t);

}  // namespace KavoImplementation::Planning
