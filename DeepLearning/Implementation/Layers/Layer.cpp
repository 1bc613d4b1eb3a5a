/*
 * Wires layers into a chain and moves tensors along it. connectToNextLayer() creates this layer's
 * output, offers it to the consumer and keeps the error tensor the consumer answers with.
 * forward() and backward() enqueue their work on the stream and then pass the result to the
 * neighbour through runInTurn(), which works off a per-thread list instead of recursing. When an
 * error tensor is withdrawn or swapped, replaceErrorInput() carries the change up towards the
 * producers. Connecting has to be finished before compiling, and a pass requires a running layer.
 */
#include "DeepLearning/Implementation/Layers/Layer.h"

#include <set>

#include "DeepLearning/Implementation/Device/Event.h"

namespace KavoImplementation {
// Contents are not compared. Two handles of one memory block with different descriptors count as
// different, and two uninitialized tensors count as equal.
bool sameTensor(const Tensor &a, const Tensor &b) {
    if (a.uninitialized() || b.uninitialized())
        return a.uninitialized() && b.uninitialized();
    return a.getMemPtr<void>() == b.getMemPtr<void>() && a.descriptor() == b.descriptor() &&
           a.getPlacement() == b.getPlacement();
}

namespace {

// A hand-off to a neighbour, waiting its turn. A record rather than a closure: a pass hands on a
// tensor or two per layer, and a closure that holds them takes a heap block each time.
struct HandOff {
    enum class Kind : uint8_t { forward, backward, errorInputReplacement };
    Kind kind;
    Layer *to;
    int connectionType;
    bool validationPass;
    uint32_t batchSize;
    // The tensor handed on (feature input, error input, or the error input replaced), and the
    // replacement.
    std::optional<Tensor> tensor;
    std::optional<Tensor> replacement;

    // The tensors are moved out of the record, so a hand-off can be run once.
    void run() {
        switch (kind) {
            case Kind::forward: to->forwardConnection(connectionType, std::move(tensor), validationPass, batchSize); return;
            case Kind::backward: to->backwardConnection(connectionType, std::move(tensor), batchSize); return;
            case Kind::errorInputReplacement: to->replaceErrorInput(std::move(tensor), std::move(replacement)); return;
        }
    }
};

// The hand-offs the running one made, while a pass runs them in turn on this thread.
thread_local std::vector<HandOff> *tlCallsMade = nullptr;

// The first call on a thread becomes the outermost one and loops until nothing is pending; calls
// made while it runs are only recorded in its list. If A hands on to B and then C, and B hands on
// to D, the order is A, B, D, C, at constant stack depth.
void runInTurn(HandOff call) {
    if (tlCallsMade != nullptr) {
        tlCallsMade->push_back(std::move(call));
        return;
    }
    // The lists keep their capacity from pass to pass on this thread, so a pass allocates none;
    // a call that throws leaves them empty.
    thread_local std::vector<HandOff> pending, made;
    // The destructor also runs when a hand-off throws. If tlCallsMade stayed set, later calls on
    // this thread would be recorded but never run.
    struct Reset {
        ~Reset() {
            tlCallsMade = nullptr;
            pending.clear();
            made.clear();
        }
    } reset;
    pending.push_back(std::move(call));
    tlCallsMade = &made;
    while (!pending.empty()) {
        HandOff next = std::move(pending.back());
        pending.pop_back();
        next.run();
        // Pending is a stack, so the new calls go on in reverse: the first one made ends up on top
        // and runs next, ahead of older pending work.
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            pending.push_back(std::move(*it));
        made.clear();
    }
}

}  // namespace

// Each call runs once: it hands its tensors on rather than copying them again.
void Layer::sendForward(Layer *to, int connectionType, std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) {
    runInTurn(HandOff{HandOff::Kind::forward, to, connectionType, validationPass, batchSize, std::move(featureInput), std::nullopt});
}

void Layer::sendBackward(Layer *to, int connectionType, std::optional<Tensor> errorInput, uint32_t batchSize) {
    runInTurn(HandOff{HandOff::Kind::backward, to, connectionType, false, batchSize, std::move(errorInput), std::nullopt});
}

void Layer::sendErrorInputReplacement(Layer *to, std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) {
    runInTurn(HandOff{HandOff::Kind::errorInputReplacement, to, 0, false, 0, std::move(oldErrorInput), std::move(newErrorInput)});
}

void Layer::forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) {
    KAVO_CHECK_TEXT(_running, "running");
    // The tensor handed in is what gets computed on, not the stored _featureInput; the result goes
    // into the output tensor fixed at connection time.
    infer(std::move(featureInput), _featureOutput, _stream);
    if (_nextLayer.has_value())
        sendForward(_nextLayer.value(), _nextLayerConnectionType, _featureOutput, validationPass, batchSize);
}

