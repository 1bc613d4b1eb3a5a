#pragma once

#include "DeepLearning/Api/Layers/Loss/LossSettingsBuilder.h"

namespace Kavo {

// InfoNCE ("Representation Learning with Contrastive Predictive Coding", van den Oord, Li and
// Vinyals, 2018) from similarity logits z over a candidate set and dense targets y, per candidate:
//     -y * log_softmax(z / temperature)
class InfoNCELoss : public Loss {
   public:
    class Builder;

    InfoNCELoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(InfoNCELoss)

    std::string getLayerType() const override { return "InfoNCELoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    nlohmann::json architectureJson() const override;

    float getTemperature() const { return _temperature; }

   private:
    float _temperature = 1.0f;
};

class InfoNCELoss::Builder : public LossSettingsBuilder<InfoNCELoss::Builder> {
   public:
    virtual InfoNCELoss build();
    KAVO_LOSS_TENSOR_SETTER(predictions)
    KAVO_LOSS_TENSOR_SETTER(labels)
    KAVO_LOSS_PARAMETER_SETTER(temperature, _temperature, _temperature > 0.0f)

   private:
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
    std::optional<float> _temperature;
};

}  // namespace Kavo
