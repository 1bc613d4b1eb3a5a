#pragma once

#include <optional>
#include <stdexcept>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/TrainingDropoutControllable.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

using KavoImplementation::TrainingDropoutControllable;

// Inverted dropout while training: each element is zeroed with probability p and the others are
// scaled by 1 / (1 - p); inference (and training with dropout switched off) passes the input
// through. A ragged input keeps its row partition; only its active packed values are dropped, so
// the offsets are a second input of the layer.
class DropOut : public Layer, public TrainingDropoutControllable {
   public:
    class Builder;

    DropOut() = default;
    KAVO_LAYER_COPY_OPERATIONS(DropOut)

    std::string getLayerType() const override { return "DropOut"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    // Packed ragged values are sized by their capacity, not per example.
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override {
        return isRagged() ? getFeatureOutput()->getTotalSizeInBytes() : Layer::getFeatureOutputMemRequirementInBytes(batchSize);
    }
    std::vector<Tensor> getAllInputTensors() const override;
    int getConnectionType(Tensor tensor) const override;

    float getDropProportion() const { return _dropProportion; }
    bool isRagged() const { return _raggedFeatureInput.has_value(); }
    std::optional<RaggedTensor> getRaggedFeatureInput() const { return _raggedFeatureInput; }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return _raggedFeatureOutput; }

   private:
    float _dropProportion = 0.0f;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<RaggedTensor> _raggedFeatureOutput;
};

class DropOut::Builder {
   public:
    virtual DropOut build();
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &featureInput(const Tensor &featureInput)
        KAVO_SET_ONCE(_featureInput, featureInput,
                      KAVO_CHECK(!this->_raggedFeatureInput.has_value());
                      KAVO_CHECK_TEXT(featureInput.isInitialized(), "_featureInput.isInitialized()"))
    virtual Builder &featureInput(const RaggedTensor &featureInput) {
        KAVO_CHECK(!this->_featureInput.has_value());
        KAVO_CHECK(!this->_raggedFeatureInput.has_value());
        KAVO_CHECK_TEXT(featureInput.isInitialized(), "_featureInput.isInitialized()");
        _raggedFeatureInput = featureInput;
        _featureInput = featureInput.getValues();
        return *this;
    }
    virtual Builder &dropProportion(float dropProportion)
        KAVO_SET_ONCE(_dropProportion, dropProportion,
                      KAVO_CHECK_TEXT(dropProportion >= 0.0f, "_dropProportion >= 0.0f");
                      KAVO_CHECK_TEXT(dropProportion <= 1.0f, "_dropProportion <= 1.0f"))

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<float> _dropProportion;
};

}  // namespace Kavo
