#pragma once

#include <optional>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// A ragged tensor as a padded dense tensor [max_values_per_row, *trailing]: each row's tokens
// first, the rest of the row filled with the padding value. Connections: the values and the
// offsets in, the padded tensor out.
class RaggedToPaddedDense : public MultiConnectionLayer {
   public:
    class Builder;

    RaggedToPaddedDense() = default;
    KAVO_LAYER_COPY_OPERATIONS(RaggedToPaddedDense)

    std::string getLayerType() const override { return "RaggedToPaddedDense"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    bool requiresAllInputsBeforeOutput() const override { return true; }

    RaggedTensor getRaggedFeatureInput() const { return _raggedFeatureInput; }
    double getPaddingValue() const { return _paddingValue; }

   private:
    RaggedTensor _raggedFeatureInput;
    double _paddingValue = 0.0;
};

class RaggedToPaddedDense::Builder {
   public:
    virtual ~Builder() = default;
    Builder &network(Network &network) KAVO_SET_CHECKED(_network, &network, KAVO_CHECK(!_network.has_value()))
    virtual Builder &featureInput(const RaggedTensor &featureInput);
    virtual Builder &paddingValue(double paddingValue);
    virtual RaggedToPaddedDense build();

   private:
    std::optional<Network *> _network;
    std::optional<RaggedTensor> _featureInput;
    std::optional<double> _paddingValue;
};

// Packs a padded dense tensor [padded_width, *trailing] into the row partition of another ragged
// tensor: token t of row b is padded position t of example b; padding positions are not read.
// Connections: the dense input and the partition's offsets in, the output values out.
class PaddedDenseToRagged : public MultiConnectionLayer {
   public:
    class Builder;

    PaddedDenseToRagged() = default;
    KAVO_LAYER_COPY_OPERATIONS(PaddedDenseToRagged)

    std::string getLayerType() const override { return "PaddedDenseToRagged"; }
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

class PaddedDenseToRagged::Builder {
   public:
    virtual ~Builder() = default;
    Builder &network(Network &network) KAVO_SET_CHECKED(_network, &network, KAVO_CHECK(!_network.has_value()))
    virtual Builder &featureInput(const Tensor &featureInput);
    virtual Builder &partitionInput(const RaggedTensor &partitionInput);
    virtual PaddedDenseToRagged build();

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _partitionInput;
};

}  // namespace Kavo
