#pragma once

#include <optional>

#include "DeepLearning/Api/Layers/EpilogueExpressions.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Expression/Expression.h"

namespace Kavo {

// Swaps the last two feature dimensions ([X, Y] -> [Y, X]; physically [B, X, Y] -> [B, Y, X]),
// optionally casting the result, then applying an epilogue expression of the result (its input
// named "__transpose_epilogue_input"). For a ragged input only the last two trailing value dimensions
// are swapped and the row partition is kept.
class Transpose : public Layer {
   public:
    class Builder;

    Transpose() = default;
    KAVO_LAYER_COPY_OPERATIONS(Transpose)

    std::string getLayerType() const override { return "Transpose"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    // Packed ragged values are sized by their capacity, not per example.
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override {
        return isRagged() ? getFeatureOutput()->getTotalSizeInBytes() : Layer::getFeatureOutputMemRequirementInBytes(batchSize);
    }

    DataType getOutputDataType() const { return _outputDataType; }
    const std::optional<KavoImplementation::Expression> &getEpilogue() const { return _epilogue; }
    static const EpilogueNames &epilogueNames();
    bool isRagged() const { return _raggedFeatureInput.has_value(); }
    std::optional<RaggedTensor> getRaggedFeatureInput() const { return _raggedFeatureInput; }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return _raggedFeatureOutput; }

   private:
    DataType _outputDataType = DataType::FP32;
    std::optional<KavoImplementation::Expression> _epilogue;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<RaggedTensor> _raggedFeatureOutput;
};

class Transpose::Builder {
   public:
    virtual Transpose build();
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(const Tensor &featureInput);
    virtual Builder &featureInput(const RaggedTensor &featureInput);
    virtual Builder &outputDataType(DataType outputDataType);
    virtual Builder &epilogue(const KavoImplementation::Expression &epilogue);

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<DataType> _outputDataType;
    std::optional<KavoImplementation::Expression> _epilogue;
};

}  // namespace Kavo
