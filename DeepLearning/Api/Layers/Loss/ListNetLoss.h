#pragma once

#include "DeepLearning/Api/Layers/Loss/ListwiseLossCommon.h"
#include "DeepLearning/Api/Layers/Loss/LossSettingsBuilder.h"

namespace Kavo {

// ListNet ("Learning to Rank: From Pairwise Approach to Listwise Approach", Cao et al., 2007) over
// fixed-size lists, one value per list:
//     -sum(softmax(labels / label_temperature) * log_softmax(predictions / score_temperature))
// both softmaxes taken over the valid documents (mask > 0.5). Masked documents contribute nothing;
// a fully masked list has zero loss and zero gradient.
class ListNetLoss : public Loss {
   public:
    class Builder;

    ListNetLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(ListNetLoss)

    std::string getLayerType() const override { return "ListNetLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    nlohmann::json architectureJson() const override;
    std::vector<Tensor> getLossInputTensors() const override;

    float getScoreTemperature() const { return _scoreTemperature; }
    float getLabelTemperature() const { return _labelTemperature; }
    std::optional<Tensor> getMask() const { return _mask; }

   protected:
    std::vector<uint64_t> getRawLossDimensions() const override { return {1}; }
    std::optional<std::string> getOwnInputTensorName(Tensor tensor) const override;

   private:
    float _scoreTemperature = 1.0f;
    float _labelTemperature = 1.0f;
    std::optional<Tensor> _mask;
};

class ListNetLoss::Builder : public LossSettingsBuilder<ListNetLoss::Builder> {
   public:
    virtual ListNetLoss build();
    KAVO_LOSS_TENSOR_SETTER(predictions)
    KAVO_LOSS_TENSOR_SETTER(labels)
    KAVO_LOSS_PARAMETER_SETTER(scoreTemperature, _scoreTemperature, _scoreTemperature > 0.0f)
    KAVO_LOSS_PARAMETER_SETTER(labelTemperature, _labelTemperature, _labelTemperature > 0.0f)
    KAVO_LOSS_TENSOR_SETTER(mask)

   private:
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
    std::optional<float> _scoreTemperature;
    std::optional<float> _labelTemperature;
    std::optional<Tensor> _mask;
};

}  // namespace Kavo
