/*
 * Declares the elementwise critic loss and its builder. The builder gathers the real and fake
 * score tensors, build() returns the loss layer, and stamp() produces the implementation layer for
 * it.
 */
#pragma once

#include "DeepLearning/Api/Layers/Loss/GanLoss.h"

namespace Kavo {

// Critic-side Wasserstein GAN loss, elementwise: fake_scores - real_scores.
class WassersteinGANCriticLoss : public GanLoss {
   public:
    class Builder;

    WassersteinGANCriticLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(WassersteinGANCriticLoss)

    std::string getLayerType() const override { return "WassersteinGANCriticLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
};

class WassersteinGANCriticLoss::Builder : public LossSettingsBuilder<WassersteinGANCriticLoss::Builder> {
   public:
    virtual WassersteinGANCriticLoss build();
    KAVO_LOSS_TENSOR_SETTER(realScores)
    KAVO_LOSS_TENSOR_SETTER(fakeScores)

   private:
    // Empty means no real scores were given, which stays distinct from any supplied tensor.
    std::optional<Tensor> _realScores;
    std::optional<Tensor> _fakeScores;
};

}  // namespace Kavo
