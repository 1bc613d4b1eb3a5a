#pragma once

#include <optional>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// The length of every row of a ragged tensor as a dense INT32 [1] value per example. Only the
// row offsets are read: the offsets are the layer's feature input.
class RaggedRowLengths : public Layer {
   public:
    class Builder;

    RaggedRowLengths() = default;
    KAVO_LAYER_COPY_OPERATIONS(RaggedRowLengths)

    std::string getLayerType() const override { return "RaggedRowLengths"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;

    RaggedTensor getRaggedFeatureInput() const { return _raggedFeatureInput; }

   private:
    RaggedTensor _raggedFeatureInput;
};

class RaggedRowLengths::Builder {
   public:
    virtual ~Builder() = default;
    Builder &network(Network &network) KAVO_SET_CHECKED(_network, &network, KAVO_CHECK(!_network.has_value()))
    virtual Builder &featureInput(const RaggedTensor &featureInput);
    virtual RaggedRowLengths build();

   private:
    std::optional<Network *> _network;
    std::optional<RaggedTensor> _featureInput;
};

}  // namespace Kavo
