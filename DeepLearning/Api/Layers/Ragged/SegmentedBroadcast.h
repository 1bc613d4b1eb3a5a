#pragma once

#include <optional>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// Writes one dense value per example to every active token of that example's ragged row: the
// output has the partition's offsets and the dense input's dimensions as trailing dimensions.
// Only the partition's offsets are read. Connections: the dense input and the partition's
// offsets in, the output values out.
class SegmentedBroadcast : public MultiConnectionLayer {
   public:
    class Builder;

    SegmentedBroadcast() = default;
    KAVO_LAYER_COPY_OPERATIONS(SegmentedBroadcast)

    std::string getLayerType() const override { return "SegmentedBroadcast"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    bool requiresAllInputsBeforeOutput() const override { return true; }
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override;

    Tensor getDenseFeatureInput() const { return _denseFeatureInput; }
    RaggedTensor getPartitionInput() const { return _partitionInput; }
    RaggedTensor getRaggedFeatureOutput() const { return _raggedFeatureOutput; }

   private:
    Tensor _denseFeatureInput;
    RaggedTensor _partitionInput;
    RaggedTensor _raggedFeatureOutput;
};

class SegmentedBroadcast::Builder {
   public:
    virtual ~Builder() = default;
    Builder &network(Network &network) KAVO_SET_CHECKED(_network, &network, KAVO_CHECK(!_network.has_value()))
    virtual Builder &featureInput(const Tensor &featureInput);
    virtual Builder &partitionInput(const RaggedTensor &partitionInput);
    virtual SegmentedBroadcast build();

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _partitionInput;
};

}  // namespace Kavo