void Layer::backward(std::optional<Tensor> errorInput, uint32_t batchSize) {
    KAVO_CHECK_TEXT(_running, "running");
    // Without an error the backward pass ends here, and the previous layer is not called either.
    if (!errorInput.has_value())
        return;
    backProp(_featureInput, errorInput, _errorOutput, _stream);
    if (_previousLayer.has_value())
        sendBackward(_previousLayer.value(), _previousLayerConnectionType, _errorOutput, batchSize);
}

// The driver's half of making a connection. The output tensor must exist before the consumer is
// called, because the consumer derives its error tensor from it. The consumer's answer becomes
// _errorInput, which must match the output in descriptor and placement when both exist.
void Layer::connectToNextLayer(Layer *nextLayer, int driverConnectionType, int loaderConnectionType) {
    KAVO_CHECK_TEXT(!_compiled, "!compiled");
    KAVO_CHECK_TEXT(!this->_nextLayer.has_value(), "!this->nextLayer.has_value()");
    _nextLayer = nextLayer;
    _nextLayerConnectionType = loaderConnectionType;
    if (nextLayer->acceptsFeatureInput())
        _featureOutput = createFeatureOutputTensor();
    else
        _featureOutput.reset();

    // An error is requested only if this layer was told to connect to one and has a use for it; by
    // default that use is an error output of its own.
    const bool backPropagateError = connectsToBackPropErrorIn() && !lacksErrorOutput();
    _errorInput = nextLayer->connectToPreviousLayer(this, _featureOutput, _stream, backPropagateError, loaderConnectionType);
    // This layer has a single output, hence output connection 0.
    nextLayer->notePreviousConnection(loaderConnectionType, 0);

    if (!_errorInput.has_value() && _errorOutput.has_value() && _previousLayer.has_value()) {
        // Nothing comes back from the consumer: prune the backward path up the chain.
        sendErrorInputReplacement(_previousLayer.value(), _errorOutput, std::nullopt);
        // The hand-off above took its own copy of the handle, so clearing the member is fine even
        // when the neighbour runs later.
        _errorOutput.reset();
    }
    if (_errorInput.has_value() && _featureOutput.has_value()) {
        KAVO_CHECK_TEXT(_errorInput.value().getDescriptor() == _featureOutput.value().getDescriptor(),
                        "errorInput.value().getDescriptor() == featureOutput.value().getDescriptor()");
        KAVO_CHECK_TEXT(_errorInput.value().getPlacement() == _featureOutput.value().getPlacement(),
                        "errorInput.value().getPlacement() == featureOutput.value().getPlacement()");
    }
    ensureNoDeviceCrossing();
}

// The consumer's half. It takes over the driver's stream, so both enqueue on the same one, and
// returns its error output, which is empty when no error will flow back. The checks allow one
// producer per layer.
std::optional<Tensor> Layer::connectToPreviousLayer(
    Layer *previousLayer, std::optional<Tensor> featureInput, Stream stream, bool backPropagateError, int connectionType) {
    KAVO_CHECK_TEXT(!_compiled, "!compiled");
    KAVO_CHECK_TEXT(!this->_previousLayer.has_value(), "!this->previousLayer.has_value()");
    KAVO_CHECK_TEXT(!this->_featureInput.has_value(), "!this->featureInput.has_value()");
    KAVO_CHECK_TEXT(!this->_errorOutput.has_value(), "!this->errorOutput.has_value()");
    if (backPropagateError)
        KAVO_CHECK(featureInput.has_value());
    _previousLayer = previousLayer;
    _stream = stream;
    _featureInput = featureInput;
    _errorOutput = createErrorOutputTensor(backPropagateError);
    return _errorOutput;
}

