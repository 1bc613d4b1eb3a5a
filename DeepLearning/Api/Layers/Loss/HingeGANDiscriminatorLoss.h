/*
 * Pairs a discriminator loss layer with a builder that holds both score tensors in optionals until
 * build() makes the layer; stamp() then yields its implementation counterpart. A real score of 0.3
 * with a fake score of -2 costs 0.7 + 0 = 0.7.
 */
#pragma once

#include "DeepLearning/Api/Layers/Loss/GanLoss.h"

namespace Kavo {

// Discriminator-side hinge GAN loss, elementwise: relu(1 - real_scores) + relu(1 + fake_scores).
class HingeGANDiscriminatorLoss : public GanLoss {
   public:
    class Builder;

    HingeGANDiscriminatorLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(HingeGANDiscriminatorLoss)

    std::string getLayerType() const override { return "HingeGANDiscriminatorLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
};

class HingeGANDiscriminatorLoss::Builder : public LossSettingsBuilder<HingeGANDiscriminatorLoss::Builder> {
   public:
    virtual HingeGANDiscriminatorLoss build();
    KAVO_LOSS_TENSOR_SETTER(realScores)
    KAVO_LOSS_TENSOR_SETTER(fakeScores)

   private:
    std::optional<Tensor> _realScores;
    std::optional<Tensor> _fakeScores;
};

}  // namespace Kavo
