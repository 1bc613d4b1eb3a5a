// Lowering of reductions (summed products included), softmax, scans and the scans' gradients.

#include "DeepLearning/Implementation/Expression/Planning/Lowering.h"

#include <map>
#include <string>

#include "DeepLearning/Implementation/Expression/Operations/Lowerings.h"
#include "DeepLearning/Implementation/Expression/Planning/PlanningSupport.h"
#include "DeepLearning/Implementation/Kernels/KernelSupport.h"

namespace KavoImplementation::Planning {

// Builds the library stages for reductions, softmax, scans and the gradients of scans. Each
// lowering follows the same path: read the operands as dense buffers, fill a parameter struct, ask
// the state for the output buffer, make the stage, set its flop estimate and hand it to
// finishStage, which publishes the result to later nodes. The parameters are moved into the stage,
// so whatever is still needed from them is computed beforehand. A scan with two outputs has to
// publish the second one itself.
void Lowering::lowerReduction(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    const ValueType &t = _types.types[i][0];
    const std::string what = opName(node.op);
    auto operand = [&](size_t k) { return _state.dense(node.inputs[k]); };
    std::shared_ptr<PlanStage> stage;
    NodeRef self{i, 0};
    ReductionParameters p;
    // Summing to another value's shape runs as a plain sum with a computed axis mask. The code
    // below therefore tests p.op for the kind of reduction and node.op for where the mask comes
    // from.
    p.op = node.op == ExprOp::SUM_TO_LIKE ? ExprOp::REDUCE_SUM : node.op;
    // For a folded sum of a product the stage reads both factors directly, so the product never
    // needs a buffer of its own.
    if (auto fold = _folds.summedProductOf.find(i); fold != _folds.summedProductOf.end()) {
        p.input = _state.dense(fold->second.first);
        p.factor = _state.dense(fold->second.second);
    } else {
        p.input = operand(0);
    }
    const std::vector<uint64_t> &shape = p.input.shape;
    if (node.op == ExprOp::SUM_TO_LIKE) {
        const std::vector<uint64_t> &like = type(node.inputs[1]).shape;
        p.reduced.assign(shape.size(), false);
        // Shapes are aligned at their last dimension, so the target may not have more dimensions
        // than the input. Reducing [8, 3, 5] to [3, 1] gives a shift of 1 and the mask true,
        // false, true: the extra leading 8 and the 5 are summed, the 3 is kept.
        const size_t shift = shape.size() - like.size();
        for (size_t d = 0; d < shape.size(); ++d)
            p.reduced[d] = d < shift || (like[d - shift] == 1 && shape[d] != 1);
    } else {
        p.reduced = reducedAxisMask(shape.size(), node.attributes.at("axes").get<std::vector<uint64_t>>(), what);
    }
    uint32_t out = _state.bufferFor(self);
    p.out = DenseOperand{out, _state.plan->buffers[out].dtype, t.shape};
    // Taken before the move below, because shape refers into the parameters.
    uint64_t inputCount = product(shape), outCount = t.numElements();
    // Twelve inputs reduced to three outputs count 12 for a sum and 24 for a summed product. A
    // mean adds one per output (15), the 1-norm counts two per input (24), and the 2-norm adds one
    // per output to that (27).
    uint64_t flops = p.factor ? saturatingProduct({2, inputCount}) : inputCount;
    if (p.op == ExprOp::REDUCE_MEAN)
        flops = saturatingSum(flops, outCount);
    if (p.op == ExprOp::REDUCE_NORM1)
        flops = saturatingProduct({2, inputCount});
    if (p.op == ExprOp::REDUCE_NORM2)
        flops = saturatingSum(saturatingProduct({2, inputCount}), outCount);
    stage = makeReductionStage(std::move(p));
    stage->flops = flops;
    finishStage(i, stage, out);
}

// Handles softmax, log-softmax and the gradients of both, which differ in their operands, the
// algorithm chosen and the cost per element.
void Lowering::lowerSoftmax(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    const ValueType &t = _types.types[i][0];
    auto operand = [&](size_t k) { return _state.dense(node.inputs[k]); };
    std::shared_ptr<PlanStage> stage;
    NodeRef self{i, 0};
    SoftmaxParameters p;
    p.op = node.op;
    p.input = operand(0);
    // Only the gradients take a second operand.
    if (node.op == ExprOp::SOFTMAX_BACKWARD || node.op == ExprOp::LOG_SOFTMAX_BACKWARD)
        p.y = operand(1);
    // The algorithm attribute is read for the plain softmax alone; the other ops count as accurate
    // without looking it up.
    p.accurate = node.op != ExprOp::SOFTMAX || node.attributes.at("algorithm") == "accurate";
    bool channel = node.attributes.at("mode") == "channel";
    const std::vector<uint64_t> &shape = t.shape;
    // Channel mode normalizes over the last dimension, otherwise over everything after the first:
    // [4, 3, 5] gives rows of 5 or of 15. A single dimension is one whole row, since dividing by
    // its extent would give rows of length 1.
    p.rowLength = channel ? shape.back() : (shape.size() == 1 ? shape[0] : t.numElements() / shape[0]);
    uint32_t out = _state.bufferFor(self);
    p.out = DenseOperand{out, _state.plan->buffers[out].dtype, t.shape};
    uint64_t perElement = node.op == ExprOp::SOFTMAX ? (p.accurate ? 5 : 3) : (node.op == ExprOp::LOG_SOFTMAX ? 5 : 4);
    stage = makeSoftmaxStage(std::move(p));
    stage->flops = saturatingProduct({perElement, t.numElements()});
    finishStage(i, stage, out);
}

// Lowers plain and segmented scans, with or without an index output. A row is the last dimension
// of the input.
void Lowering::lowerScan(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    const ValueType &t = _types.types[i][0];
    auto operand = [&](size_t k) { return _state.dense(node.inputs[k]); };
    std::shared_ptr<PlanStage> stage;
    NodeRef self{i, 0};
    ScanParameters p;
    static const std::map<std::string, ScanOp> ops{{"sum", ScanOp::SUM},         {"min", ScanOp::MIN},
                                                   {"max", ScanOp::MAX},         {"product", ScanOp::PRODUCT},
                                                   {"arg_min", ScanOp::ARG_MIN}, {"arg_max", ScanOp::ARG_MAX}};
    // A name not in the table makes at() throw, so a new scan op has to be added there as well.
    p.op = ops.at(node.attributes.at("op").get<std::string>());
    p.inclusive = node.attributes.at("inclusive").get<bool>();
    // A plain scan may omit the attribute and then runs forward; a segmented one must carry it, as
    // it is read again below without a default.
    p.reverse = node.attributes.value("reverse", false);
    p.input = operand(0);
    p.rowLength = p.input.shape.back();
    bool segmented = node.op == ExprOp::SEGMENTED_SCAN || node.op == ExprOp::SEGMENTED_SCAN_WITH_INDICES;
    if (segmented) {
        p.offsets = operand(1);
        p.reverse = node.attributes.at("reverse").get<bool>();
    }
    uint32_t out = _state.bufferFor(self);
    p.values = DenseOperand{out, _state.plan->buffers[out].dtype, t.shape};
    int index;
    if (opNumOutputs(node.op) == 2) {
        NodeRef second{i, 1};
        uint32_t indices = _state.bufferFor(second);
        p.indices = DenseOperand{indices, DataType::UINT32, t.shape};
        stage = makeScanStage(std::move(p));
        stage->flops = t.numElements();
        index = finishStage(i, stage, out);
        // finishStage publishes only output 0. The index output is written by the same stage, so
        // it gets the same ready index here, and its value is kept in extraValues under output
        // number 1.
        _state.bufferReady[indices] = index;
        Value &secondValue = _state.extraValues[second];
        secondValue.kind = Value::Kind::BUFFER;
        secondValue.view = BufferView{indices, 0, t.shape, denseStrides(t.shape)};
        secondValue.ready = index;
    } else {
        stage = makeScanStage(std::move(p));
        stage->flops = t.numElements();
        finishStage(i, stage, out);
    }
}

// Lowers the min and max scan gradient, which scatters the incoming gradient by the recorded
// indices.
void Lowering::lowerScanMinMaxBackward(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    const ValueType &t = _types.types[i][0];
    auto operand = [&](size_t k) { return _state.dense(node.inputs[k]); };
    std::shared_ptr<PlanStage> stage;
    NodeRef self{i, 0};
    IndexScatterParameters p;
    p.gradient = operand(0);
    p.indices = operand(1);
    uint32_t out = _state.bufferFor(self);
    p.out = DenseOperand{out, _state.plan->buffers[out].dtype, t.shape};
    // Work is counted in gradient elements, not output elements, and before the parameters are
    // moved away.
    uint64_t flops = product(p.gradient.shape);
    stage = makeScanMinMaxBackwardStage(std::move(p));
    stage->flops = flops;
    finishStage(i, stage, out);
}

// Lowers the product scan's gradient, which needs the original input as well as the incoming
// gradient.
void Lowering::lowerScanProductBackward(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    const ValueType &t = _types.types[i][0];
    auto operand = [&](size_t k) { return _state.dense(node.inputs[k]); };
    std::shared_ptr<PlanStage> stage;
    NodeRef self{i, 0};
    ScanProductBackwardParameters p;
    p.inclusive = node.attributes.at("inclusive").get<bool>();
    p.reverse = node.attributes.at("reverse").get<bool>();
    p.gradient = operand(0);
    p.input = operand(1);
    // Both are walked with one row length, so differing shapes are refused before a buffer is
    // requested.
    if (p.gradient.shape != p.input.shape)
        refuse("product scan gradient: the gradient " + shapeToString(p.gradient.shape) + " and the input " +
               shapeToString(p.input.shape) + " differ.");
    // A third operand is present only for the segmented form and holds the segment offsets.
    if (node.inputs.size() == 3)
        p.offsets = operand(2);
    p.rowLength = p.input.shape.back();
    uint32_t out = _state.bufferFor(self);
    p.out = DenseOperand{out, _state.plan->buffers[out].dtype, t.shape};
    uint64_t flops = saturatingProduct({4, t.numElements()});
    stage = makeScanProductBackwardStage(std::move(p));
    stage->flops = flops;
    finishStage(i, stage, out);
}

// The lowerings the operation table names (Operations/Lowerings.h).
void lowerReduction(Lowering &lowering, uint32_t i) { lowering.lowerReduction(i); }
void lowerSoftmax(Lowering &lowering, uint32_t i) { lowering.lowerSoftmax(i); }
void lowerScan(Lowering &lowering, uint32_t i) { lowering.lowerScan(i); }
void lowerScanMinMaxBackward(Lowering &lowering, uint32_t i) { lowering.lowerScanMinMaxBackward(i); }
void lowerScanProductBackward(Lowering &lowering, uint32_t i) { lowering.lowerScanProductBackward(i); }

}  // namespace KavoImplementation::Planning
