#pragma once

#include "DeepLearning/Api/Layers/Loss/LossSettingsBuilder.h"

namespace Kavo {

// Tversky loss ("Tversky loss function for image segmentation", Salehi, Erdogmus and Gholipour,
// 2017) over probabilities p and labels y, on the axes of DiceLoss:
//     1 - (TP + smooth) / (TP + alpha * FP + beta * FN + smooth)
// with TP = sum(p * y), FP = sum(p * (1 - y)), FN = sum((1 - p) * y).
class TverskyLoss : public Loss {
   public:
    class Builder;

    TverskyLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(TverskyLoss)

    std::string getLayerType() const override { return "TverskyLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    nlohmann::json architectureJson() const override;

    float getAlpha() const { return _alpha; }
    float getBeta() const { return _beta; }
    float getSmooth() const { return _smooth; }

   protected:
    std::vector<uint64_t> getRawLossDimensions() const override;

   private:
    float _alpha = 0.5f;
    float _beta = 0.5f;
    float _smooth = 1.0f;
};

class TverskyLoss::Builder : public LossSettingsBuilder<TverskyLoss::Builder> {
   public:
    virtual TverskyLoss build();
    KAVO_LOSS_TENSOR_SETTER(predictions)
    KAVO_LOSS_TENSOR_SETTER(labels)
    KAVO_LOSS_PARAMETER_SETTER(alpha, _alpha, _alpha >= 0.0f)
    KAVO_LOSS_PARAMETER_SETTER(beta, _beta, _beta >= 0.0f)
    KAVO_LOSS_PARAMETER_SETTER(smooth, _smooth, _smooth >= 0.0f)

   private:
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
    std::optional<float> _alpha;
    std::optional<float> _beta;
    std::optional<float> _smooth;
};

}  // namespace Kavo
