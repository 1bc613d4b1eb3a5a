#pragma once

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/LossSettingsBuilder.h"

namespace Kavo {

// Binary focal loss ("Focal Loss for Dense Object Detection", Lin et al., 2017) from logits z
// against binary targets y, elementwise:
//     alpha_t * (1 - p_t)^gamma * (max(z, 0) - z y + log(1 + exp(-|z|)))
// with p = sigmoid(z), p_t = p y + (1 - p)(1 - y) and alpha_t = alpha y + (1 - alpha)(1 - y).
// Reports none, batch, per_example or raw (not per_output).
class BinaryFocalLoss : public Loss {
   public:
    class Builder;

    BinaryFocalLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(BinaryFocalLoss)

    std::string getLayerType() const override { return "BinaryFocalLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    nlohmann::json architectureJson() const override;

    float getGamma() const { return _gamma; }
    float getAlpha() const { return _alpha; }

   private:
    float _gamma = 2.0f;
    float _alpha = 0.25f;
};

class BinaryFocalLoss::Builder : public LossSettingsBuilder<BinaryFocalLoss::Builder> {
   public:
    virtual BinaryFocalLoss build();
    virtual Builder &predictions(const Tensor &_predictions)
        KAVO_SET_ONCE(_predictions, _predictions,
                      KAVO_CHECK(!_predictions.getDimensions().empty());
                      KAVO_CHECK(_predictions.getDimensions()[0] > 0))
    virtual Builder &labels(const Tensor &_labels)
        KAVO_SET_ONCE(_labels, _labels,
                      KAVO_CHECK(!_labels.getDimensions().empty());
                      KAVO_CHECK(_labels.getDimensions()[0] > 0))
    KAVO_LOSS_PARAMETER_SETTER(focusingParameter, _gamma, _gamma >= 0.0f)
    KAVO_LOSS_PARAMETER_SETTER(alpha, _alpha, _alpha >= 0.0f && _alpha <= 1.0f)

   private:
    // The loss reports no per-output shape.
    using LossSettingsBuilder<Builder>::reportsPerOutputLoss;

    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
    std::optional<float> _gamma;
    std::optional<float> _alpha;
};

}  // namespace Kavo
