// Lowering of normalisations: the row kernels of layer and RMS norm (with their affine and column
// sums folds), the RMS-norm gradient, and batch normalisation forward and backward.

#include "DeepLearning/Implementation/Expression/Planning/Lowering.h"

#include "DeepLearning/Implementation/Expression/Operations/Lowerings.h"
#include "DeepLearning/Implementation/Expression/Planning/PlanningSupport.h"
#include "DeepLearning/Implementation/Kernels/KernelSupport.h"

namespace KavoImplementation::Planning {

// Lowers layer norm and RMS norm to one row kernel that can also take over neighbouring nodes: a
// scale and shift applied to the result, and reductions or an input gradient that use the
// normalised values. The fold tables say which nodes are taken over. Their operands are planned
// first, their results get buffers of their own, and after the stage exists their values are
// recorded so that readers find them.
void Lowering::lowerNormalization(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    const ValueType &t = _types.types[i][0];
    auto operand = [&](size_t k) { return _state.dense(node.inputs[k]); };
    std::shared_ptr<PlanStage> stage;
    NodeRef self{i, 0};
    NormalizationParameters p;
    p.center = node.op == ExprOp::LAYER_NORM;
    p.input = operand(0);
    p.epsilon = doubleFromJson(node.attributes.at("epsilon"));
    p.rowLength = trailingCount(p.input.shape, node.attributes.at("normalized_rank").get<uint64_t>());
    auto affine = _folds.normalizationAffineOf.find(i);
    NodeRef written = self;
    if (affine != _folds.normalizationAffineOf.end()) {
        const NormalizationAffineFold &f = affine->second;
        // The scale is not an input of this node, so its position in the order does not guarantee
        // that it has been planned. It must be before dense asks for its buffer; the same holds
        // for the shift and the gradients below.
        planAhead(f.scale.node, i);
        p.scale = _state.dense(f.scale);
        p.scalePerRow = f.perRow;
        // Dimension 1 is taken as the channel count; a shape with fewer than two dimensions has
        // one channel.
        p.rowChannels = t.shape.size() > 1 ? t.shape[1] : 1;
        if (f.shift) {
            planAhead(f.shift->node, i);
            p.shift = _state.dense(*f.shift);
        }
        // The stage writes the end of the absorbed chain directly, so the buffer is requested for
        // the last absorbed node and no intermediate buffer is needed.
        written = {f.absorbed.back(), 0};
    }
    auto sums = _folds.normalizationSumsOf.find(i);
    // Remembered here because these results can be marked only once the stage has an index.
    std::vector<std::pair<NodeRef, uint32_t>> summed;  // reductions the stage computes, and their buffers
    if (sums != _folds.normalizationSumsOf.end()) {
        const NormalizationColumnSums &f = sums->second;
        planAhead(f.gradient.node, i);
        p.sumGradient = _state.dense(f.gradient);
        p.normalizedStored = f.normalizedRead;
        const NodeRef productSum{f.productSum, 0};
        uint32_t buffer = _state.bufferFor(productSum);
        p.productSums = DenseOperand{buffer, _state.plan->buffers[buffer].dtype, type(productSum).shape};
        summed.emplace_back(productSum, buffer);
        // The gradient sum and the input gradient are independent options; the product sum is
        // present in every fold of this kind.
        if (f.gradientSum) {
            const NodeRef gradientSum{*f.gradientSum, 0};
            buffer = _state.bufferFor(gradientSum);
            p.gradientSums = DenseOperand{buffer, _state.plan->buffers[buffer].dtype, type(gradientSum).shape};
            summed.emplace_back(gradientSum, buffer);
        }
        if (f.inputGradient) {
            if (f.inputGradientScale) {
                planAhead(f.inputGradientScale->node, i);
                p.inputGradientScale = _state.dense(*f.inputGradientScale);
            }
            const NodeRef inputGradient{*f.inputGradient, 0};
            buffer = _state.bufferFor(inputGradient);
            p.inputGradient = DenseOperand{buffer, _state.plan->buffers[buffer].dtype, type(inputGradient).shape};
            summed.emplace_back(inputGradient, buffer);
        }
    }
    // Without an affine fold this is the node's own output 0.
    uint32_t out = _state.bufferFor(written);
    p.normalized = DenseOperand{out, _state.plan->buffers[out].dtype, t.shape};
    NodeRef second{i, 1};
    uint32_t inverse = _state.bufferFor(second);
    p.inverse = DenseOperand{inverse, _state.plan->buffers[inverse].dtype, type(second).shape};
    // Per element: the mean (layer norm), the centred square, the scaling; per row the
    // rest. The stages it stands in for count as they would on their own: a product and
    // a sum for the weight gradient, a sum for the bias gradient, and the input gradient's.
    const uint64_t perElement = (p.center ? 4ull : 3ull) + (p.productSums ? 2ull : 0ull) + (p.gradientSums ? 1ull : 0ull) +
                                (p.inputGradient ? (p.center ? 5ull : 4ull) : 0ull);
    // Layer norm with both sums and no input gradient counts 4 + 2 + 1 = 7 per element, so a {32,
    // 512} result gives 7 * 16384 = 114688. The input gradient adds the same 5 or 4 that
    // lowerNormalizationBackward counts for its own stage.
    uint64_t flops = saturatingProduct({perElement, t.numElements()});
    stage = makeNormalizationStage(std::move(p));
    stage->flops = flops;
    int index = finishStage(i, stage, out);
    _state.markResult(second, inverse, index);
    for (const auto &[ref, buffer] : summed) {
        _state.markResult(ref, buffer, index);
        // The stage already produces this value, so the node is entered as planned and needs no
        // lowering of its own.
        _planned.insert(ref.node);
    }
    if (affine != _folds.normalizationAffineOf.end())
        for (uint32_t absorbed : affine->second.absorbed) {
            // A read of any node in the chain now resolves to the affine result. This has to
            // follow finishStage and markResult, which fill in the value of node i.
            _state.values[absorbed] = _state.values[i];
            _planned.insert(absorbed);
        }
}

// Takes the normalised values and the inverse from the forward pass instead of recomputing them
// from the input.
void Lowering::lowerNormalizationBackward(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    const ValueType &t = _types.types[i][0];
    auto operand = [&](size_t k) { return _state.dense(node.inputs[k]); };
    std::shared_ptr<PlanStage> stage;
    NodeRef self{i, 0};
    NormalizationBackwardParameters p;
    // Here one operation covers both norms, so the distinction comes from an attribute rather than
    // from the op as in the forward lowering.
    p.center = node.attributes.at("center").get<bool>();
    // With a scale fold the stage receives gradient and scale separately and applies the scale
    // itself. Input 0 is then not requested, so this lowering does not ask for a buffer for it.
    if (auto fold = _folds.normalizationScaleOf.find(i); fold != _folds.normalizationScaleOf.end()) {
        p.gradient = _state.dense(fold->second.gradient);
        p.scale = _state.dense(fold->second.scale);
        p.scalePerRow = fold->second.perRow;
        p.rowChannels = t.shape.size() > 1 ? t.shape[1] : 1;
    } else {
        p.gradient = operand(0);
    }
    p.normalized = operand(1);
    p.inverse = operand(2);
    p.rowLength = trailingCount(p.normalized.shape, node.attributes.at("normalized_rank").get<uint64_t>());
    uint32_t out = _state.bufferFor(self);
    p.out = DenseOperand{out, _state.plan->buffers[out].dtype, t.shape};
    uint64_t flops = saturatingProduct({p.center ? 5ull : 4ull, t.numElements()});
    stage = makeNormalizationBackwardStage(std::move(p));
    stage->flops = flops;
    finishStage(i, stage, out);
}

// Produces the normalised values as output 0 and inverse, mean and variance as outputs 1 to 3. A
// separate early path handles nodes of which just the statistics are needed.
void Lowering::lowerBatchNorm(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    const ValueType &t = _types.types[i][0];
    auto operand = [&](size_t k) { return _state.dense(node.inputs[k]); };
    std::shared_ptr<PlanStage> stage;
    NodeRef self{i, 0};
    BatchNormParameters p;
    p.input = operand(0);
    p.mask = operand(1);
    p.epsilon = doubleFromJson(node.attributes.at("epsilon"));
    p.computeInDouble = _types.computesInDouble[i];
    if (_folds.batchNormStatisticsOnly.count(i)) {
        // Only the statistics: the normalized value keeps no buffer and cannot be read.
        p.statisticsOnly = true;
        // The order of these pointers fixes the mapping: output k belongs to entry k - 1. They
        // point into p, so they must be written through before p is moved.
        DenseOperand *statistics[] = {&p.inverse, &p.mean, &p.variance};
        uint32_t buffers[3];
        for (uint32_t k = 1; k < 4; ++k) {
            buffers[k - 1] = _state.bufferFor({i, k});
            *statistics[k - 1] = DenseOperand{buffers[k - 1], _state.plan->buffers[buffers[k - 1]].dtype, type({i, k}).shape};
        }
        // There is no buffer for the normalised values, so the field borrows the inverse operand;
        // statisticsOnly tells the stage not to treat it as an output.
        p.normalized = p.inverse;
        // One less per element than the full path below, since the scaling is not done.
        const uint64_t flops = saturatingProduct({3ull, t.numElements()});
        stage = makeBatchNormStage(std::move(p));
        stage->flops = flops;
        const int index = finishStage(i, stage, buffers[0]);
        // finishStage has just recorded the inverse buffer as output 0, which would let a reader
        // take it for normalised values. Clearing the value removes that, and outputs 1 to 3 must
        // therefore be marked afterwards.
        _state.values[i] = Value{};
        for (uint32_t k = 1; k < 4; ++k)
            _state.markResult({i, k}, buffers[k - 1], index);
        return;
    }
    NodeRef written = self;
    auto affine = _folds.batchNormAffineOf.find(i);
    if (affine != _folds.batchNormAffineOf.end()) {
        // As in lowerNormalization, scale and shift are no inputs of this node and must be planned
        // before their buffers are requested.
        planAhead(affine->second.scale.node, i);
        p.scale = _state.dense(affine->second.scale);
        if (affine->second.shift) {
            planAhead(affine->second.shift->node, i);
            p.shift = _state.dense(*affine->second.shift);
        }
        // The final absorbed node owns the result buffer, since the stage applies scale and shift
        // before it stores.
        written = {affine->second.absorbed.back(), 0};
    }
    uint32_t out = _state.bufferFor(written);
    p.normalized = DenseOperand{out, _state.plan->buffers[out].dtype, t.shape};
    DenseOperand *statistics[] = {&p.inverse, &p.mean, &p.variance};
    uint32_t buffers[3];
    for (uint32_t k = 1; k < 4; ++k) {
        buffers[k - 1] = _state.bufferFor({i, k});
        *statistics[k - 1] = DenseOperand{buffers[k - 1], _state.plan->buffers[buffers[k - 1]].dtype, type({i, k}).shape};
    }
    // Per element: the sum, the centred square and the scaling.
    const uint64_t flops = saturatingProduct({4ull, t.numElements()});
    stage = makeBatchNormStage(std::move(p));
    stage->flops = flops;
    int index = finishStage(i, stage, out);
    for (uint32_t k = 1; k < 4; ++k)
        _state.markResult({i, k}, buffers[k - 1], index);
    if (affine != _folds.batchNormAffineOf.end())
        for (uint32_t absorbed : affine->second.absorbed) {
            // Absorbed nodes share the value of node i, which by now names the affine result and
            // the three statistics.
            _state.values[absorbed] = _state.values[i];
            _planned.insert(absorbed);
        }
}

// Lowers the gradient with an optional fold that can replace the operands, redirect the output and
// add two parameter gradients to the same stage.
void Lowering::lowerBatchNormBackward(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    const ValueType &t = _types.types[i][0];
    auto operand = [&](size_t k) { return _state.dense(node.inputs[k]); };
    std::shared_ptr<PlanStage> stage;
    NodeRef self{i, 0};
    BatchNormBackwardParameters p;
    auto fold = _folds.batchNormGradientOf.find(i);
    // A null f means no fold, so every use below has to test it first.
    const BatchNormGradientFold *f = fold != _folds.batchNormGradientOf.end() ? &fold->second : nullptr;
    p.gradient = f ? _state.dense(f->gradient) : operand(0);
    if (f && f->scale)
        p.scale = _state.dense(*f->scale);
    // With this form the stage gets the raw input and the mean in place of stored normalised
    // values. A fold that sets input must set mean too, as it is dereferenced without a test.
    if (f && f->input) {
        p.input = _state.dense(*f->input);
        p.mean = _state.dense(*f->mean);
        p.normalized = DenseOperand{p.input->buffer, p.input->dtype, t.shape};  // its shape only
    } else {
        p.normalized = operand(1);
    }
    p.inverse = operand(2);
    p.mask = operand(3);
    p.computeInDouble = _types.computesInDouble[i];
    // A non-empty output chain moves the result to the buffer of its last node; otherwise the node
    // writes its own output.
    uint32_t out = _state.bufferFor(f && !f->outputChain.empty() ? NodeRef{f->outputChain.back(), 0} : self);
    p.out = DenseOperand{out, _state.plan->buffers[out].dtype, t.shape};
    std::vector<std::pair<NodeRef, uint32_t>> sums;
    // Pairs each optional reduction with the field of p it fills. Without a fold both are empty
    // and the loop does nothing. The fields are addressed inside p, so this must run before the
    // move.
    for (auto [reduction, operand] : {std::pair{f ? f->scaleGradient : std::nullopt, &p.scaleGradient},
                                      std::pair{f ? f->shiftGradient : std::nullopt, &p.shiftGradient}})
        if (reduction) {
            const NodeRef ref{*reduction, 0};
            const uint32_t buffer = _state.bufferFor(ref);
            *operand = DenseOperand{buffer, _state.plan->buffers[buffer].dtype, type(ref).shape};
            sums.emplace_back(ref, buffer);
        }
    // Each folded sum adds two operations per element. With both, a {16, 32, 8, 8} result counts 9
    // * 32768 = 294912.
    const uint64_t flops = saturatingProduct({5ull + 2 * sums.size(), t.numElements()});
    stage = makeBatchNormBackwardStage(std::move(p));
    stage->flops = flops;
    const int index = finishStage(i, stage, out);
    for (const auto &[ref, buffer] : sums)
        _state.markResult(ref, buffer, index);
    // Nodes of the output chain take the value of node i, so their readers find the buffer written
    // above.
    if (f)
        for (uint32_t absorbed : f->outputChain)
            _state.values[absorbed] = _state.values[i];
}

// The lowerings the operation table names (Operations/Lowerings.h).
void lowerNormalization(Lowering &lowering, uint32_t i) { lowering.lowerNormalization(i); }
void lowerNormalizationBackward(Lowering &lowering, uint32_t i) { lowering.lowerNormalizationBackward(i); }
void lowerBatchNorm(Lowering &lowering, uint32_t i) { lowering.lowerBatchNorm(i); }
void lowerBatchNormBackward(Lowering &lowering, uint32_t i) { lowering.lowerBatchNormBackward(i); }

}  // namespace KavoImplementation::Planning
