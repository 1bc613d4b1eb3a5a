#pragma once

#include <cstdint>
#include <optional>

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// The window [start, start + length) of one axis of the per-example shape (the batch dimension
// is not counted; for a ragged input only the trailing value dimensions are). A negative start
// counts from the end of the axis. A ragged input keeps its row partition.
class Slice : public Layer {
   public:
    class Builder;

    Slice() = default;
    KAVO_LAYER_COPY_OPERATIONS(Slice)

    std::string getLayerType() const override { return "Slice"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    // Packed ragged values are sized by their capacity, not per example.
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override {
        return isRagged() ? getFeatureOutput()->getTotalSizeInBytes() : Layer::getFeatureOutputMemRequirementInBytes(batchSize);
    }

    uint64_t getAxis() const { return _axis; }
    int64_t getStart() const { return _start; }
    uint64_t getLength() const { return _length; }
    // The start counted from the beginning of the axis.
    uint64_t getResolvedStart() const { return _resolvedStart; }
    bool isRagged() const { return _raggedFeatureInput.has_value(); }
    std::optional<RaggedTensor> getRaggedFeatureInput() const { return _raggedFeatureInput; }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return _raggedFeatureOutput; }

   private:
    uint64_t _axis = 0;
    int64_t _start = 0;
    uint64_t _length = 0;
    uint64_t _resolvedStart = 0;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<RaggedTensor> _raggedFeatureOutput;
};

class Slice::Builder {
   public:
    virtual Slice build();
    virtual Builder &network(Network &network);
    virtual Builder &axis(uint64_t axis);
    virtual Builder &start(int64_t start);
    virtual Builder &length(uint64_t length);
    virtual Builder &featureInput(const Tensor &featureInput);
    virtual Builder &featureInput(const RaggedTensor &featureInput);

   private:
    std::optional<Network *> _network;
    std::optional<uint64_t> _axis;
    std::optional<int64_t> _start;
    std::optional<uint64_t> _length;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
};

}  // namespace Kavo
