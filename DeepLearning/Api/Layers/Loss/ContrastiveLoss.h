#pragma once

#include "DeepLearning/Api/Layers/Loss/LossSettingsBuilder.h"

namespace Kavo {

// Distance-based contrastive loss ("Dimensionality Reduction by Learning an Invariant Mapping",
// Hadsell, Chopra and LeCun, 2006) on precomputed pair distances d, elementwise:
//     d^2 for labels above 0.5 (similar pairs), max(margin - d, 0)^2 otherwise.
class ContrastiveLoss : public Loss {
   public:
    class Builder;

    ContrastiveLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(ContrastiveLoss)

    std::string getLayerType() const override { return "ContrastiveLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    nlohmann::json architectureJson() const override;

    float getMargin() const { return _margin; }

   private:
    float _margin = 1.0f;
};

class ContrastiveLoss::Builder : public LossSettingsBuilder<ContrastiveLoss::Builder> {
   public:
    virtual ContrastiveLoss build();
    KAVO_LOSS_TENSOR_SETTER(predictions)
    KAVO_LOSS_TENSOR_SETTER(labels)
    KAVO_LOSS_PARAMETER_SETTER(margin, _margin, _margin > 0.0f)

   private:
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
    std::optional<float> _margin;
};

}  // namespace Kavo
