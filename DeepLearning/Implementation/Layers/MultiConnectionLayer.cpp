/*
 * Joins several input and output connections into one layer and decides when its work may run.
 * Connecting an output creates its feature tensor, hands it to the next layer and takes back the
 * error tensor that layer will fill, or none. At run time each arriving call only sets a flag on
 * its connection; the call that completes the set triggers computeForward or computeBackward,
 * clears the flags and passes the results to the neighbours. Which errors are expected follows
 * from the error tensors present, so removing one also changes when backward work starts.
 */
#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"

#include "DeepLearning/Implementation/Device/Event.h"

namespace KavoImplementation {

// Clears arrivals left over from an unfinished batch, which would otherwise fail the duplicate
// check on the next call or start the work too early.
void MultiConnectionLayer::initialize() {
    Layer::initialize();
    for (InputConnection &input : _inputs)
        input.arrived = false;
    for (OutputConnection &output : _outputs)
        output.errorArrived = false;
}

// The featureInput argument is not read here; the call itself signals that the connection's data
// is ready. Calls may come in any order of connections, but only once per connection and batch.
void MultiConnectionLayer::forwardConnection(int connectionType, std::optional<Tensor> featureInput, bool validationPass,
                                             uint32_t batchSize) {
    KAVO_CHECK_TEXT(_running, "running");
    KAVO_CHECK(connectionType >= 0 && static_cast<size_t>(connectionType) < _inputs.size());
    InputConnection &input = _inputs[connectionType];
    KAVO_CHECK(input.connected && !input.arrived);
    input.arrived = true;
    // Inputs produced on other streams are waited for before this layer's work.
    if (input.stream.isInitialized() && input.stream != _stream)
        _stream.waitEvent(input.stream.putEvent(false, false));
    // Unconnected inputs do not hold the layer back: with inputs 0 and 2 of three connected, the
    // second call starts the work.
    for (const InputConnection &candidate : _inputs)
        if (candidate.connected && !candidate.arrived)
            return;

    computeForward(validationPass, batchSize);
    // Reset before anything is sent on, so the layer is ready for the next batch by the time its
    // neighbours run.
    for (InputConnection &candidate : _inputs)
        candidate.arrived = false;
    for (OutputConnection &output : _outputs)
        if (output.nextLayer != nullptr)
            sendForward(output.nextLayer, output.nextConnectionType, output.featureOutput, validationPass, batchSize);
}

// Mirror of forwardConnection, counting errors from the outputs. As there, the tensor argument is
// not read.
void MultiConnectionLayer::backwardConnection(int connectionType, std::optional<Tensor> errorInput, uint32_t batchSize) {
    KAVO_CHECK_TEXT(_running, "running");
    KAVO_CHECK(connectionType >= 0 && static_cast<size_t>(connectionType) < _outputs.size());
    OutputConnection &output = _outputs[connectionType];
    // An output without an error tensor is not waited for, so a call on it returns before the
    // duplicate check and changes nothing.
    if (!output.errorInput.has_value())
        return;
    KAVO_CHECK(!output.errorArrived);
    output.errorArrived = true;
    // With two outputs of which one has an error tensor, that one call is enough to start the
    // backward work.
    for (const OutputConnection &candidate : _outputs)
        if (candidate.errorInput.has_value() && !candidate.errorArrived)
            return;

    computeBackward(batchSize);
    for (OutputConnection &candidate : _outputs)
        candidate.errorArrived = false;
    // Inputs without an error output, such as those with integral features, send nothing upstream.
    for (InputConnection &input : _inputs)
        if (input.previousLayer != nullptr && input.errorOutput.has_value())
            sendBackward(input.previousLayer, input.previousConnectionType, input.errorOutput, batchSize);
}

// The default ignores the output index and copies the first input present, so a layer whose
// outputs differ from that input in shape or type has to override it.
std::optional<Tensor> MultiConnectionLayer::createFeatureOutputTensor(uint32_t outputConnection) {
    for (const InputConnection &input : _inputs)
        if (input.featureInput.has_value())
            return input.featureInput->clone();
    KAVO_CHECK_TEXT(false, "featureInput.has_value()");
    return std::nullopt;
}

Tensor MultiConnectionLayer::describeFeatureOutputTensor(uint32_t outputConnection) {
    for (const InputConnection &input : _inputs)
        if (input.featureInput.has_value())
            return Tensor::described(input.featureInput->getPlacement(), input.featureInput->getDescriptor());
    KAVO_CHECK_TEXT(false, "featureInput.has_value()");
    return Tensor();
}

// An uninitialized tensor on a connection is the sign of a described one.
bool MultiConnectionLayer::hasDescribedInput() const {
    for (const InputConnection &input : _inputs)
        if (input.featureInput.has_value() && input.featureInput->uninitialized())
            return true;
    return false;
}

// Has to run after the output is connected, because it replaces the tensor on this layer and on
// the consumer. Both sides must end up with the same one, or the consumer would read storage this
// layer never writes.
Tensor MultiConnectionLayer::storeFeatureOutput(uint32_t connection) {
    KAVO_CHECK_TEXT(!_compiled, "!compiled");
    OutputConnection &output = _outputs.at(connection);
    KAVO_CHECK(output.computedByConsumer && output.featureOutput.has_value() && output.nextLayer != nullptr);
    // The consumer's connection list is changed directly, which needs it to be a
    // MultiConnectionLayer too.
    auto *next = dynamic_cast<MultiConnectionLayer *>(output.nextLayer);
    KAVO_CHECK(next != nullptr);
    const Tensor stored = output.featureOutput->clone();
    output.featureOutput = stored;
    output.computedByConsumer = false;
    InputConnection &input = next->_inputs.at(output.nextConnectionType);
    input.featureInput = stored;
    // Connection 0 is mirrored in the base class's single-input field, which would otherwise keep
    // the described tensor.
    if (output.nextConnectionType == 0)
        next->_featureInput = stored;
    return stored;
}

// The error is a clone of the feature input because connectToNextLayer of the previous layer
// requires both to agree in descriptor and placement. Integral inputs get none, as they have no
// gradient.
std::optional<Tensor> MultiConnectionLayer::createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) {
    const InputConnection &input = _inputs[inputConnection];
    if (backPropagateError && !isInferenceOnly() && input.featureInput.has_value() &&
        !TensorDescriptor::isIntegralType(input.featureInput->getDataType()))
        return input.featureInput->clone();
    return std::nullopt;
}

