#pragma once

// CustomLayer: a layer whose computation is a dynamic expression (usually built by Python code).
//
// A custom layer has named inputs and named outputs. Each interface is one application of the
// layer: a map from every input name to a tensor, and the map from every output name to the
// tensor it yields; all interfaces share the layer's parameters. Interfaces are all dense or all
// ragged; the ragged inputs of one interface share one row partition, and ragged outputs keep it.
//
// The layer is accepted only after its expression was probed on stand-in tensors (see
// DynamicExpressionProbe.h): the probe infers the outputs when no output interface is given and
// refuses expressions a layer cannot run. Physically, the expression is prepared for each stamp
// and differentiated for the inputs and parameters that need gradients.
//
// Parameters are named like inputs; the expression reads them under their names, and the
// batch-validity mask (1 for the valid examples of a batch, 0 for padding) under
// BATCH_VALIDITY_MASK_NAME when the layer uses batch validity.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Implementation/Layers/Metrics/MetricAggregation.h"
#include "DeepLearning/Api/Layers/TrainableLayer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Expression/DynamicExpression.h"

namespace Kavo {

class Optimizer;

class CustomLayer : public TrainableLayer {
   public:
    class Builder;
    using TensorInterface = std::unordered_map<std::string, Tensor>;
    using RaggedTensorInterface = std::unordered_map<std::string, RaggedTensor>;

    CustomLayer() = default;
    // Dense interfaces; an empty output-interface list lets the probe infer the outputs.
    CustomLayer(KavoImplementation::DynamicExpression expression,
                std::vector<std::string> inputNames,
                std::vector<std::string> outputNames,
                const std::vector<TensorInterface> &inputInterfaces,
                const std::vector<TensorInterface> &outputInterfaces,
                std::vector<std::shared_ptr<ParameterSpecification>> parameters,
                bool usesBatchValidity,
                bool requiresFullBatch);
    CustomLayer(KavoImplementation::DynamicExpression expression,
                std::vector<std::string> inputNames,
                std::vector<std::string> outputNames,
                const std::vector<RaggedTensorInterface> &inputInterfaces,
                const std::vector<RaggedTensorInterface> &outputInterfaces,
                std::vector<std::shared_ptr<ParameterSpecification>> parameters,
                bool usesBatchValidity,
                bool requiresFullBatch);
    CustomLayer(const CustomLayer &) = default;
    CustomLayer &operator=(const CustomLayer &) = default;
    ~CustomLayer() override = default;
    KAVO_LAYER_COPY_OPERATIONS(CustomLayer)

