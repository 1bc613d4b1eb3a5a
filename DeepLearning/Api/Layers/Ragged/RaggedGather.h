#pragma once

#include <optional>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// Gathers tokens within every row: token t of output row b is token indices[b][t] of source row
// b. The output has the indices' row partition and the source's values type and trailing
// dimensions. Connections: source values and offsets, index values and offsets in; the output
// values out.
class RaggedGather : public MultiConnectionLayer {
   public:
    class Builder;

    RaggedGather() = default;
    KAVO_LAYER_COPY_OPERATIONS(RaggedGather)

    std::string getLayerType() const override { return "RaggedGather"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    bool requiresAllInputsBeforeOutput() const override { return true; }
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override;

    RaggedTensor getSourceInput() const { return _sourceInput; }
    RaggedTensor getIndicesInput() const { return _indicesInput; }
    RaggedTensor getRaggedFeatureOutput() const { return _raggedFeatureOutput; }

   private:
    RaggedTensor _sourceInput;
    RaggedTensor _indicesInput;
    RaggedTensor _raggedFeatureOutput;
};

class RaggedGather::Builder {
   public:
    virtual ~Builder() = default;
    Builder &network(Network &network) KAVO_SET_CHECKED(_network, &network, KAVO_CHECK(!_network.has_value()))
    virtual Builder &sourceInput(const RaggedTensor &sourceInput);
    virtual Builder &indicesInput(const RaggedTensor &indicesInput);
    virtual RaggedGather build();

   private:
    std::optional<Network *> _network;
    std::optional<RaggedTensor> _sourceInput;
    std::optional<RaggedTensor> _indicesInput;
};

}  // namespace Kavo