void MultiConnectionLayer::connectToNextLayer(Layer *nextLayer, int driverConnectionType, int loaderConnectionType) {
    KAVO_CHECK_TEXT(!_compiled, "!compiled");
    KAVO_CHECK(driverConnectionType >= 0 && static_cast<size_t>(driverConnectionType) < _outputs.size());
    OutputConnection &output = _outputs[driverConnectionType];
    KAVO_CHECK(!output.connected);
    output.connected = true;
    output.nextLayer = nextLayer;
    output.nextConnectionType = loaderConnectionType;
    // The choice between a described and a stored tensor is made here, so
    // setOutputComputedByConsumer has an effect only before this call.
    if (nextLayer->acceptsFeatureInput())
        output.featureOutput = output.computedByConsumer ? describeFeatureOutputTensor(static_cast<uint32_t>(driverConnectionType))
                                                         : createFeatureOutputTensor(static_cast<uint32_t>(driverConnectionType));
    // Errors are requested only if some input already has an error output to pass them to. Those
    // are created when inputs connect, so inputs have to be connected before outputs.
    const bool backPropagateError = connectsToBackPropErrorIn() && !lacksErrorOutput();
    output.errorInput = nextLayer->connectToPreviousLayer(this, output.featureOutput, _stream, backPropagateError, loaderConnectionType);
    // The next layer was not told which output it is attached to. It needs that index to send its
    // errors back to the right connection.
    nextLayer->notePreviousConnection(loaderConnectionType, driverConnectionType);
    if (output.errorInput.has_value() && output.featureOutput.has_value()) {
        KAVO_CHECK_TEXT(output.errorInput->getDescriptor() == output.featureOutput->getDescriptor(),
                        "errorInput.value().getDescriptor() == featureOutput.value().getDescriptor()");
        KAVO_CHECK_TEXT(output.errorInput->getPlacement() == output.featureOutput->getPlacement(),
                        "errorInput.value().getPlacement() == featureOutput.value().getPlacement()");
    }
    ensureNoDeviceCrossing();
}

