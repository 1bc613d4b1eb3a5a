// Lowering of lookups and gathers, the strided-view gradient, rotary embeddings and attention.

#include "DeepLearning/Implementation/Expression/Planning/Lowering.h"

#include "DeepLearning/Implementation/Expression/Operations/Lowerings.h"
#include "DeepLearning/Implementation/Expression/Planning/PlanningSupport.h"
#include "DeepLearning/Implementation/Kernels/KernelSupport.h"

namespace KavoImplementation::Planning {

namespace {

// A strided view of `shape` must stay inside a source of `source` elements.
void checkStridedReach(const std::vector<uint64_t> &source, const std::vector<uint64_t> &shape, const std::vector<uint64_t> &strides,
                       uint64_t offset) {
    // The last element reached is the offset plus (extent - 1) * stride summed over the
    // dimensions. Shape {3, 4} with strides {4, 1} and offset 2 reaches 2 + 2*4 + 3*1 = 13, so the
    // source needs at least 14 elements.
    bool overflowed = false;
    uint64_t last = offset;
    for (size_t d = 0; d < shape.size(); ++d)
        last = addChecked(last, multiplyChecked(shape[d] - 1, strides[d], overflowed), overflowed);
    uint64_t available = product(source);
    // last is a zero-based index, so being equal to the element count is already out of range. The
    // overflow flag is tested as well because a wrapped last could look small enough to pass.
    if (overflowed || last >= available)
        refuse("strided_view: the view reaches element " + (overflowed ? std::string("past 2^64") : std::to_string(last)) +
               " of a source holding " + std::to_string(available) + " elements.");
}

}  // namespace

// Serves both directions with one stage type. Forward reads indices and then the table; backward
// reads the upstream gradient and then the indices, and the gradient travels in the table field.
void Lowering::lowerEmbedding(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    const ValueType &t = _types.types[i][0];
    auto operand = [&](size_t k) { return _state.dense(node.inputs[k]); };
    std::shared_ptr<PlanStage> stage;
    NodeRef self{i, 0};
    EmbeddingParameters p;
    p.backward = node.op == ExprOp::EMBEDDING_BACKWARD;
    if (p.backward) {
        p.table = operand(0);    // upstream gradient
        p.indices = operand(1);
        // In the backward case the result has the table's shape, so vocabulary and width come from
        // the node's type. The operand in p.table is the gradient there and says nothing about the
        // number of rows.
        p.vocabulary = t.shape[0];
        p.width = t.shape[1];
    } else {
        p.indices = operand(0);
        p.table = operand(1);
        p.vocabulary = p.table.shape[0];
        p.width = p.table.shape[1];
    }
    // The attribute is optional; without it paddingIndex keeps the default of the parameter
    // struct.
    if (node.attributes.contains("padding_index"))
        p.paddingIndex = node.attributes.at("padding_index").get<uint64_t>();
    uint32_t out = _state.bufferFor(self);
    p.out = DenseOperand{out, _state.plan->buffers[out].dtype, t.shape};
    // Counted before p is moved away. Backward counts one operation per gradient element, so a {2,
    // 8, 16} gradient gives 256; forward is a pure lookup and counts none.
    uint64_t flops = p.backward ? product(p.table.shape) : 0;
    stage = makeEmbeddingStage(std::move(p));
    stage->flops = flops;
    finishStage(i, stage, out);
}

// Gather and scatter share this path. The indexed tensor is the values operand for a gather but
// the result for a scatter, and the axis has to be resolved against that one.
void Lowering::lowerAxisGather(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    const ValueType &t = _types.types[i][0];
    const std::string what = opName(node.op);
    auto operand = [&](size_t k) { return _state.dense(node.inputs[k]); };
    std::shared_ptr<PlanStage> stage;
    NodeRef self{i, 0};
    AxisGatherParameters p;
    p.scatter = node.op == ExprOp::SCATTER_ALONG_AXIS;
    p.values = operand(0);
    p.indices = operand(1);
    // For a gather this refers into p, so it must not be used after p is moved into the stage.
    const std::vector<uint64_t> &dataShape = p.scatter ? t.shape : p.values.shape;
    if (p.indices.dtype != DataType::UINT32 && p.indices.dtype != DataType::UINT64)
        refuse(what + ": indices must be UINT32 or UINT64.");
    p.axis = normalizeAxis(node.attributes.at("axis").get<int64_t>(), dataShape.size(), what);
    uint32_t out = _state.bufferFor(self);
    p.out = DenseOperand{out, _state.plan->buffers[out].dtype, t.shape};
    uint64_t flops = p.scatter ? product(p.values.shape) : 0;
    stage = makeAxisGatherStage(std::move(p));
    stage->flops = flops;
    finishStage(i, stage, out);
}

// The gradient has the shape of the view and the result has the shape of the viewed source.
void Lowering::lowerStridedViewBackward(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    const ValueType &t = _types.types[i][0];
    auto operand = [&](size_t k) { return _state.dense(node.inputs[k]); };
    std::shared_ptr<PlanStage> stage;
    NodeRef self{i, 0};
    StridedViewBackwardParameters p;
    p.gradient = operand(0);
    p.strides = node.attributes.at("strides").get<std::vector<uint64_t>>();
    p.elementOffset = node.attributes.at("element_offset").get<uint64_t>();
    // Must come before the reach check, which indexes strides by the gradient's dimensions and
    // would read past the end of a shorter list.
    if (p.strides.size() != p.gradient.shape.size())
        refuse("strided_view gradient: the gradient " + shapeToString(p.gradient.shape) + " does not match the view's " +
               std::to_string(p.strides.size()) + " strides.");
    // The gradient is written back through the same strides and offset, so its last target element
    // must lie inside the result.
    checkStridedReach(t.shape, p.gradient.shape, p.strides, p.elementOffset);
    uint32_t out = _state.bufferFor(self);
    p.out = DenseOperand{out, _state.plan->buffers[out].dtype, t.shape};
    uint64_t flops = product(p.gradient.shape);
    stage = makeStridedViewBackwardStage(std::move(p));
    stage->flops = flops;
    finishStage(i, stage, out);
}

void Lowering::lowerRotary(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    const ValueType &t = _types.types[i][0];
    const std::string what = opName(node.op);
    auto operand = [&](size_t k) { return _state.dense(node.inputs[k]); };
    std::shared_ptr<PlanStage> stage;
    NodeRef self{i, 0};
    RotaryParameters p;
    p.attributes = node.attributes;
    p.input = operand(0);
    RotaryGeometry g = rotaryGeometry(node.attributes, p.input.shape, what);
    p.headDim = g.headDim;
    p.rotaryDim = g.rotaryDim;
    p.sequenceLength = g.sequenceLength;
    p.rowsPerPosition = g.rowsPerPosition;
    // One FP64 among the result, the node's compute type and the input is enough to switch the
    // computation to double.
    p.computeInDouble = t.dtype == DataType::FP64 || node.computeDType == DataType::FP64 || p.input.dtype == DataType::FP64;
    uint32_t out = _state.bufferFor(self);
    p.out = DenseOperand{out, _state.plan->buffers[out].dtype, t.shape};
    // Per rotated element: two products and a sum.
    uint64_t flops = saturatingProduct({3, t.numElements() / std::max<uint64_t>(1, g.headDim), g.rotaryDim});
    stage = makeRotaryStage(std::move(p));
    stage->flops = flops;
    finishStage(i, stage, out);
}

void Lowering::lowerAttention(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    const std::string what = opName(node.op);
    auto operand = [&](size_t k) { return _state.dense(node.inputs[k]); };
    std::shared_ptr<PlanStage> stage;
    AttentionParameters p;
    p.backward = node.op == ExprOp::ATTENTION_BACKWARD;
    p.attributes = node.attributes;
    // Forward operands start with the three main inputs at 0 to 2, with optional ones from 3.
    // Backward puts the gradient at 0, which moves the three to 1 to 3, and its optional ones
    // start at 5.
    const size_t qIndex = p.backward ? 1 : 0, first = p.backward ? 5 : 3;
    for (size_t k = 0; k < node.inputs.size(); ++k)
        p.operands.push_back(operand(k));
    // Geometry sees the three main shapes and then the optional ones, in the same layout for both
    // directions. Backward operands 0 and 4 are left out.
    std::vector<std::vector<uint64_t>> shapes{p.operands[qIndex].shape, p.operands[qIndex + 1].shape,
                                              p.operands[qIndex + 2].shape};
    for (size_t k = first; k < p.operands.size(); ++k)
        shapes.push_back(p.operands[k].shape);
    p.geometry = attentionGeometry(node.attributes, shapes, what);
    // A reference into p, so the operation count below has to be finished before p is moved.
    const AttentionGeometry &g = p.geometry;
    p.computeInDouble = node.computeDType == DataType::FP64;
    // Covers the three main inputs and, in the backward case, the gradient before them. Optional
    // operands do not influence the precision.
    for (size_t k = 0; k < qIndex + 3; ++k)
        p.computeInDouble = p.computeInDouble || p.operands[k].dtype == DataType::FP64;
    // With batch 2, 4 heads and both lengths 8 there are 512 scores. If headDim and valueDim are
    // 16, forward counts 2 * 512 * 32 = 32768 and backward 2 * 512 * 80 = 81920.
    const uint64_t scores = saturatingProduct({g.batch, g.qHeads, g.qLength, g.kvLength});
    // Forward: the two products; backward: the recomputed scores and the four gradient products.
    uint64_t flops = p.backward ? saturatingProduct({2, scores, 3 * g.headDim + 2 * g.valueDim})
                                : saturatingProduct({2, scores, g.headDim + g.valueDim});
    const uint32_t results = nodeNumOutputs(node);
    std::vector<uint32_t> buffers;
    for (uint32_t k = 0; k < results; ++k) {
        uint32_t buffer = _state.bufferFor({i, k});
        buffers.push_back(buffer);
        p.outs.push_back(DenseOperand{buffer, _state.plan->buffers[buffer].dtype, type({i, k}).shape});
    }
    stage = makeAttentionStage(std::move(p));
    stage->flops = flops;
    // finishStage records output 0; further outputs are marked by hand with the same stage index.
    int index = finishStage(i, stage, buffers[0]);
    for (uint32_t k = 1; k < results; ++k)
        _state.markResult({i, k}, buffers[k], index);
}

// The lowerings the operation table names (Operations/Lowerings.h).
void lowerEmbedding(Lowering &lowering, uint32_t i) { lowering.lowerEmbedding(i); }
void lowerAxisGather(Lowering &lowering, uint32_t i) { lowering.lowerAxisGather(i); }
void lowerStridedViewBackward(Lowering &lowering, uint32_t i) { lowering.lowerStridedViewBackward(i); }
void lowerRotary(Lowering &lowering, uint32_t i) { lowering.lowerRotary(i); }
void lowerAttention(Lowering &lowering, uint32_t i) { lowering.lowerAttention(i); }

}  // namespace KavoImplementation::Planning
