#pragma once

#include "DeepLearning/Api/Layers/Loss/LossSettingsBuilder.h"

namespace Kavo {

// Categorical focal loss ("Focal Loss for Dense Object Detection", Lin et al., 2017) from logits
// z [C] against a dense target distribution y, per class:
//     -alpha * y * (1 - softmax(z))^gamma * log_softmax(z)
class CategoricalFocalLoss : public Loss {
   public:
    class Builder;

    CategoricalFocalLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(CategoricalFocalLoss)

    std::string getLayerType() const override { return "CategoricalFocalLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    nlohmann::json architectureJson() const override;

    float getGamma() const { return _gamma; }
    float getAlpha() const { return _alpha; }

   private:
    float _gamma = 2.0f;
    float _alpha = 1.0f;
};

class CategoricalFocalLoss::Builder : public LossSettingsBuilder<CategoricalFocalLoss::Builder> {
   public:
    virtual CategoricalFocalLoss build();
    KAVO_LOSS_TENSOR_SETTER(predictions)
    KAVO_LOSS_TENSOR_SETTER(labels)
    KAVO_LOSS_PARAMETER_SETTER(focusingParameter, _gamma, _gamma >= 0.0f)
    KAVO_LOSS_PARAMETER_SETTER(alpha, _alpha, _alpha >= 0.0f)

   private:
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
    std::optional<float> _gamma;
    std::optional<float> _alpha;
};

}  // namespace Kavo