    std::string getLayerType() const override { return "CustomLayer"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    uint64_t getMemRequirementInBytes(uint32_t batchSize) const override;
    std::vector<KavoImplementation::CudaKernelSourceRecord> getCudaKernelSourceRecords() const override;
    std::vector<KavoImplementation::CudaKernelTrustedKeys> getCudaKernelOutOfBandKeys() const override;

    // Graph: interface-major, inputs (and outputs) in name order; a ragged interface adds its
    // offsets tensor after its values.
    std::vector<Tensor> getAllInputTensors() const override;
    std::vector<Tensor> getAllOutputTensors() const override { return _featureOutputs; }
    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override;
    bool requiresAllInputsBeforeOutput() const override { return true; }
    int getConnectionType(Tensor tensor) const override;

    const KavoImplementation::DynamicExpression &getExpression() const { return *_expression; }
    const std::vector<std::string> &getInputNames() const { return _inputNames; }
    const std::vector<std::string> &getOutputNames() const { return _outputNames; }
    bool usesBatchValidity() const { return _usesBatchValidity; }
    bool requiresFullBatch() const { return _requiresFullBatch; }
    bool isRagged() const { return _ragged; }
    uint32_t getNumInterfaces() const;

    TensorInterface getInputInterface(uint32_t interfaceIndex) const;
    RaggedTensorInterface getRaggedInputInterface(uint32_t interfaceIndex) const;
    // The outputs of the interface applied to exactly these inputs.
    TensorInterface getOutputInterface(const TensorInterface &inputs) const;
    RaggedTensorInterface getRaggedOutputInterface(const RaggedTensorInterface &inputs) const;
    TensorInterface getOutputInterfaceByIndex(uint32_t interfaceIndex) const;
    RaggedTensorInterface getRaggedOutputInterfaceByIndex(uint32_t interfaceIndex) const;
    Tensor getOutput(const std::string &name, uint32_t interfaceIndex) const;
    RaggedTensor getRaggedOutput(const std::string &name, uint32_t interfaceIndex) const;

    // Updates the parameters that have no optimizer of their own (before the network default).
    void attachDefaultOptimizer(std::shared_ptr<Optimizer> optimizer) { _layerOptimizer = std::move(optimizer); }
    const std::shared_ptr<Optimizer> &getDefaultOptimizer() const { return _layerOptimizer; }
    // The definition a saved network rebuilds the expression from; null when the builder gave none.
    const std::shared_ptr<KavoImplementation::ExpressionDefinition> &getExpressionDefinition() const { return _definition; }

   protected:
    // For framework layers made on a custom layer that check their own description and stamp
    // their own physical layer (the attention layers): one dense interface given whole, outputs
    // included; the expression is kept as given, not probed.
    CustomLayer(KavoImplementation::DynamicExpression expression,
                std::vector<std::string> inputNames,
                std::vector<std::string> outputNames,
                TensorInterface inputInterface,
                TensorInterface outputInterface);

    // "CustomLayer layer 7", for messages.
    std::string describe() const { return getLayerType() + " layer " + std::to_string(getId()); }

   private:
    void construct(KavoImplementation::DynamicExpression expression,
                   std::vector<std::string> inputNames,
                   std::vector<std::string> outputNames,
                   std::vector<std::shared_ptr<ParameterSpecification>> parameters,
                   bool usesBatchValidity,
                   bool requiresFullBatch);
    void validateNames() const;
    // Probes every interface; outputs absent from the output interfaces are taken from the probe.
    void probeInterfaces();
    void recordGraphTensors();
    void checkInterfaceIndex(uint32_t interfaceIndex) const;

    std::shared_ptr<KavoImplementation::DynamicExpression> _expression;
    std::shared_ptr<KavoImplementation::ExpressionDefinition> _definition;
    std::vector<std::string> _inputNames;
    std::vector<std::string> _outputNames;
    std::vector<TensorInterface> _inputInterfaces;
    std::vector<TensorInterface> _outputInterfaces;
    std::vector<RaggedTensorInterface> _raggedInputInterfaces;
    std::vector<RaggedTensorInterface> _raggedOutputInterfaces;
    std::map<std::string, std::pair<uint64_t, uint64_t>> _parameterFans;
    std::shared_ptr<Optimizer> _layerOptimizer;
    bool _usesBatchValidity = false;
    bool _requiresFullBatch = false;
    bool _ragged = false;
};

// Collects the pieces of a custom layer and builds it into a network. Header code: every setter
// may be called once (the interface setters any number of times, one kind per side).
class CustomLayer::Builder {
   public:
    virtual ~Builder() = default;
    virtual CustomLayer build();

