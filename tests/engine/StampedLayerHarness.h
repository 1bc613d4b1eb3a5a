#pragma once

// Runs one physical layer stamped from an API layer outside a network: sources feed its input
// connections and record the errors sent back, sinks take its outputs and supply upstream
// errors, all on one host stream, wired exactly as a stamped network wires them. Backward passes
// are checked against central finite differences of the layer's own forward pass.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Network/StampContext.h"
#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"

namespace KavoTesting {

using KavoImplementation::DataType;
using KavoImplementation::Tensor;
using KavoImplementation::TensorDescriptor;
using KavoImplementation::TensorPlacement;

inline const TensorPlacement cpu(TensorPlacement::MemDevices::CPU, 0);

// Feeds one input connection and records the error sent back to it.
class Source : public KavoImplementation::Layer {
   public:
    void infer(std::optional<Tensor>, std::optional<Tensor>, KavoImplementation::Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, KavoImplementation::Stream) override {}
    void backwardConnection(int, std::optional<Tensor> errorInput, uint32_t) override { received = errorInput; }
    std::optional<Tensor> received;
};

// Takes one output connection; its error output is the gradient handed back.
class Sink : public KavoImplementation::Layer {
   public:
    void infer(std::optional<Tensor>, std::optional<Tensor>, KavoImplementation::Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, KavoImplementation::Stream) override {}
    void forwardConnection(int, std::optional<Tensor> featureInput, bool, uint32_t) override { received = featureInput; }
    std::optional<Tensor> received;
    using KavoImplementation::Layer::_errorOutput;
};

inline double elementAt(const Tensor &tensor, uint64_t i) {
    return tensor.getDataType() == DataType::FP64 ? tensor.getMemPtr<double>()[i] : tensor.getMemPtr<float>()[i];
}

inline void setElement(const Tensor &tensor, uint64_t i, double value) {
    if (tensor.getDataType() == DataType::FP64)
        tensor.getMemPtr<double>()[i] = value;
    else
        tensor.getMemPtr<float>()[i] = static_cast<float>(value);
}

inline bool isReal(const Tensor &tensor) {
    return tensor.getDataType() == DataType::FP32 || tensor.getDataType() == DataType::FP64;
}

class Harness {
   public:
    Harness(const Kavo::Layer &apiLayer, std::vector<Tensor> inputs, uint32_t batchSize = 1, bool validationPass = false)
        : _inputs(std::move(inputs)), _stream(cpu), _batchSize(batchSize), _validationPass(validationPass) {
        Kavo::StampContext context;
        context.placement = cpu;
        context.stream = _stream;
        context.batchSize = batchSize;
        _layer = apiLayer.stamp(context);
        EXPECT_TRUE(_layer != nullptr);
        _layer->setConnectToBackPropErrorIn(true);
        for (uint32_t i = 0; i < _inputs.size(); ++i) {
            _sources.push_back(std::make_unique<Source>());
            _layer->connectToPreviousLayer(_sources.back().get(), _inputs[i], _stream, true, static_cast<int>(i));
        }
        for (uint32_t j = 0; j < apiLayer.getAllOutputTensors().size(); ++j) {
            _sinks.push_back(std::make_unique<Sink>());
            _layer->connectToNextLayer(_sinks.back().get(), static_cast<int>(j), 0);
        }
        _layer->compile();
        _layer->initialize();
    }
    ~Harness() { _layer->cleanup(); }

    const std::vector<Tensor> &inputs() const { return _inputs; }
    KavoImplementation::Layer &layer() { return *_layer; }
    bool hasErrorOutput(uint32_t input) const {
        if (auto *multi = dynamic_cast<KavoImplementation::MultiConnectionLayer *>(_layer.get()))
            return multi->getErrorOutput(input).has_value();
        return input == 0 && _layer->getErrorOutput().has_value();
    }
    // The error tensor a sink hands back (absent when the layer asked for none).
    std::optional<Tensor> sinkError(uint32_t output) const { return _sinks.at(output)->_errorOutput; }

    std::vector<Tensor> forward() {
        for (uint32_t i = 0; i < _inputs.size(); ++i)
            _layer->forwardConnection(static_cast<int>(i), _inputs[i], _validationPass, _batchSize);
        _stream.synchronize();
        std::vector<Tensor> outputs;
        for (const auto &sink : _sinks)
            outputs.push_back(sink->received.value());
        return outputs;
    }

