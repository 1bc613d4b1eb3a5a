#pragma once

#include <optional>

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// Swaps the last two feature dimensions ([X, Y] -> [Y, X]; physically [B, X, Y] -> [B, Y, X]),
// optionally casting the result. For a ragged input only the last two trailing value dimensions
// are swapped and the row partition is kept.
class Transpose : public Layer {
   public:
    class Builder;

    Transpose() = default;
    KAVO_LAYER_COPY_OPERATIONS(Transpose)

    std::string getLayerType() const override { return "Transpose"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;

    DataType getOutputDataType() const { return _outputDataType; }
    bool isRagged() const { return _raggedFeatureInput.has_value(); }
    std::optional<RaggedTensor> getRaggedFeatureInput() const { return _raggedFeatureInput; }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return _raggedFeatureOutput; }

   private:
    DataType _outputDataType = DataType::FP32;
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

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<DataType> _outputDataType;
};

}  // namespace Kavo
