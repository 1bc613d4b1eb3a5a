#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// Gives the feature tensor new dimensions with the same element count, in row-major order. For
// a ragged input the new dimensions are the per-token trailing shape; the packed row axis and
// the offsets are kept exactly.
class Reshape : public Layer {
   public:
    class Builder;

    Reshape() = default;
    KAVO_LAYER_COPY_OPERATIONS(Reshape)

    std::string getLayerType() const override { return "Reshape"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    // The output is the input's storage: nothing is allocated for it.
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override { return 0; }

    std::vector<uint64_t> getNewDimensions() const { return _newDimensions; }
    bool isRagged() const { return _raggedFeatureInput.has_value(); }
    std::optional<RaggedTensor> getRaggedFeatureInput() const { return _raggedFeatureInput; }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return _raggedFeatureOutput; }

   private:
    std::vector<uint64_t> _newDimensions;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<RaggedTensor> _raggedFeatureOutput;
};

class Reshape::Builder {
   public:
    virtual Reshape build();
    virtual Builder &network(Network &network);
    virtual Builder &newDimensions(const std::vector<uint64_t> &newDimensions);
    virtual Builder &featureInput(const Tensor &featureInput);
    virtual Builder &featureInput(const RaggedTensor &featureInput);

   private:
    std::optional<Network *> _network;
    std::optional<std::vector<uint64_t>> _newDimensions;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
};

}  // namespace Kavo
