#pragma once

#include "DeepLearning/Api/Layers/Loss/NamedInputLoss.h"

namespace Kavo {

// Triplet margin loss ("FaceNet", Schroff, Kalenichenko and Philbin, 2015), one value per example:
//     max(||anchor - positive||_2 - ||anchor - negative||_2 + margin, 0)
// with ||v||_2 = sqrt(sum(v^2) + eps^2), differentiable where anchor and positive coincide. Every
// input receives a gradient.
class TripletLoss : public NamedInputLoss {
   public:
    class Builder;

    TripletLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(TripletLoss)

    std::string getLayerType() const override { return "TripletLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    nlohmann::json architectureJson() const override;

    Tensor getAnchor() const { return getNamedInput("anchor"); }
    Tensor getPositive() const { return getNamedInput("positive"); }
    Tensor getNegative() const { return getNamedInput("negative"); }
    float getMargin() const { return _margin; }
    float getEps() const { return _eps; }

   protected:
    std::vector<uint64_t> getRawLossDimensions() const override { return {1}; }

   private:
    float _margin = 1.0f;
    float _eps = 1e-6f;
};

class TripletLoss::Builder : public LossSettingsBuilder<TripletLoss::Builder> {
   public:
    virtual TripletLoss build();
    KAVO_LOSS_TENSOR_SETTER(anchor)
    KAVO_LOSS_TENSOR_SETTER(positive)
    KAVO_LOSS_TENSOR_SETTER(negative)
    KAVO_LOSS_PARAMETER_SETTER(margin, _margin, _margin > 0.0f)
    KAVO_LOSS_PARAMETER_SETTER(eps, _eps, _eps > 0.0f)

   private:
    std::optional<Tensor> _anchor;
    std::optional<Tensor> _positive;
    std::optional<Tensor> _negative;
    std::optional<float> _margin;
    std::optional<float> _eps;
};

}  // namespace Kavo
