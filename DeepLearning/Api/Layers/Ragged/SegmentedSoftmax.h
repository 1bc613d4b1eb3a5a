#pragma once

#include <optional>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// Softmax (or log-softmax) across the active tokens of each row of a ragged tensor, every
// element of a token normalised independently. The output keeps the input's row partition.
// Connections: the values and the offsets in, the output values out.
class SegmentedNormalization : public MultiConnectionLayer {
   public:
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    bool requiresAllInputsBeforeOutput() const override { return true; }
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override;

    RaggedTensor getRaggedFeatureInput() const { return _raggedFeatureInput; }
    RaggedTensor getRaggedFeatureOutput() const { return _raggedFeatureOutput; }
    bool isLogarithmic() const { return _logarithmic; }

   protected:
    explicit SegmentedNormalization(bool logarithmic) : _logarithmic(logarithmic) {}
    // Checks the input and fills the layer; throws before anything is recorded.
    void connect(const RaggedTensor &featureInput);

    RaggedTensor _raggedFeatureInput;
    RaggedTensor _raggedFeatureOutput;
    bool _logarithmic;
};

class SegmentedSoftmax : public SegmentedNormalization {
   public:
    class Builder;

    SegmentedSoftmax() : SegmentedNormalization(false) {}
    KAVO_LAYER_COPY_OPERATIONS(SegmentedSoftmax)
    std::string getLayerType() const override { return "SegmentedSoftmax"; }
};

class SegmentedLogSoftmax : public SegmentedNormalization {
   public:
    class Builder;

    SegmentedLogSoftmax() : SegmentedNormalization(true) {}
    KAVO_LAYER_COPY_OPERATIONS(SegmentedLogSoftmax)
    std::string getLayerType() const override { return "SegmentedLogSoftmax"; }
};

class SegmentedSoftmax::Builder {
   public:
    virtual ~Builder() = default;
    Builder &network(Network &network) KAVO_SET_CHECKED(_network, &network, KAVO_CHECK(!_network.has_value()))
    virtual Builder &featureInput(const RaggedTensor &featureInput);
    virtual SegmentedSoftmax build();

   private:
    std::optional<Network *> _network;
    std::optional<RaggedTensor> _featureInput;
};

class SegmentedLogSoftmax::Builder {
   public:
    virtual ~Builder() = default;
    Builder &network(Network &network) KAVO_SET_CHECKED(_network, &network, KAVO_CHECK(!_network.has_value()))
    virtual Builder &featureInput(const RaggedTensor &featureInput);
    virtual SegmentedLogSoftmax build();

   private:
    std::optional<Network *> _network;
    std::optional<RaggedTensor> _featureInput;
};

}  // namespace Kavo
