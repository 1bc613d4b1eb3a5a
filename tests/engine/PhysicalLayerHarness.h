#pragma once

// Drives one physical layer outside a network: a feeder in front of it supplies the feature input
// and receives the error the layer sends back; a collector behind it takes the output and supplies
// the error. Lets tests check forward and backward results without a training pass.

#include <optional>
#include <vector>

#include "DeepLearning/Implementation/Layers/Layer.h"

namespace KavoTesting {

using namespace KavoImplementation;

class Feeder : public Layer {
   public:
    explicit Feeder(Tensor output, bool wantsError = true) : _output(std::move(output)), _wantsError(wantsError) {
        _stream = Stream(_output.getPlacement());
        setConnectToBackPropErrorIn(true);
    }
    std::optional<Tensor> createFeatureOutputTensor() override { return _output; }
    bool lacksErrorOutput() const override { return !_wantsError; }
    void backwardConnection(int connectionType, std::optional<Tensor> errorInput, uint32_t) override {
        receivedErrors.push_back(errorInput);
    }
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    using Layer::_errorInput;

    std::vector<std::optional<Tensor>> receivedErrors;

   private:
    Tensor _output;
    bool _wantsError;
};

class Collector : public Layer {
   public:
    Collector() { setConnectToBackPropErrorIn(true); }
    void infer(std::optional<Tensor> input, std::optional<Tensor>, Stream) override { lastInput = input; }
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    using Layer::_errorOutput;
    using Layer::_featureInput;

    std::optional<Tensor> lastInput;
};

// feeder -> layer -> collector, connected, compiled and running.
struct Chain {
    Chain(Layer &layer, Tensor input, bool backward = true) : feeder(std::move(input), backward), layer(layer) {
        layer.setConnectToBackPropErrorIn(backward);
        feeder.connectToNextLayer(&layer, 0, 0);
        layer.connectToNextLayer(&collector, 0, 0);
        for (Layer *each : std::initializer_list<Layer *>{&feeder, &layer, &collector}) {
            each->compile();
            each->initialize();
        }
    }
    void forward(uint32_t batchSize) {
        layer.forwardConnection(0, feeder.createFeatureOutputTensor(), false, batchSize);
        layer.getStream().synchronize();
    }
    // Sends the collector's error tensor back through the layer; returns what the feeder got.
    std::optional<Tensor> backward(uint32_t batchSize) {
        layer.backwardConnection(0, collector._errorOutput, batchSize);
        layer.getStream().synchronize();
        return feeder.receivedErrors.empty() ? std::nullopt : feeder.receivedErrors.back();
    }

    Feeder feeder;
    Layer &layer;
    Collector collector;
};

}  // namespace KavoTesting
