/*
 * An identity layer that cuts the backward flow, with a Builder that accepts either a plain or a
 * ragged tensor. For a ragged input the Builder also stores the packed values as the plain input,
 * so build() follows one path for both kinds and adds the ragged views at the end.
 */
#pragma once

#include <optional>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// Identity forward (the output aliases the input's storage); backward sends no error into the
// input. A ragged input keeps its row partition.
class StopGradient : public Layer {
   public:
    class Builder;

    StopGradient() = default;
    KAVO_LAYER_COPY_OPERATIONS(StopGradient)

    std::string getLayerType() const override { return "StopGradient"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    // The output is the input's storage: nothing is allocated for it.
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override { return 0; }

    bool isRagged() const { return _raggedFeatureInput.has_value(); }
    // Empty when the layer was built from a plain tensor; isRagged() tells the two cases apart.
    std::optional<RaggedTensor> getRaggedFeatureInput() const { return _raggedFeatureInput; }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return _raggedFeatureOutput; }

   private:
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<RaggedTensor> _raggedFeatureOutput;
};

class StopGradient::Builder {
   public:
    virtual StopGradient build();
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &featureInput(const Tensor &featureInput)
        KAVO_SET_ONCE(_featureInput, featureInput,
                      KAVO_CHECK(!this->_raggedFeatureInput.has_value());
                      KAVO_CHECK_TEXT(featureInput.isInitialized(), "_featureInput.isInitialized()"))
    virtual Builder &featureInput(const RaggedTensor &featureInput) {
        // A layer takes one input, of one kind. This overload fills both fields, so a later call
        // to either overload meets a check that fails.
        KAVO_CHECK(!this->_featureInput.has_value());
        KAVO_CHECK(!this->_raggedFeatureInput.has_value());
        KAVO_CHECK_TEXT(featureInput.isInitialized(), "_featureInput.isInitialized()");
        _raggedFeatureInput = featureInput;
        // build() requires _featureInput and derives the output's type and shape from it, for a
        // ragged input too.
        _featureInput = featureInput.getValues();
        return *this;
    }

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
};

}  // namespace Kavo
