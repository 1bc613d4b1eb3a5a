#pragma once

#include <vector>

#include "DeepLearning/Implementation/Layers/Layer.h"

namespace KavoImplementation {

// A physical layer with several input and output connections, each with its own feature and
// error tensors and neighbour. Forward work runs once every input of the batch has arrived;
// backward work once every expected error has arrived.
class MultiConnectionLayer : public Layer {
   public:
    MultiConnectionLayer(uint32_t numInputs, uint32_t numOutputs) : _inputs(numInputs), _outputs(numOutputs) {}

    void forwardConnection(int connectionType, std::optional<Tensor> featureInput, bool validationPass,
                           uint32_t batchSize) override;
    void backwardConnection(int connectionType, std::optional<Tensor> errorInput, uint32_t batchSize) override;
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) override {
        forwardConnection(0, std::move(featureInput), validationPass, batchSize);
    }
    void backward(std::optional<Tensor> errorInput, uint32_t batchSize) override {
        backwardConnection(0, std::move(errorInput), batchSize);
    }

    void connectToNextLayer(Layer *nextLayer, int driverConnectionType, int loaderConnectionType) override;
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput, Stream stream,
                                                 bool backPropagateError, int connectionType) override;
    void replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) override;
    void notePreviousConnection(int inputConnection, int previousOutputConnection) override {
        _inputs.at(inputConnection).previousConnectionType = previousOutputConnection;
        if (inputConnection == 0)
            _previousLayerConnectionType = previousOutputConnection;
    }
    void ensureNoDeviceCrossing() override;
    TensorPlacement getPlacement() const override;
    bool lacksErrorOutput() const override;
    bool receivesErrors() const override;
    bool withdrawErrorOutputs() override;
    void initialize() override;

    // Before the output is connected: its value is computed inside its consumer's merged plan and
    // never stored, so the connection carries a described tensor (shape and type, no storage).
    void setOutputComputedByConsumer(uint32_t connection) {
        KAVO_CHECK_TEXT(!_compiled, "!compiled");
        _outputs.at(connection).computedByConsumer = true;
    }
    // Before compiling: the consumer will not compute that value after all, so it gets storage,
    // on both sides of the connection. Returns the stored tensor.
    Tensor storeFeatureOutput(uint32_t connection);

    uint32_t getNumInputConnections() const { return static_cast<uint32_t>(_inputs.size()); }
    std::optional<Tensor> getFeatureInput(uint32_t connection) const { return _inputs.at(connection).featureInput; }
    std::optional<Tensor> getFeatureOutput(uint32_t connection) const { return _outputs.at(connection).featureOutput; }
    std::optional<Tensor> getErrorInput(uint32_t connection) const { return _outputs.at(connection).errorInput; }
    std::optional<Tensor> getErrorOutput(uint32_t connection) const { return _inputs.at(connection).errorOutput; }
    using Layer::getErrorInput;
    using Layer::getErrorOutput;
    using Layer::getFeatureInput;
    using Layer::getFeatureOutput;

    // Single-tensor work is expressed through the connection hooks below.
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}

   protected:
    // Output tensor of one output connection (default: like the first input).
    virtual std::optional<Tensor> createFeatureOutputTensor(uint32_t outputConnection);
    // The described tensor (no storage) of an output its consumer computes (default: like the
    // first input).
    virtual Tensor describeFeatureOutputTensor(uint32_t outputConnection);
    // Whether an input connection carries a described tensor (its producer's value is computed in
    // this layer's merged plan).
    bool hasDescribedInput() const;
    // Error tensor sent back on one input connection, or none.
    virtual std::optional<Tensor> createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError);
    // Enqueue the forward work of the whole layer once all inputs are present.
    virtual void computeForward(bool validationPass, uint32_t batchSize) = 0;
    // Enqueue the backward work once every connected error input is present.
    virtual void computeBackward(uint32_t batchSize) = 0;

    struct InputConnection {
        std::optional<Tensor> featureInput;
        std::optional<Tensor> errorOutput;
        Stream stream;
        Layer *previousLayer = nullptr;
        int previousConnectionType = 0;
        bool connected = false;
        bool arrived = false;
    };
    struct OutputConnection {
        std::optional<Tensor> featureOutput;
        std::optional<Tensor> errorInput;
        Layer *nextLayer = nullptr;
        int nextConnectionType = 0;
        bool connected = false;
        bool errorArrived = false;
        bool computedByConsumer = false;
    };
    std::vector<InputConnection> _inputs;
    std::vector<OutputConnection> _outputs;
};

}  // namespace KavoImplementation
