#pragma once

#include "DeepLearning/Api/Layers/Loss/LossSettingsBuilder.h"

namespace Kavo {

// Kullback-Leibler divergence from the target distribution y to the model distribution softmax(z)
// of logits z [C], per class: y * (log(y) - log_softmax(z)), zero where y is zero.
class KLDivLoss : public Loss {
   public:
    class Builder;

    KLDivLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(KLDivLoss)

    std::string getLayerType() const override { return "KLDivLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
};

class KLDivLoss::Builder : public LossSettingsBuilder<KLDivLoss::Builder> {
   public:
    virtual KLDivLoss build();
    KAVO_LOSS_TENSOR_SETTER(predictions)
    KAVO_LOSS_TENSOR_SETTER(labels)

   private:
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
};

}  // namespace Kavo
