/*
 * Adds two operands, either with its own kernel or as part of a merged expression. The forward
 * pass has three routes, tried in order: leave the work to the consumer, run the merged plan, or
 * enqueue the sum.
 */
#include "DeepLearning/Implementation/Layers/Utility/AddLayer.h"

#include "DeepLearning/Implementation/Kernels/Elementwise/Elementwise.h"

namespace KavoImplementation {

bool AddLayer::canMergeForward() const {
    if (_ragged || !isInferenceOnly() || !_outputs[0].featureOutput.has_value())
        return false;
    const DataType dtype = _outputs[0].featureOutput->getDataType();
    if (dtype != DataType::FP32 && dtype != DataType::FP64)
        return false;
    // Whole descriptors are compared, not just types, so an operand that differs from the output
    // in either keeps the layer out of a chain.
    for (const InputConnection &input : _inputs)
        if (!input.featureInput.has_value() || input.featureInput->getDescriptor() != _outputs[0].featureOutput->getDescriptor())
            return false;
    return true;
}

Expression AddLayer::mergedForward(const std::vector<Expression> &inputs, const std::string &, FusedEquation::TensorMap &) {
    KAVO_CHECK(inputs.size() == 2);
    return inputs[0] + inputs[1];
}

void AddLayer::computeForward(bool validationPass, uint32_t batchSize) {
    if (_computedByConsumer)
        return;
    if (_mergedPlan.has_value()) {
        _mergedPlan->run();
        return;
    }
    if (!_outputs[0].featureOutput.has_value())
        return;
    enqueueSum({_inputs[0].featureInput.value(), _inputs[1].featureInput.value()}, _outputs[0].featureOutput.value(), _stream,
               offsets());
}

void AddLayer::computeBackward(uint32_t batchSize) {
    // Both partial derivatives of a sum are 1, so a sum with a single term carries the error to
    // each operand that wants it.
    const std::optional<Tensor> &error = _outputs[0].errorInput;
    for (InputConnection &input : _inputs)
        if (input.errorOutput.has_value())
            enqueueSum({error.value()}, input.errorOutput.value(), _stream, offsets());
}

}  // namespace KavoImplementation
