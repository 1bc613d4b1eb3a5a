#pragma once

#include "DeepLearning/Api/Layers/Loss/LossSettingsBuilder.h"

namespace Kavo {

// Soft-target categorical cross entropy of logits z [C] against a dense target distribution y,
// per class: -y * log_softmax(z).
class SoftTargetCrossEntropy : public Loss {
   public:
    class Builder;

    SoftTargetCrossEntropy() = default;
    KAVO_LAYER_COPY_OPERATIONS(SoftTargetCrossEntropy)

    std::string getLayerType() const override { return "SoftTargetCrossEntropy"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
};

class SoftTargetCrossEntropy::Builder : public LossSettingsBuilder<SoftTargetCrossEntropy::Builder> {
   public:
    virtual SoftTargetCrossEntropy build();
    KAVO_LOSS_TENSOR_SETTER(predictions)
    KAVO_LOSS_TENSOR_SETTER(labels)

   private:
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
};

}  // namespace Kavo
