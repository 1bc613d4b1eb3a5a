#pragma once

#include <optional>
#include <vector>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// At most `length` tokens of every row, from row-local token `start` on, compacted into a new
// row partition. Connections: the values and the offsets in, the new values and offsets out.
class RaggedSequenceSlice : public MultiConnectionLayer {
   public:
    class Builder;

    RaggedSequenceSlice() = default;
    KAVO_LAYER_COPY_OPERATIONS(RaggedSequenceSlice)

    std::string getLayerType() const override { return "RaggedSequenceSlice"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    bool requiresAllInputsBeforeOutput() const override { return true; }
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override;

    uint64_t getStart() const { return _start; }
    uint64_t getLength() const { return _length; }
    RaggedTensor getRaggedFeatureInput() const { return _raggedFeatureInput; }
    RaggedTensor getRaggedFeatureOutput() const { return _raggedFeatureOutput; }

   private:
    uint64_t _start = 0;
    uint64_t _length = 0;
    RaggedTensor _raggedFeatureInput;
    RaggedTensor _raggedFeatureOutput;
};

class RaggedSequenceSlice::Builder {
   public:
    virtual ~Builder() = default;
    Builder &network(Network &network) KAVO_SET_CHECKED(_network, &network, KAVO_CHECK(!_network.has_value()))
    virtual Builder &featureInput(const RaggedTensor &featureInput);
    virtual Builder &start(uint64_t start);
    virtual Builder &length(uint64_t length);
    virtual RaggedSequenceSlice build();

   private:
    std::optional<Network *> _network;
    std::optional<RaggedTensor> _featureInput;
    std::optional<uint64_t> _start;
    std::optional<uint64_t> _length;
};

// Row b of the output is row b of every input, in input order, in a new row partition.
// Connections: the values and offsets of every input in, the new values and offsets out.
class RaggedSequenceConcatenate : public MultiConnectionLayer {
   public:
    class Builder;

    RaggedSequenceConcatenate() = default;
    KAVO_LAYER_COPY_OPERATIONS(RaggedSequenceConcatenate)

    std::string getLayerType() const override { return "RaggedSequenceConcatenate"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    bool requiresAllInputsBeforeOutput() const override { return true; }
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override;

    std::vector<RaggedTensor> getRaggedFeatureInputs() const { return _raggedFeatureInputs; }
    RaggedTensor getRaggedFeatureOutput() const { return _raggedFeatureOutput; }

   private:
    std::vector<RaggedTensor> _raggedFeatureInputs;
    RaggedTensor _raggedFeatureOutput;
};

class RaggedSequenceConcatenate::Builder {
   public:
    virtual ~Builder() = default;
    Builder &network(Network &network) KAVO_SET_CHECKED(_network, &network, KAVO_CHECK(!_network.has_value()))
    // Appends one input.
    virtual Builder &featureInput(const RaggedTensor &featureInput);
    virtual RaggedSequenceConcatenate build();

   private:
    std::optional<Network *> _network;
    std::vector<RaggedTensor> _featureInputs;
};

}  // namespace Kavo
