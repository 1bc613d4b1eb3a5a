#pragma once

#include <optional>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// Reduces the active tokens of each ragged row to one dense value per example, element by
// element of the token: a dense output of the trailing dimensions ([1] for scalar tokens).
// An empty row reduces to 0. Connections: the values and the offsets in, the dense output out.
class SegmentedReduction : public MultiConnectionLayer {
   public:
    enum class Type : uint8_t { SUM = 0, MEAN = 1, MIN = 2, MAX = 3 };
    class Builder;

    SegmentedReduction() = default;
    KAVO_LAYER_COPY_OPERATIONS(SegmentedReduction)

    std::string getLayerType() const override { return "SegmentedReduction"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    bool requiresAllInputsBeforeOutput() const override { return true; }

    RaggedTensor getRaggedFeatureInput() const { return _raggedFeatureInput; }
    Type getReductionType() const { return _reductionType; }
    static std::string typeName(Type type);

   private:
    RaggedTensor _raggedFeatureInput;
    Type _reductionType = Type::SUM;
};

class SegmentedReduction::Builder {
   public:
    virtual ~Builder() = default;
    Builder &network(Network &network) KAVO_SET_CHECKED(_network, &network, KAVO_CHECK(!_network.has_value()))
    virtual Builder &featureInput(const RaggedTensor &featureInput);
    virtual Builder &reductionType(Type type);
    virtual SegmentedReduction build();

   private:
    std::optional<Network *> _network;
    std::optional<RaggedTensor> _featureInput;
    std::optional<Type> _reductionType;
};

}  // namespace Kavo
