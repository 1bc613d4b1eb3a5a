#pragma once

#include <optional>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// Keeps, row by row and in order, the tokens whose boolean mask is true, compacted into a new row
// partition. The mask shares the feature input's partition. Connections: the values, the offsets
// and the mask values in; the new values and offsets out.
class RaggedFilter : public MultiConnectionLayer {
   public:
    class Builder;

    RaggedFilter() = default;
    KAVO_LAYER_COPY_OPERATIONS(RaggedFilter)

    std::string getLayerType() const override { return "RaggedFilter"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    bool requiresAllInputsBeforeOutput() const override { return true; }
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override;

    RaggedTensor getRaggedFeatureInput() const { return _raggedFeatureInput; }
    RaggedTensor getMaskInput() const { return _maskInput; }
    RaggedTensor getRaggedFeatureOutput() const { return _raggedFeatureOutput; }

   private:
    RaggedTensor _raggedFeatureInput;
    RaggedTensor _maskInput;
    RaggedTensor _raggedFeatureOutput;
};

class RaggedFilter::Builder {
   public:
    virtual ~Builder() = default;
    Builder &network(Network &network) KAVO_SET_CHECKED(_network, &network, KAVO_CHECK(!_network.has_value()))
    virtual Builder &featureInput(const RaggedTensor &featureInput);
    virtual Builder &maskInput(const RaggedTensor &maskInput);
    virtual RaggedFilter build();

   private:
    std::optional<Network *> _network;
    std::optional<RaggedTensor> _featureInput;
    std::optional<RaggedTensor> _maskInput;
};

}  // namespace Kavo
