#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

class Event;

// Two handles of the same memory seen the same way (physical tensor identity).
bool sameTensor(const Tensor &a, const Tensor &b);

// A physical layer of one stamp of a placed network. It owns its feature and error tensors,
// knows its neighbours, and runs forward and backward work on its stream, handing each result to
// the next (or previous) layer.
//
// Lifecycle: constructed -> connected (connectToNextLayer drives connectToPreviousLayer on the
// consumer) -> compiled -> running (initialize) -> cleaned up.
//
// Neighbours are addressed by connection type: the driver tells the consumer which of the
// consumer's connections a tensor arrives on, and the consumer answers errors on that connection.
class Layer {
   public:
    Layer() = default;
    virtual void compile() {
        preCompile();
        compileImpl();
        postCompile();
    }
    virtual ~Layer() = default;
    Layer(const Layer &) = delete;
    Layer &operator=(const Layer &) = delete;

    virtual void setName(const std::string &name) {
        KAVO_CHECK_TEXT(this->_name.empty(), "this->name.empty()");
        _name = name;
    }
    virtual std::string getName() const { return _name; }

    virtual void initialize() {
        KAVO_CHECK_TEXT(_compiled, "compiled");
        KAVO_CHECK_TEXT(!_running, "!running");
        _running = true;
    }
    virtual void cleanup() { _running = false; }

    virtual std::optional<Tensor> createFeatureOutputTensor() {
        KAVO_CHECK_TEXT(_featureInput.has_value(), "featureInput.has_value()");
        return _featureInput->clone();
    }

    virtual void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize);
    virtual void backward(std::optional<Tensor> errorInput, uint32_t batchSize);
    // Entry points used by neighbours: a tensor arriving on one connection of this layer.
    virtual void forwardConnection(int connectionType, std::optional<Tensor> featureInput, bool validationPass,
                                   uint32_t batchSize) {
        forward(std::move(featureInput), validationPass, batchSize);
    }
    virtual void backwardConnection(int connectionType, std::optional<Tensor> errorInput, uint32_t batchSize) {
        backward(std::move(errorInput), batchSize);
    }

    virtual void connectToNextLayer(Layer *nextLayer, int driverConnectionType, int loaderConnectionType);
    virtual bool acceptsFeatureInput() const { return true; }
    // Errors flow only to floating-point values: integer inputs (indices, offsets, labels) are
    // structure and have no gradient.
    virtual std::optional<Tensor> createErrorOutputTensor(bool backPropagateError) {
        if (backPropagateError && !isInferenceOnly() && _featureInput.has_value() &&
            !TensorDescriptor::isIntegralType(_featureInput->getDataType()))
            return _featureInput->clone();
        return std::nullopt;
    }
    virtual std::optional<Tensor> connectToPreviousLayer(
        Layer *previousLayer, std::optional<Tensor> featureInput, Stream stream, bool backPropagateError, int connectionType);
    // The consumer's error tensor `oldErrorInput` is replaced (or withdrawn when empty).
    virtual void replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput);
    // Told by the driver right after connectToPreviousLayer: which of the driver's output
    // connections feeds this layer's input connection (errors are answered on it).
    virtual void notePreviousConnection(int inputConnection, int previousOutputConnection) {
        _previousLayerConnectionType = previousOutputConnection;
    }
    virtual void ensureNoDeviceCrossing();

    virtual TensorPlacement getPlacement() const;
    virtual bool isInferenceOnly() const { return _inferenceOnly; }
    virtual void setConstructForInferenceOnly(bool inferenceOnly) {
        KAVO_CHECK_TEXT(!_compiled, "!compiled");
        _inferenceOnly = inferenceOnly;
    }
    virtual void setConnectToBackPropErrorIn(bool connect) {
        KAVO_CHECK_TEXT(!_compiled, "!compiled");
        _connectToBackPropErrorIn = connect;
    }
    virtual bool connectsToBackPropErrorIn() const { return _connectToBackPropErrorIn; }
    // True when the layer needs no error from its consumer (it neither passes gradients on nor
    // learns from them). Trainable layers answer false even without an error output.
    virtual bool lacksErrorOutput() const { return !_errorOutput.has_value(); }

    // True for layers that begin the backward pass themselves (losses): they send errors to their
    // producers without receiving any.
    virtual bool startsBackwardPass() const { return false; }
    // True when a consumer sends this layer errors.
    virtual bool receivesErrors() const { return _errorInput.has_value(); }
    // Stops sending errors to the producers (no error will ever reach this layer, so none would
    // be sent, and producers must not wait for one). True when an error output was withdrawn.
    virtual bool withdrawErrorOutputs();

    virtual std::optional<Tensor> getFeatureInput() const { return _featureInput; }
    virtual std::optional<Tensor> getFeatureOutput() const { return _featureOutput; }
    virtual std::optional<Tensor> getErrorInput() const { return _errorInput; }
    virtual std::optional<Tensor> getErrorOutput() const { return _errorOutput; }
    virtual Stream getStream() const { return _stream; }
    virtual std::vector<Stream> getStreams() const;
    virtual std::vector<Event> getSynchronizeEvents();

    virtual uint64_t getFanIn() const;
    virtual uint64_t getFanOut() const;
    virtual uint64_t getFanOutFactor() const { return 1; }

    virtual std::string getLayerType() const { return "Layer"; }
    virtual bool isRunning() const { return _running; }

    // Enqueue this layer's computation on the stream.
    virtual void infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) = 0;
    virtual void backProp(std::optional<Tensor> dataIn, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                          Stream stream) = 0;

   protected:
    // Hands a tensor (or a replaced error tensor) to a neighbour. A pass runs these calls one after
    // another from the outermost one, depth first in the order they were made, instead of nesting
    // each inside the caller's: a chain of layers would otherwise take a stack frame per layer,
    // and a deep network would overflow the thread's stack. The caller's own work after the call
    // therefore runs before the neighbour's.
    static void sendForward(Layer *to, int connectionType, std::optional<Tensor> featureInput, bool validationPass,
                            uint32_t batchSize);
    static void sendBackward(Layer *to, int connectionType, std::optional<Tensor> errorInput, uint32_t batchSize);
    static void sendErrorInputReplacement(Layer *to, std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput);

    virtual void preCompile() { KAVO_CHECK_TEXT(!_compiled, "!compiled"); }
    virtual void compileImpl() {}
    virtual void postCompile() { _compiled = true; }

    std::optional<Tensor> _featureInput;
    std::optional<Tensor> _featureOutput;
    std::optional<Tensor> _errorInput;
    std::optional<Tensor> _errorOutput;
    Stream _stream;
    std::optional<Layer *> _nextLayer;
    std::optional<Layer *> _previousLayer;
    // The next layer's input connection that our output feeds, and the previous layer's output
    // connection that feeds us.
    int _nextLayerConnectionType = 0;
    int _previousLayerConnectionType = 0;
    bool _running = false;
    bool _compiled = false;
    std::string _name;
    bool _inferenceOnly = false;
    bool _connectToBackPropErrorIn = false;
};

}  // namespace KavoImplementation
