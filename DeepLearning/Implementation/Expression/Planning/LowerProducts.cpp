// Lowering of products: matmul and gemm stages with their epilogues, and convolutions (forward
// and gradients) with theirs.

#include "DeepLearning/Implementation/Expression/Planning/Lowering.h"

#include "DeepLearning/Implementation/Expression/Operations/Lowerings.h"
#include "DeepLearning/Implementation/Expression/Planning/PlanningSupport.h"
#include "DeepLearning/Implementation/Kernels/KernelSupport.h"
#include "Utilities/Common/ThreadPool.h"

namespace KavoImplementation::Planning {

// Turns a matmul, gemm or convolution node into one library stage, together with the nodes folded
// into it. Each lowering resolves its operands to dense buffers, fills a parameter struct, picks
// the buffer to write, builds the stage and registers it through finishStage. With a folded
// epilogue the stage writes the buffer of the fold's last node, and the absorbed nodes are then
// pointed at that buffer and marked planned, so that planNode skips them. Epilogue operands may
// come later in the graph than the product, so planAhead runs before they are resolved.
void Lowering::lowerMatmul(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    const ValueType &t = _types.types[i][0];
    const std::string what = opName(node.op);
    auto operand = [&](size_t k) { return _state.dense(node.inputs[k]); };
    std::shared_ptr<PlanStage> stage;
    NodeRef self{i, 0};
    MatmulParameters p;
    p.a = operand(0);
    p.b = operand(1);
    p.transposeA = node.attributes.at("transpose_a").get<bool>();
    p.transposeB = node.attributes.at("transpose_b").get<bool>();
    p.alpha = ScalarSource{ScalarSource::Kind::CONSTANT, 1.0};
    p.beta = ScalarSource{ScalarSource::Kind::CONSTANT, 0.0};
    if (node.op == ExprOp::GEMM) {
        p.c = operand(2);
        p.transposeC = node.attributes.at("transpose_c").get<bool>();
        p.alpha = _state.scalarOperand(node.inputs[3]);
        p.beta = _state.scalarOperand(node.inputs[4]);
    }
    p.computeInDouble = t.dtype == DataType::FP64 || node.computeDType == DataType::FP64 ||
                        p.a.dtype == DataType::FP64 || p.b.dtype == DataType::FP64;
    p.tf32 = node.computeDType == DataType::TF32;
    const uint64_t m = t.shape[t.shape.size() - 2], n = t.shape.back();
    // The inner extent comes from the first operand as stored: with shape [4, 3] it is 3, or 4
    // when that operand is transposed.
    const uint64_t k = p.transposeA ? p.a.shape[p.a.shape.size() - 2] : p.a.shape.back();
    for (uint64_t extent : {m, n, k, p.a.shape.back(), p.b.shape.back()})
        if (extent > INT32_MAX)
            refuse(what + ": matrix extents must be below 2^31.");
    // Leading dimensions count as batches: an output of [5, 2, 3] gives 30 / 6 = 5. The maximum
    // keeps an empty matrix (m or n zero) from dividing by zero.
    uint64_t batches = t.numElements() / std::max<uint64_t>(1, m * n);
    NodeRef written = self;
    auto fold = _folds.epilogueOf.find(i);
    std::optional<uint32_t> preActivation;
    if (fold != _folds.epilogueOf.end()) {
        const EpilogueFold &f = fold->second;
        p.epilogue = f.activation;
        if (f.bias) {
            planAhead(f.bias->node, i);
            p.bias = _state.dense(*f.bias);
        }
        if (f.residual) {
            planAhead(f.residual->node, i);
            p.residual = _state.dense(*f.residual);
        }
        // The value before the activation is still read elsewhere, so the stage writes it to a
        // second buffer, the one belonging to the bias addition.
        if (f.keepPreActivation) {
            preActivation = _state.bufferFor({*f.biasAdd, 0});
            p.preActivation = DenseOperand{*preActivation, _state.plan->buffers[*preActivation].dtype, t.shape};
        }
        written = {f.last, 0};
    }
    uint32_t out = _state.bufferFor(written);
    p.out = DenseOperand{out, _state.plan->buffers[out].dtype, t.shape};
    // The descriptor and the flop count are completed here because the parameters are moved into
    // the stage below.
    MatmulDescriptor descriptor;
    descriptor.op = node.op;
    descriptor.transposeA = p.transposeA;
    descriptor.transposeB = p.transposeB;
    descriptor.transposeAux = p.transposeC;
    descriptor.epilogue = p.epilogue;
    descriptor.bias = p.bias.has_value();
    descriptor.residual = p.residual.has_value();
    // One multiplication and one addition per inner step: m = 2, n = 3, k = 4 and 5 batches give
    // 240. A gemm adds 3 per output element (90 here), and each epilogue step one more (30 here).
    uint64_t flops = saturatingProduct({2, m, n, k, batches});
    if (node.op == ExprOp::GEMM)
        flops = saturatingSum(flops, saturatingProduct({3, m, n, batches}));
    const uint64_t epilogueSteps = (p.epilogue ? 1 : 0) + (p.bias ? 1 : 0) + (p.residual ? 1 : 0);
    flops = saturatingSum(flops, saturatingProduct({epilogueSteps, m, n, batches}));
    stage = makeMatmulStage(std::move(p));
    stage->matmul = descriptor;
    stage->flops = flops;
    const int index = finishStage(i, stage, out);
    if (fold != _folds.epilogueOf.end()) {
        // The absorbed nodes share the product's value, hence its buffer and its ready stage.
        // Without the entry in _planned, planAll would compute them a second time.
        for (uint32_t absorbed : fold->second.absorbed) {
            _state.values[absorbed] = _state.values[i];
            _planned.insert(absorbed);
        }
        // Has to follow the loop above, which may have given the bias addition the final output's
        // view. Both buffers become ready at the same stage.
        if (preActivation) {
            _state.bufferReady[*preActivation] = index;
            Value &pre = _state.values[*fold->second.biasAdd];
            pre.view = BufferView{*preActivation, 0, t.shape, denseStrides(t.shape)};
        }
    }
}

// Covers the forward convolution and both gradients. Unlike the matmul, it takes its epilogue as
// an ordered list of steps, and it can also write straight through a chain of reshapes into an
// output buffer.
void Lowering::lowerConvolution(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    const ValueType &t = _types.types[i][0];
    const std::string what = opName(node.op);
    auto operand = [&](size_t k) { return _state.dense(node.inputs[k]); };
    std::shared_ptr<PlanStage> stage;
    NodeRef self{i, 0};
    ConvolutionParameters p;
    p.op = node.op;
    p.first = operand(0);
    p.second = operand(1);
    const std::vector<uint64_t> *inputShape, *filterShape;
    // The geometry is always described by the forward convolution's input and filter. A gradient
    // produces one of the two, so that shape is taken from the result type and the other from the
    // second operand.
    if (node.op == ExprOp::CONV_BACKWARD_DATA) {
        inputShape = &t.shape;
        filterShape = &p.second.shape;
    } else if (node.op == ExprOp::CONV_BACKWARD_FILTER) {
        inputShape = &p.second.shape;
        filterShape = &t.shape;
    } else {
        inputShape = &p.first.shape;
        filterShape = &p.second.shape;
    }
    p.geometry = convolutionGeometry(*inputShape, *filterShape, node.attributes, what);
    p.computeInDouble = t.dtype == DataType::FP64 || node.computeDType == DataType::FP64;
    NodeRef written = self;
    auto fold = _folds.epilogueOf.find(i);
    std::optional<uint32_t> preActivation;
    if (fold != _folds.epilogueOf.end()) {
        const EpilogueFold &f = fold->second;
        // The steps are appended in fold order, and valueFirst is carried along with each one to
        // keep the operand order.
        for (const EpilogueStepFold &step : f.steps) {
            ConvolutionEpilogueStep planned{step.kind, std::nullopt, step.valueFirst};
            if (step.operand) {
                planAhead(step.operand->node, i);
                planned.operand = _state.dense(*step.operand);
            }
            p.epilogue.push_back(std::move(planned));
        }
        if (f.keepPreActivation) {
            preActivation = _state.bufferFor({*f.biasAdd, 0});
            p.preActivation = DenseOperand{*preActivation, _state.plan->buffers[*preActivation].dtype, t.shape};
            // Tells the stage how many of the epilogue steps belong to the value stored in the
            // pre-activation buffer.
            p.preActivationSteps = f.preActivationSteps;
        }
        written = {f.last, 0};
    }
    // An output that only reshapes the result (the gradient of a 1-d convolution's
    // input, computed as a 2-d one, and summed to its own shape): the stage writes
    // the output buffer itself.
    std::vector<uint32_t> reshapes;
    if (fold == _folds.epilogueOf.end() && !_state.outputBuffer.count(self)) {
        NodeRef current = self;
        bool found = true;
        // Follows the chain while the current value has a single use and is not itself an output;
        // a second reader would need the value under its own node. Each round must find one more
        // link, or the walk ends.
        while (found && _graph.uses(current.node) == 1 && !_state.outputBuffer.count(current)) {
            found = false;
            for (uint32_t j = current.node + 1; j < _nodes.size() && !found; ++j) {
                const PhysicalNode &consumer = _nodes[j];
                // A link must read the current value as its first operand and leave the element
                // type alone, since the stage writes the bytes once and the later nodes merely
                // view them.
                if (!_graph.isNeeded(j) || consumer.inputs.empty() || !(consumer.inputs[0] == current) || consumer.outputDType ||
                    consumer.computeDType || _types.types[j][0].dtype != t.dtype)
                    continue;
                // Summing to a shape that is already the same adds nothing up, so it passes the
                // elements through unchanged.
                const bool sameShapeSum = consumer.op == ExprOp::SUM_TO_LIKE &&
                                          _types.types[j][0].shape == _types.types[current.node][0].shape;
                if (opKeepsFlatOrder(consumer.op) || sameShapeSum) {
                    reshapes.push_back(j);
                    current = {j, 0};
                    found = true;
                }
            }
        }
        auto buffer = _state.outputBuffer.find(current);
        // The chain only counts if it ends at an output whose buffer is still unused. Otherwise it
        // is dropped, the convolution writes its own buffer, and the reshapes are planned later as
        // ordinary nodes.
        if (reshapes.empty() || buffer == _state.outputBuffer.end() || _state.outputBufferUsed.count(buffer->second))
            reshapes.clear();
        else
            written = current;
    }
    uint32_t out = _state.bufferFor(written);
    p.out = DenseOperand{out, _state.plan->buffers[out].dtype, t.shape};
    const ConvolutionGeometry &g = p.geometry;
    // Two operations per filter tap and output element. Batch 1, 8 output channels, a 4x4 output,
    // 4 input channels in 2 groups and a 3x3 filter give 2 * 8 * 16 * 2 * 9 = 4608.
    uint64_t flops = saturatingProduct({2, g.batch, g.outChannels, product(g.outSize), g.inChannels / g.groups,
                                        product(g.filterSize)});
    // The column blocks and partial sums live in a buffer of the plan, stamped once.
    p.plannedThreads = getComputeThreadCount();
    // The size depends on the thread count just stored in the parameters, so the two must stay in
    // this order. No buffer is added when the count is zero.
    if (const uint64_t elements = convolutionWorkspaceElements(p.op, g, p.plannedThreads, p.computeInDouble); elements > 0)
        p.workspace = _state.addBuffer(PlanBuffer::Role::TEMPORARY, "", {elements}, p.computeInDouble ? DataType::FP64 : DataType::FP32);
    stage = makeConvolutionStage(std::move(p));
    stage->flops = flops;
    const int index = finishStage(i, stage, out);
    if (fold != _folds.epilogueOf.end()) {
        // Each absorbed node reads the written buffer in its own shape (a folded reshape changes it).
        for (uint32_t absorbed : fold->second.absorbed) {
            const std::vector<uint64_t> &shape = _types.types[absorbed][0].shape;
            _state.values[absorbed] = _state.values[i];
            _state.values[absorbed].view = BufferView{out, 0, shape, denseStrides(shape)};
            _planned.insert(absorbed);
        }
        if (preActivation) {
            _state.bufferReady[*preActivation] = index;
            Value &pre = _state.values[*fold->second.biasAdd];
            const std::vector<uint64_t> &shape = _types.types[*fold->second.biasAdd][0].shape;
            pre.view = BufferView{*preActivation, 0, shape, denseStrides(shape)};
        }
    }
    // Every link gets the convolution's ready stage and a dense view of the same buffer in its own
    // shape, so a [2, 4, 1, 5] result can be read as [2, 4, 5] without a copy.
    for (uint32_t reshape : reshapes) {
        const std::vector<uint64_t> &shape = _types.types[reshape][0].shape;
        _state.values[reshape] = _state.values[i];
        _state.values[reshape].view = BufferView{out, 0, shape, denseStrides(shape)};
        _planned.insert(reshape);
    }
}

// The lowerings the operation table names (Operations/Lowerings.h).
void lowerMatmul(Lowering &lowering, uint32_t i) { lowering.lowerMatmul(i); }
void lowerConvolution(Lowering &lowering, uint32_t i) { lowering.lowerConvolution(i); }

}  // namespace KavoImplementation::Planning