std::optional<Tensor> MultiConnectionLayer::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                                   Stream stream, bool backPropagateError, int connectionType) {
    KAVO_CHECK_TEXT(!_compiled, "!compiled");
    KAVO_CHECK(connectionType >= 0 && static_cast<size_t>(connectionType) < _inputs.size());
    InputConnection &input = _inputs[connectionType];
    KAVO_CHECK(!input.connected);
    // An error tensor is modelled on the feature tensor, so it cannot be requested without one.
    if (backPropagateError)
        KAVO_CHECK(featureInput.has_value());
    input.connected = true;
    input.previousLayer = previousLayer;
    input.featureInput = featureInput;
    input.stream = stream;
    // The first connection to bring a stream decides the layer's own. Inputs on other streams are
    // synchronized with it in forwardConnection.
    if (!_stream.isInitialized())
        _stream = stream;
    input.errorOutput = createErrorOutputTensor(static_cast<uint32_t>(connectionType), backPropagateError);
    // Keeps the base class's single-connection fields in step with connection 0.
    if (connectionType == 0) {
        _featureInput = input.featureInput;
        _previousLayer = previousLayer;
    }
    return input.errorOutput;
}

// The caller names the output by its current error tensor, not by an index, so the old tensor has
// to be the very one held here. Passing no new tensor means that this output will receive no more
// errors.
void MultiConnectionLayer::replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) {
    KAVO_CHECK(oldErrorInput.has_value());
    OutputConnection *output = nullptr;
    for (OutputConnection &candidate : _outputs)
        if (candidate.errorInput.has_value() && sameTensor(candidate.errorInput.value(), oldErrorInput.value()))
            output = &candidate;
    KAVO_CHECK_TEXT(output != nullptr, "oldErrorInput.value() == errorInput.value()");
    output->errorInput = newErrorInput;
    if (newErrorInput.has_value())
        return;
    // No error reaches this layer any more: stop sending errors upstream as well.
    if (!lacksErrorOutput())
        return;
    for (InputConnection &input : _inputs)
        if (input.errorOutput.has_value()) {
            if (input.previousLayer != nullptr)
                sendErrorInputReplacement(input.previousLayer, input.errorOutput, std::nullopt);
            input.errorOutput.reset();
        }
}

// One output with an error tensor is enough.
bool MultiConnectionLayer::receivesErrors() const {
    for (const OutputConnection &output : _outputs)
        if (output.errorInput.has_value())
            return true;
    return false;
}

// Tells each previous layer to stop expecting an error from here, and returns whether there was
// anything to withdraw. A second call finds no error outputs and returns false.
bool MultiConnectionLayer::withdrawErrorOutputs() {
    bool withdrawn = false;
    for (InputConnection &input : _inputs) {
        if (!input.errorOutput.has_value())
            continue;
        if (input.previousLayer != nullptr)
            sendErrorInputReplacement(input.previousLayer, input.errorOutput, std::nullopt);
        // Dropped only after the call above, since the previous layer finds its output by this
        // tensor.
        input.errorOutput.reset();
        withdrawn = true;
    }
    return withdrawn;
}

bool MultiConnectionLayer::lacksErrorOutput() const {
    for (const InputConnection &input : _inputs)
        if (input.errorOutput.has_value())
            return false;
    return true;
}

// Compares each tensor present with the placement from getPlacement; connections still without
// tensors pass, so it can run while the layer is only partly connected.
void MultiConnectionLayer::ensureNoDeviceCrossing() {
    TensorPlacement placement = getPlacement();
    auto check = [&](const std::optional<Tensor> &tensor) {
        KAVO_CHECK_TEXT(!tensor.has_value() || tensor->getPlacement() == placement, "a layer never spans two devices");
    };
    for (const InputConnection &input : _inputs) {
        check(input.featureInput);
        check(input.errorOutput);
    }
    for (const OutputConnection &output : _outputs) {
        check(output.featureOutput);
        check(output.errorInput);
    }
}

// The first input tensor decides, then the first output tensor; the base class answers only while
// no connection holds a feature tensor.
TensorPlacement MultiConnectionLayer::getPlacement() const {
    for (const InputConnection &input : _inputs)
        if (input.featureInput.has_value())
            return input.featureInput->getPlacement();
    for (const OutputConnection &output : _outputs)
        if (output.featureOutput.has_value())
            return output.featureOutput->getPlacement();
    return Layer::getPlacement();
}

}  // namespace KavoImplementation