    // Sends the upstream gradients (zero for non-real outputs); returns the error of every input.
    std::vector<std::optional<Tensor>> backward(const std::vector<std::vector<double>> &upstream) {
        for (uint32_t j = 0; j < _sinks.size(); ++j) {
            // Integer outputs (offsets, lengths) carry no error.
            if (!_sinks[j]->_errorOutput.has_value())
                continue;
            const Tensor error = _sinks[j]->_errorOutput.value();
            std::memset(error.getMemPtr<char>(), 0, error.getArraySizeInBytes());
            for (uint64_t e = 0; e < upstream[j].size(); ++e)
                setElement(error, e, upstream[j][e]);
        }
        for (uint32_t j = 0; j < _sinks.size(); ++j)
            _layer->backwardConnection(static_cast<int>(j), _sinks[j]->_errorOutput, _batchSize);
        _stream.synchronize();
        std::vector<std::optional<Tensor>> errors;
        for (const auto &source : _sources)
            errors.push_back(source->received);
        return errors;
    }

   private:
    std::vector<Tensor> _inputs;
    KavoImplementation::Stream _stream;
    uint32_t _batchSize;
    bool _validationPass;
    std::shared_ptr<KavoImplementation::Layer> _layer;
    std::vector<std::unique_ptr<Source>> _sources;
    std::vector<std::unique_ptr<Sink>> _sinks;
};

inline Tensor realTensor(DataType type, std::vector<uint64_t> dimensions, std::mt19937 &random) {
    Tensor tensor(cpu, TensorDescriptor(type, std::move(dimensions)));
    std::uniform_real_distribution<double> uniform(-2.0, 2.0);
    for (uint64_t e = 0; e < tensor.getTotalNumElements(); ++e)
        setElement(tensor, e, uniform(random));
    return tensor;
}

template <typename T>
Tensor integerTensor(DataType type, const std::vector<T> &values) {
    Tensor tensor(cpu, TensorDescriptor(type, {values.size()}));
    std::memcpy(tensor.getMemPtr<void>(), values.data(), values.size() * sizeof(T));
    return tensor;
}

inline Tensor offsetsTensor(const std::vector<uint32_t> &offsets) { return integerTensor(DataType::UINT32, offsets); }

// loss = sum over real outputs of weight * output. Checks d loss / d input, for every element of
// every real input, against the central difference of the loss; differentiable inputs are listed,
// the others must receive no error.
inline void expectGradientsMatchFiniteDifferences(Harness &harness,
                                                  const std::vector<bool> &differentiable,
                                                  double step,
                                                  double tolerance) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<Tensor> outputs = harness.forward();
    std::vector<std::vector<double>> weights(outputs.size());
    for (size_t j = 0; j < outputs.size(); ++j)
        if (isReal(outputs[j]))
            for (uint64_t e = 0; e < outputs[j].getTotalNumElements(); ++e)
                weights[j].push_back(uniform(random));
    auto loss = [&]() {
        const std::vector<Tensor> current = harness.forward();
        double sum = 0.0;
        for (size_t j = 0; j < current.size(); ++j)
            for (uint64_t e = 0; e < weights[j].size(); ++e)
                sum += weights[j][e] * elementAt(current[j], e);
        return sum;
    };
    harness.forward();
    const std::vector<std::optional<Tensor>> errors = harness.backward(weights);
    ASSERT_EQ(errors.size(), differentiable.size());
    for (size_t i = 0; i < differentiable.size(); ++i) {
        ASSERT_EQ(errors[i].has_value(), bool(differentiable[i])) << "input " << i;
        ASSERT_EQ(harness.hasErrorOutput(static_cast<uint32_t>(i)), bool(differentiable[i])) << "input " << i;
        if (!differentiable[i])
            continue;
        // The analytic error, copied before the loss evaluations below run forward again.
        std::vector<double> analytic;
        for (uint64_t e = 0; e < errors[i]->getTotalNumElements(); ++e)
            analytic.push_back(elementAt(errors[i].value(), e));
        const Tensor &input = harness.inputs()[i];
        for (uint64_t e = 0; e < input.getTotalNumElements(); ++e) {
            const double original = elementAt(input, e);
            setElement(input, e, original + step);
            const double above = loss();
            setElement(input, e, original - step);
            const double below = loss();
            setElement(input, e, original);
            EXPECT_NEAR(analytic[e], (above - below) / (2 * step), tolerance) << "input " << i << " element " << e;
        }
    }
}

}  // namespace KavoTesting
