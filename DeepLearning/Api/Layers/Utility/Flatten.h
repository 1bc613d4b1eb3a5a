#pragma once

#include <cstdint>
#include <optional>

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// Keeps the first numOutputDimensions - 1 feature dimensions and merges the rest into the last:
// [2, 3, 4] becomes [24] with one output dimension and [2, 12] with two. For a ragged input the
// rule applies to the per-token value shape; the packed row axis and the offsets are kept.
class Flatten : public Layer {
   public:
    class Builder;

    Flatten() = default;
    KAVO_LAYER_COPY_OPERATIONS(Flatten)

    std::string getLayerType() const override { return "Flatten"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    // The output is the input's storage: nothing is allocated for it.
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override { return 0; }

    uint32_t getNumOutputDimensions() const { return _numOutputDimensions; }
    bool isRagged() const { return _raggedFeatureInput.has_value(); }
    std::optional<RaggedTensor> getRaggedFeatureInput() const { return _raggedFeatureInput; }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return _raggedFeatureOutput; }

   private:
    uint32_t _numOutputDimensions = 0;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<RaggedTensor> _raggedFeatureOutput;
};

class Flatten::Builder {
   public:
    virtual Flatten build();
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(const Tensor &featureInput);
    virtual Builder &featureInput(const RaggedTensor &featureInput);
    virtual Builder &numOutputDimensions(uint32_t numOutputDimensions);

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<uint32_t> _numOutputDimensions;
};

}  // namespace Kavo