    virtual Builder &network(Network *network) KAVO_SET_ONCE(_network, network)
    virtual Builder &expression(KavoImplementation::DynamicExpression expression) {
        KAVO_CHECK(this->_expr == nullptr);
        _expr = KavoImplementation::makeSharedDynamicExpression(std::move(expression));
        return *this;
    }
    virtual Builder &inputNames(std::vector<std::string> names)
        KAVO_SET_CHECKED(_inputNames, std::move(names), KAVO_CHECK(this->_inputNames.empty()))
    virtual Builder &outputNames(std::vector<std::string> names)
        KAVO_SET_CHECKED(_outputNames, std::move(names), KAVO_CHECK(this->_outputNames.empty()))
    virtual Builder &inputInterface(const TensorInterface &interface) {
        KAVO_CHECK(_raggedInputInterfaces.empty());
        _inputInterfaces.push_back(interface);
        return *this;
    }
    virtual Builder &inputInterface(const RaggedTensorInterface &interface) {
        KAVO_CHECK(_inputInterfaces.empty());
        _raggedInputInterfaces.push_back(interface);
        return *this;
    }
    virtual Builder &outputInterface(const TensorInterface &interface) {
        KAVO_CHECK(_raggedOutputInterfaces.empty());
        _outputInterfaces.push_back(interface);
        return *this;
    }
    virtual Builder &outputInterface(const RaggedTensorInterface &interface) {
        KAVO_CHECK(_outputInterfaces.empty());
        _raggedOutputInterfaces.push_back(interface);
        return *this;
    }
    virtual Builder &parameter(std::shared_ptr<ParameterSpecification> parameter) {
        KAVO_CHECK(parameter != nullptr);
        _parameters.push_back(std::make_shared<ParameterSpecification>(*parameter));
        return *this;
    }
    virtual Builder &parameters(const std::vector<std::shared_ptr<ParameterSpecification>> &parameters) {
        KAVO_CHECK(this->_parameters.empty());
        _parameters.reserve(parameters.size());
        for (const std::shared_ptr<ParameterSpecification> &parameter : parameters) {
            if (parameter == nullptr)
                throw std::runtime_error("CustomLayer::Builder received a null ParameterSpecification.");
            _parameters.push_back(std::make_shared<ParameterSpecification>(*parameter));
        }
        return *this;
    }
    virtual Builder &optimizer(std::shared_ptr<Optimizer> optimizer)
        KAVO_SET_CHECKED(_layerOptimizer, std::move(optimizer), KAVO_CHECK(this->_layerOptimizer == nullptr))
    virtual Builder &usesBatchValidity() {
        KAVO_CHECK(!_usesBatchValidity);
        KAVO_CHECK(!_requiresFullBatch);
        _usesBatchValidity = true;
        return *this;
    }
    virtual Builder &requiresFullBatch() {
        KAVO_CHECK(!_requiresFullBatch);
        KAVO_CHECK(!_usesBatchValidity);
        _requiresFullBatch = true;
        return *this;
    }

   private:
    std::optional<Network *> _network;
    std::shared_ptr<KavoImplementation::DynamicExpression> _expr;
    std::vector<std::string> _inputNames;
    std::vector<std::string> _outputNames;
    std::vector<TensorInterface> _inputInterfaces;
    std::vector<TensorInterface> _outputInterfaces;
    std::vector<RaggedTensorInterface> _raggedInputInterfaces;
    std::vector<RaggedTensorInterface> _raggedOutputInterfaces;
    std::vector<std::shared_ptr<ParameterSpecification>> _parameters;
    std::shared_ptr<Optimizer> _layerOptimizer;
    bool _usesBatchValidity = false;
    bool _requiresFullBatch = false;
};

inline CustomLayer CustomLayer::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_expr != nullptr);
    KAVO_CHECK(!_inputInterfaces.empty() || !_raggedInputInterfaces.empty());
    KAVO_CHECK(_inputInterfaces.empty() || _raggedInputInterfaces.empty());
    KAVO_CHECK(_outputInterfaces.empty() || _raggedOutputInterfaces.empty());
    if (!_raggedInputInterfaces.empty())
        KAVO_CHECK(_outputInterfaces.empty());
    else
        KAVO_CHECK(_raggedOutputInterfaces.empty());
    if (_inputNames.empty()) {
        _inputNames = _expr->expectedInputNames();
        if (_usesBatchValidity)
            _inputNames.erase(
                std::remove(_inputNames.begin(), _inputNames.end(), std::string(KavoImplementation::BATCH_VALIDITY_MASK_NAME)),
                _inputNames.end());
    }
    if (_outputNames.empty())
        _outputNames = _expr->expectedOutputNames();
    KAVO_CHECK(!_inputNames.empty());
    KAVO_CHECK(!_outputNames.empty());
    KAVO_CHECK(!(_usesBatchValidity && _requiresFullBatch));
    CustomLayer layer = _raggedInputInterfaces.empty()
                            ? CustomLayer(*_expr, _inputNames, _outputNames, _inputInterfaces, _outputInterfaces, _parameters,
                                          _usesBatchValidity, _requiresFullBatch)
                            : CustomLayer(*_expr, _inputNames, _outputNames, _raggedInputInterfaces, _raggedOutputInterfaces,
                                          _parameters, _usesBatchValidity, _requiresFullBatch);
    if (_layerOptimizer)
        layer.attachDefaultOptimizer(_layerOptimizer);
    layer.addToNetwork(_network.value());
    return layer;
}

}  // namespace Kavo
