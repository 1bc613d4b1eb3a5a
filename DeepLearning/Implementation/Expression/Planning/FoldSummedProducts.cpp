#include "DeepLearning/Implementation/Expression/Planning/Folds.h"

namespace KavoImplementation::Planning {

// A sum over leading axes of a * b, a and b fp32 of one shape and the product read by nothing
// else (a gradient's column sums, such as gamma's dy * normalized): the reduction multiplies as it
// reads, instead of a pass writing the product for it to read back.
void foldSummedProducts(const PlanningGraph &graph, Folds &folds) {
    const std::vector<PhysicalNode> &nodes = graph.nodes();
    const std::vector<std::vector<ValueType>> &types = graph.types().types;
    const std::set<NodeRef> &outputRefs = graph.outputRefs();
    for (uint32_t i = 0; i < graph.size(); ++i) {
        const PhysicalNode &node = nodes[i];
        if (!graph.isNeeded(i) || (node.op != ExprOp::SUM_TO_LIKE && node.op != ExprOp::REDUCE_SUM) || node.inputs[0].output != 0)
            continue;
        const uint32_t m = node.inputs[0].node;
        const PhysicalNode &product = nodes[m];
        const ValueType &t = types[m][0];
        if (product.op != ExprOp::MUL || product.inputs.size() != 2 || product.outputDType || product.computeDType ||
            graph.uses(m) != 1 || outputRefs.count({m, 0}) || folds.claimed.count(m) || t.dtype != DataType::FP32)
            continue;
        // A same-shape SUM_TO_LIKE is only a type conversion, planned elementwise.
        if (node.op == ExprOp::SUM_TO_LIKE && graph.type(node.inputs[1]).shape == t.shape)
            continue;
        const ValueType &a = graph.type(product.inputs[0]), &b = graph.type(product.inputs[1]);
        if (a.dtype != DataType::FP32 || b.dtype != DataType::FP32 || a.shape != t.shape || b.shape != t.shape)
            continue;
        folds.claimed.insert(m);
        folds.summedProductOf[i] = {product.inputs[0], product.inputs[1]};
    }
}

}  // namespace KavoImplementation::Planning
