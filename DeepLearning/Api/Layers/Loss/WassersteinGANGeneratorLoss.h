/*
 * Declares the elementwise generator loss and its builder, which gathers the fake scores; build()
 * returns the loss layer and stamp() produces its implementation layer.
 */
#pragma once

#include "DeepLearning/Api/Layers/Loss/GanLoss.h"

namespace Kavo {

// Generator-side Wasserstein GAN loss, elementwise: -fake_scores.
class WassersteinGANGeneratorLoss : public GanLoss {
   public:
    class Builder;

    WassersteinGANGeneratorLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(WassersteinGANGeneratorLoss)

    std::string getLayerType() const override { return "WassersteinGANGeneratorLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
};

class WassersteinGANGeneratorLoss::Builder : public LossSettingsBuilder<WassersteinGANGeneratorLoss::Builder> {
   public:
    virtual WassersteinGANGeneratorLoss build();
    KAVO_LOSS_TENSOR_SETTER(fakeScores)

   private:
    // The formula has no real-score term, so this is the one tensor the builder adds.
    std::optional<Tensor> _fakeScores;
};

}  // namespace Kavo
