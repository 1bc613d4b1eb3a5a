#pragma once

#include "DeepLearning/Api/Layers/Loss/GanLoss.h"

namespace Kavo {

// Generator-side least-squares GAN loss, elementwise: 0.5 * (fake_scores - target)^2.
class LSGANGeneratorLoss : public GanLoss {
   public:
    class Builder;

    LSGANGeneratorLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(LSGANGeneratorLoss)

    std::string getLayerType() const override { return "LSGANGeneratorLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    nlohmann::json architectureJson() const override;

    float getTarget() const { return _target; }

   private:
    float _target = 1.0f;
};

// The target takes any value; a later call replaces an earlier one.
class LSGANGeneratorLoss::Builder : public LossSettingsBuilder<LSGANGeneratorLoss::Builder> {
   public:
    virtual LSGANGeneratorLoss build();
    KAVO_LOSS_TENSOR_SETTER(fakeScores)
    virtual Builder &target(float target) {
        _target = target;
        return *this;
    }

   private:
    std::optional<Tensor> _fakeScores;
    float _target = 1.0f;
};

}  // namespace Kavo
