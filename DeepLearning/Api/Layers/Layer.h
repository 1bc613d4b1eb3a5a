#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Implementation/CudaKernels/CudaKernelSourceRecord.h"

namespace KavoImplementation {
class Layer;
}

namespace Kavo {

class Network;
struct StampContext;

// The API layer: a node of a network under construction. Copies share the id and the graph
// tensors, so the copy a Python object holds and the copy the network keeps describe one layer.
class Layer {
   public:
    Layer() : _id(nextId.fetch_add(1)) {}
    Layer(const Layer &) = default;
    Layer &operator=(const Layer &) = default;
    virtual ~Layer() {
        _featureInput.reset();
        _featureOutput.reset();
    }

    virtual std::string getLayerVersion() const { return "1.0.0"; }
    virtual std::optional<Tensor> getFeatureOutput() const { return _featureOutput; }
    virtual std::optional<Tensor> getFeatureInput() const { return _featureInput; }
    // The outputs that the given input feeds.
    virtual std::vector<Tensor> getOutputsFromInput(Tensor inputTensor);
    // True when the layer can produce nothing until every input has arrived.
    virtual bool requiresAllInputsBeforeOutput() const { return false; }
    virtual void informThatInputConnectionMade(Tensor inputTensor) {}
    virtual void resetGraphTraversalState() {}
    virtual uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const;
    virtual uint64_t getMemRequirementInBytes(uint32_t batchSize) const { return getFeatureOutputMemRequirementInBytes(batchSize); }
    virtual uint64_t getTotalMemRequirementInBytes(uint32_t batchSize) const { return getMemRequirementInBytes(batchSize); }
    // Which connection of the layer a tensor belongs to (0 for single-connection layers).
    virtual int getConnectionType(Tensor tensor) const;
    virtual std::optional<std::string> getInputTensorName(Tensor tensor) const { return std::nullopt; }
    virtual std::optional<std::string> getOutputTensorName(Tensor tensor) const { return std::nullopt; }
    virtual bool outputTensorDimensionsIncludeBatch(Tensor tensor) const { return false; }
    // True for layers whose outputs are consumed outside the graph (network outputs, losses,
    // metrics): graph validation does not require a consumer for them.
    virtual bool outputsLeaveNetwork() const { return false; }
    virtual std::vector<Tensor> getAllInputTensors() const;
    virtual std::vector<Tensor> getAllOutputTensors() const;
    // A copy with a fresh id.
    virtual std::shared_ptr<Layer> clone() const = 0;
    // A copy with the same id (the record a network keeps of a layer added to it).
    virtual std::shared_ptr<Layer> duplicate() const = 0;
    virtual std::string getLayerType() const = 0;
    virtual nlohmann::json architectureJson() const { return nlohmann::json(); }
    // Builds this layer's physical layer for one stamp of a placed network.
    virtual std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const = 0;
    virtual void addToNetwork(Network *network);
    // Custom CUDA-kernel sources the layer's expressions carry, and the keys that protect them.
    virtual std::vector<KavoImplementation::CudaKernelSourceRecord> getCudaKernelSourceRecords() const { return {}; }
    virtual std::vector<KavoImplementation::CudaKernelTrustedKeys> getCudaKernelOutOfBandKeys() const { return {}; }

    uint64_t getId() const { return _id; }
    bool isInitialized() const { return _initialized; }
    // "BilinearGlu" -> "bilinear_glu": the "layer_type" of architecture descriptions.
    static std::string toSnakeCase(const std::string &typeName);

    static std::atomic<uint64_t> nextId;

   protected:
    // A copy of `layer` given a new id: the common body of every clone().
    template <typename LayerClass>
    static std::shared_ptr<Layer> cloneWithNewId(const LayerClass &layer) {
        auto copy = std::make_shared<LayerClass>(layer);
        copy->_id = nextId.fetch_add(1);
        // A clone is another layer: it stops sharing the mutable state that copies of one layer
        // share (training switches), for the classes that have such state.
        if constexpr (requires { copy->detachSharedState(); })
            copy->detachSharedState();
        return copy;
    }
    // The version and snake-case type every architecture description starts with.
    nlohmann::json architectureJsonBase() const;

    std::optional<Tensor> _featureInput;
    std::optional<Tensor> _featureOutput;
    bool _initialized = false;
    uint64_t _id;
};

// Defines clone() and duplicate() for a concrete layer class.
#define KAVO_LAYER_COPY_OPERATIONS(LayerClass)                                                              \
    std::shared_ptr<::Kavo::Layer> clone() const override { return cloneWithNewId<LayerClass>(*this); }     \
    std::shared_ptr<::Kavo::Layer> duplicate() const override { return std::make_shared<LayerClass>(*this); }

// A layer with any number of independent connections, each input feeding its own outputs.
class MultiConnectionLayer : public Layer {
   public:
    std::optional<Tensor> getFeatureOutput() const override {
        KAVO_CHECK_TEXT(_featureOutputs.size() == 1, "featureOutputs.size() == 1");
        return _featureOutputs[0];
    }
    std::optional<Tensor> getFeatureInput() const override {
        KAVO_CHECK_TEXT(_featureInputs.size() == 1, "featureInputs.size() == 1");
        return _featureInputs[0];
    }
    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override { return {getFeatureOutput(inputTensor)}; }
    bool requiresAllInputsBeforeOutput() const override { return false; }
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override;
    int getConnectionType(Tensor tensor) const override;
    std::vector<Tensor> getAllInputTensors() const override { return _featureInputs; }
    std::vector<Tensor> getAllOutputTensors() const override { return _featureOutputs; }

    Tensor getFeatureOutput(Tensor inputTensor) const;
    Tensor getFeatureInput(Tensor outputTensor) const;
    std::vector<Tensor> getFeatureOutputs() const { return _featureOutputs; }
    std::vector<Tensor> getFeatureInputs() const { return _featureInputs; }

   protected:
    // Records one connection: input i produces output i.
    void addConnection(const Tensor &input, const Tensor &output);

    std::vector<Tensor> _featureInputs;
    std::vector<Tensor> _featureOutputs;
    std::map<Tensor, Tensor> _outputTensorFromInputTensor;
    std::map<Tensor, Tensor> _inputTensorFromOutputTensor;
};

}  // namespace Kavo
