#pragma once

#include "DeepLearning/Api/Layers/Loss/LossSettingsBuilder.h"

namespace Kavo {

// Focal Tversky loss ("A Novel Focal Tversky Loss Function with Improved Attention U-Net for
// Lesion Segmentation", Abraham and Khan, 2019), on the axes of DiceLoss:
//     (1 - TverskyIndex) ** gamma,  TverskyIndex = (TP + smooth) / (TP + alpha * FP + beta * FN + smooth)
class FocalTverskyLoss : public Loss {
   public:
    class Builder;

    FocalTverskyLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(FocalTverskyLoss)

    std::string getLayerType() const override { return "FocalTverskyLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    nlohmann::json architectureJson() const override;

    float getAlpha() const { return _alpha; }
    float getBeta() const { return _beta; }
    float getGamma() const { return _gamma; }
    float getSmooth() const { return _smooth; }

   protected:
    std::vector<uint64_t> getRawLossDimensions() const override;

   private:
    float _alpha = 0.3f;
    float _beta = 0.7f;
    float _gamma = 0.75f;
    float _smooth = 1.0f;
};

class FocalTverskyLoss::Builder : public LossSettingsBuilder<FocalTverskyLoss::Builder> {
   public:
    virtual FocalTverskyLoss build();
    KAVO_LOSS_TENSOR_SETTER(predictions)
    KAVO_LOSS_TENSOR_SETTER(labels)
    KAVO_LOSS_PARAMETER_SETTER(alpha, _alpha, _alpha >= 0.0f)
    KAVO_LOSS_PARAMETER_SETTER(beta, _beta, _beta >= 0.0f)
    KAVO_LOSS_PARAMETER_SETTER(gamma, _gamma, _gamma > 0.0f)
    KAVO_LOSS_PARAMETER_SETTER(smooth, _smooth, _smooth >= 0.0f)

   private:
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
    std::optional<float> _alpha;
    std::optional<float> _beta;
    std::optional<float> _gamma;
    std::optional<float> _smooth;
};

}  // namespace Kavo
