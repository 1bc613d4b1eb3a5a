/*
 * Wraps plain functions as a layer: the tensors of its connections are gathered into an Arguments
 * record, and the function is enqueued with that record on the layer's stream. Output shapes come
 * from the definition's outputDescriptors function, which can run once every input is connected
 * and whose result is then cached. Both passes build on forwardArguments(), which falls back to a
 * tensor made in compileImpl() where an output has no tensor of its connection, so compiling must
 * come before the first pass.
 */
#include "DeepLearning/Implementation/Layers/KernelLayer.h"

namespace KavoImplementation {

bool isFloatingStorageType(DataType dataType) {
    switch (dataType) {
        case DataType::FP16:
        case DataType::FP32:
        case DataType::FP64:
        case DataType::BF16:
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2: return true;
        default: return false;
    }
}

// The base is initialized first, while the parameter still holds its values. After the move only
// _definition may be read, which is why _ownOutputs takes its size from there. A missing backward
// is allowed and therefore not checked.
KernelLayer::KernelLayer(Definition definition)
    : MultiConnectionLayer(static_cast<uint32_t>(definition.differentiableInputs.size()), definition.numOutputs),
      _definition(std::move(definition)),
      _ownOutputs(_definition.numOutputs) {
    KAVO_CHECK(_definition.outputDescriptors != nullptr);
    KAVO_CHECK(_definition.forward != nullptr);
}

const std::vector<TensorDescriptor> &KernelLayer::outputDescriptors() {
    if (!_outputDescriptors.has_value()) {
        std::vector<TensorDescriptor> inputs;
        for (const InputConnection &input : _inputs) {
            KAVO_CHECK_TEXT(input.connected && input.featureInput.has_value(), "every input is connected");
            inputs.push_back(input.featureInput->getDescriptor());
        }
        std::vector<TensorDescriptor> outputs = _definition.outputDescriptors(inputs);
        // One descriptor per output connection is required, since callers index the cached list by
        // connection number.
        KAVO_CHECK(outputs.size() == _outputs.size());
        _outputDescriptors = std::move(outputs);
    }
    return _outputDescriptors.value();
}

std::optional<Tensor> KernelLayer::createFeatureOutputTensor(uint32_t outputConnection) {
    return Tensor(getPlacement(), outputDescriptors().at(outputConnection));
}

std::optional<Tensor> KernelLayer::createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) {
    const InputConnection &input = _inputs.at(inputConnection);
    // An error tensor needs a backward kernel, an input declared differentiable, a connected
    // feature tensor and a floating type. The base class decides the rest.
    if (!_definition.backward || !_definition.differentiableInputs.at(inputConnection) || !input.featureInput.has_value() ||
        !isFloatingStorageType(input.featureInput->getDataType()))
        return std::nullopt;
    return MultiConnectionLayer::createErrorOutputTensor(inputConnection, backPropagateError);
}

void KernelLayer::compileImpl() {
    for (uint32_t j = 0; j < _outputs.size(); ++j)
        if (!_outputs[j].featureOutput.has_value())
            _ownOutputs[j] = Tensor(getPlacement(), outputDescriptors().at(j));
}

KernelLayer::Arguments KernelLayer::forwardArguments() const {
    Arguments arguments;
    for (const InputConnection &input : _inputs)
        arguments.inputs.push_back(input.featureInput.value());
    for (uint32_t j = 0; j < _outputs.size(); ++j)
        arguments.outputs.push_back(_outputs[j].featureOutput.has_value() ? _outputs[j].featureOutput.value()
                                                                           : _ownOutputs[j].value());
    return arguments;
}

void KernelLayer::computeForward(bool validationPass, uint32_t batchSize) {
    // The kernels get their own copies of the tensor handles, which keep the storage alive.
    _stream.enqueue([forward = _definition.forward, arguments = forwardArguments()]() { forward(arguments); });
}

void KernelLayer::computeBackward(uint32_t batchSize) {
    Arguments arguments = forwardArguments();
    bool wanted = false;
    for (const InputConnection &input : _inputs) {
        // Empty entries are kept as well, so index i still means input connection i inside the
        // kernel.
        arguments.inputErrors.push_back(input.errorOutput);
        wanted = wanted || input.errorOutput.has_value();
    }
    // With no input asking for an error there is nothing to write, so the stream gets no work.
    if (!wanted)
        return;
    for (const OutputConnection &output : _outputs)
        arguments.outputErrors.push_back(output.errorInput);
    _stream.enqueue([backward = _definition.backward, arguments = std::move(arguments)]() { backward(arguments); });
}

}  // namespace KavoImplementation
