#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// Joins two or more tensors along one axis of their per-example dimensions. Either every input
// is dense, or every input is ragged over one shared row partition and the join is along a
// trailing value axis (the shared offsets are then one more input port).
class Concatenate : public MultiConnectionLayer {
   public:
    class Builder;

    Concatenate() = default;
    KAVO_LAYER_COPY_OPERATIONS(Concatenate)

    std::string getLayerType() const override { return "Concatenate"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    bool requiresAllInputsBeforeOutput() const override { return true; }
    // Packed ragged values are sized by their capacity, not per example.
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override {
        return isRagged() ? _featureOutputs[0].getTotalSizeInBytes() : MultiConnectionLayer::getFeatureOutputMemRequirementInBytes(batchSize);
    }

    uint32_t getConcatenationAxis() const { return _concatenationAxis; }
    bool isRagged() const { return !_raggedFeatureInputs.empty(); }
    const std::vector<RaggedTensor> &getRaggedFeatureInputs() const { return _raggedFeatureInputs; }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return _raggedFeatureOutput; }

   private:
    uint32_t _concatenationAxis = 0;
    std::vector<RaggedTensor> _raggedFeatureInputs;
    std::optional<RaggedTensor> _raggedFeatureOutput;
};

class Concatenate::Builder {
   public:
    virtual Concatenate build();
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &featureInput(const Tensor &featureInput) {
        KAVO_CHECK(_raggedFeatureInputs.empty());
        KAVO_CHECK_TEXT(!featureInput.getDimensions().empty(), "!_featureInput.getDimensions().empty()");
        _featureInputs.push_back(featureInput);
        if (_featureInputs.size() > 1)
            KAVO_CHECK(_featureInputs.back().getDataType() == _featureInputs.front().getDataType());
        return *this;
    }
    virtual Builder &featureInput(const RaggedTensor &featureInput) {
        KAVO_CHECK(_featureInputs.empty());
        KAVO_CHECK_TEXT(featureInput.isInitialized(), "_featureInput.isInitialized()");
        _raggedFeatureInputs.push_back(featureInput);
        return *this;
    }
    virtual Builder &concatenationAxis(uint32_t concatenationAxis) KAVO_SET_ONCE(_concatenationAxis, concatenationAxis)

   private:
    Concatenate buildRagged(Concatenate layer);
    Concatenate buildDense(Concatenate layer);

    std::optional<Network *> _network;
    std::vector<Tensor> _featureInputs;
    std::vector<RaggedTensor> _raggedFeatureInputs;
    std::optional<uint32_t> _concatenationAxis;
};

}  // namespace Kavo
