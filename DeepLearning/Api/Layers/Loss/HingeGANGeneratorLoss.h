/*
 * Pairs a generator loss layer with a builder that holds the one score tensor until build();
 * stamp() yields the implementation counterpart. The loss has no lower bound: a score of 2 gives
 * -2.
 */
#pragma once

#include "DeepLearning/Api/Layers/Loss/GanLoss.h"

namespace Kavo {

// Generator-side hinge GAN loss, elementwise: -fake_scores.
class HingeGANGeneratorLoss : public GanLoss {
   public:
    class Builder;

    HingeGANGeneratorLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(HingeGANGeneratorLoss)

    std::string getLayerType() const override { return "HingeGANGeneratorLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
};

class HingeGANGeneratorLoss::Builder : public LossSettingsBuilder<HingeGANGeneratorLoss::Builder> {
   public:
    virtual HingeGANGeneratorLoss build();
    KAVO_LOSS_TENSOR_SETTER(fakeScores)

   private:
    std::optional<Tensor> _fakeScores;
};

}  // namespace Kavo
