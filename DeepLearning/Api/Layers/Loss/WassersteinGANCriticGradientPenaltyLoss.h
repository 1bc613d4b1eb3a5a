#pragma once

#include "DeepLearning/Api/Layers/Loss/GanLoss.h"

namespace Kavo {

// Critic-side Wasserstein GAN loss with gradient penalty ("Improved Training of Wasserstein GANs",
// Gulrajani et al., 2017), one value per example from scores [1] and the materialised gradients of
// the critic at interpolated samples:
//     fake_scores - real_scores + gradient_penalty_weight * (||sample_gradients||_2 - target_gradient_norm)^2
// with ||g||_2 = sqrt(sum(g^2) + eps), so that the penalty stays differentiable at g = 0.
class WassersteinGANCriticGradientPenaltyLoss : public GanLoss {
   public:
    class Builder;

    WassersteinGANCriticGradientPenaltyLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(WassersteinGANCriticGradientPenaltyLoss)

    std::string getLayerType() const override { return "WassersteinGANCriticGradientPenaltyLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    nlohmann::json architectureJson() const override;

    Tensor getSampleGradients() const;
    float getGradientPenaltyWeight() const { return _gradientPenaltyWeight; }
    float getTargetGradientNorm() const { return _targetGradientNorm; }
    float getEps() const { return _eps; }

   protected:
    std::vector<uint64_t> getRawLossDimensions() const override { return {1}; }

   private:
    float _gradientPenaltyWeight = 10.0f;
    float _targetGradientNorm = 1.0f;
    float _eps = 1e-12f;
};

class WassersteinGANCriticGradientPenaltyLoss::Builder : public LossSettingsBuilder<WassersteinGANCriticGradientPenaltyLoss::Builder> {
   public:
    virtual WassersteinGANCriticGradientPenaltyLoss build();
    KAVO_LOSS_TENSOR_SETTER(realScores)
    KAVO_LOSS_TENSOR_SETTER(fakeScores)
    KAVO_LOSS_TENSOR_SETTER(sampleGradients)
    KAVO_LOSS_PARAMETER_SETTER(gradientPenaltyWeight, _gradientPenaltyWeight, _gradientPenaltyWeight >= 0.0f)
    KAVO_LOSS_PARAMETER_SETTER(targetGradientNorm, _targetGradientNorm, _targetGradientNorm > 0.0f)
    KAVO_LOSS_PARAMETER_SETTER(epsilon, _eps, _eps > 0.0f)
    virtual Builder &eps(float eps) { return epsilon(eps); }

   private:
    std::optional<Tensor> _realScores;
    std::optional<Tensor> _fakeScores;
    std::optional<Tensor> _sampleGradients;
    std::optional<float> _gradientPenaltyWeight;
    std::optional<float> _targetGradientNorm;
    std::optional<float> _eps;
};

}  // namespace Kavo