// The old tensor must be the one currently held, if there is one. A withdrawal always travels on
// to the producer when this layer has an error output. A swap travels on only if the layer works
// in place, with error input and output being the same tensor; otherwise the layer keeps writing
// its own error output and the producer need not know.
void Layer::replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) {
    KAVO_CHECK(oldErrorInput.has_value());
    if (_errorInput.has_value())
        KAVO_CHECK_TEXT(sameTensor(oldErrorInput.value(), _errorInput.value()), "oldErrorInput.value() == errorInput.value()");
    if (_errorOutput.has_value()) {
        const bool inPlace = _errorInput.has_value() && sameTensor(_errorOutput.value(), _errorInput.value());
        if (!newErrorInput.has_value() || inPlace) {
            if (_previousLayer.has_value())
                sendErrorInputReplacement(_previousLayer.value(), _errorOutput, newErrorInput);
            _errorOutput = newErrorInput;
        }
    }
    _errorInput = newErrorInput;
}

bool Layer::withdrawErrorOutputs() {
    if (!_errorOutput.has_value())
        return false;
    // This must come before the reset, since the producer needs the old tensor to check it against
    // its own.
    if (_previousLayer.has_value())
        sendErrorInputReplacement(_previousLayer.value(), _errorOutput, std::nullopt);
    _errorOutput.reset();
    return true;
}

void Layer::ensureNoDeviceCrossing() {
    // A missing tensor agrees with any placement, so partly connected layers pass.
    auto samePlacement = [](const std::optional<Tensor> &a, const std::optional<Tensor> &b) {
        return !a.has_value() || !b.has_value() || a->getPlacement() == b->getPlacement();
    };
    if (_featureInput.has_value()) {
        KAVO_CHECK_TEXT(samePlacement(_featureInput, _featureOutput),
                        "featureInput.value().getPlacement() == featureOutput.value().getPlacement()");
        KAVO_CHECK_TEXT(samePlacement(_featureInput, _errorInput),
                        "featureInput.value().getPlacement() == errorInput.value().getPlacement()");
        KAVO_CHECK_TEXT(samePlacement(_featureInput, _errorOutput),
                        "featureInput.value().getPlacement() == errorOutput.value().getPlacement()");
    }
    if (_featureOutput.has_value()) {
        KAVO_CHECK_TEXT(samePlacement(_featureOutput, _errorOutput),
                        "featureOutput.value().getPlacement() == errorOutput.value().getPlacement()");
        KAVO_CHECK_TEXT(samePlacement(_featureOutput, _errorInput),
                        "featureOutput.value().getPlacement() == errorInput.value().getPlacement()");
    }
    KAVO_CHECK_TEXT(samePlacement(_errorInput, _errorOutput), "errorInput.value().getPlacement() == errorOutput.value().getPlacement()");
}

TensorPlacement Layer::getPlacement() const {
    // The first tensor present decides; ensureNoDeviceCrossing() holds the four to one placement.
    // An unconnected layer reports CPU 0.
    for (const std::optional<Tensor> *tensor : {&_errorInput, &_errorOutput, &_featureInput, &_featureOutput})
        if (tensor->has_value())
            return tensor->value().getPlacement();
    return TensorPlacement(TensorPlacement::MemDevices::CPU, 0);
}

std::vector<Stream> Layer::getStreams() const {
    if (_stream.isInitialized())
        return {_stream};
    return {};
}

std::vector<Event> Layer::getSynchronizeEvents() {
    std::vector<Event> events;
    // Streams are told apart by id, so a stream listed twice yields a single event.
    std::set<uint64_t> seen;
    for (Stream &stream : getStreams())
        if (seen.insert(stream.getId()).second)
            events.push_back(stream.putEvent(false, true));
    return events;
}

// Dimension 0 is left out as the batch: an input of {32, 10, 4} gives 10 * 4 = 40. A tensor with
// one dimension gives 1.
uint64_t Layer::getFanIn() const {
    KAVO_CHECK_TEXT(_featureInput.has_value(), "featureInput.has_value()");
    const std::vector<uint64_t> &dimensions = _featureInput->getDimensions();
    uint64_t fanIn = 1;
    for (size_t i = 1; i < dimensions.size(); ++i)
        fanIn *= dimensions[i];
    return fanIn;
}

uint64_t Layer::getFanOut() const {
    KAVO_CHECK_TEXT(_featureOutput.has_value(), "featureOutput.has_value()");
    const std::vector<uint64_t> &dimensions = _featureOutput->getDimensions();
    uint64_t fanOut = 1;
    for (size_t i = 1; i < dimensions.size(); ++i)
        fanOut *= dimensions[i];
    // The next layer can scale the result through its factor, which is 1 unless overridden.
    if (_nextLayer.has_value())
        fanOut *= _nextLayer.value()->getFanOutFactor();
    return fanOut;
}

}  // namespace KavoImplementation
