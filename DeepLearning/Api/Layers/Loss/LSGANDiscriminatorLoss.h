/*
 * Pairs a least-squares discriminator loss with a builder that gathers two score tensors and two
 * targets for build(). With the default targets, a real score of 0.8 and a fake score of 0.3 cost
 * 0.5 * (0.04 + 0.09) = 0.065.
 */
#pragma once

#include "DeepLearning/Api/Layers/Loss/GanLoss.h"

namespace Kavo {

// Discriminator-side least-squares GAN loss, elementwise:
//     0.5 * ((real_scores - real_target)^2 + (fake_scores - fake_target)^2)
class LSGANDiscriminatorLoss : public GanLoss {
   public:
    class Builder;

    LSGANDiscriminatorLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(LSGANDiscriminatorLoss)

    std::string getLayerType() const override { return "LSGANDiscriminatorLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    nlohmann::json architectureJson() const override;

    float getRealTarget() const { return _realTarget; }
    float getFakeTarget() const { return _fakeTarget; }

   private:
    float _realTarget = 1.0f;
    float _fakeTarget = 0.0f;
};

// The targets take any value; a later call replaces an earlier one.
class LSGANDiscriminatorLoss::Builder : public LossSettingsBuilder<LSGANDiscriminatorLoss::Builder> {
   public:
    virtual LSGANDiscriminatorLoss build();
    KAVO_LOSS_TENSOR_SETTER(realScores)
    KAVO_LOSS_TENSOR_SETTER(fakeScores)
    virtual Builder &realTarget(float target) {
        _realTarget = target;
        return *this;
    }
    virtual Builder &fakeTarget(float target) {
        _fakeTarget = target;
        return *this;
    }

   private:
    std::optional<Tensor> _realScores;
    std::optional<Tensor> _fakeScores;
    // Plain floats rather than optionals, so an unset target is indistinguishable from one set to
    // its default. Keep both values equal to the layer's own initializers.
    float _realTarget = 1.0f;
    float _fakeTarget = 0.0f;
};

}  // namespace Kavo
