#pragma once

#include "DeepLearning/Api/Layers/Loss/LossSettingsBuilder.h"

namespace Kavo {

// Soft Dice loss over probabilities p and labels y ("V-Net", Milletari, Navab and Ahmadi, 2016):
//     1 - (2 * sum(p * y) + smooth) / (sum(p) + sum(y) + smooth)
// summed over all N values of an example for predictions [N] (raw loss [1]), and over the spatial
// axes of each class or channel C for predictions [C, ...spatial] (raw loss [C]).
class DiceLoss : public Loss {
   public:
    class Builder;

    DiceLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(DiceLoss)

    std::string getLayerType() const override { return "DiceLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    nlohmann::json architectureJson() const override;

    float getSmooth() const { return _smooth; }

   protected:
    std::vector<uint64_t> getRawLossDimensions() const override;

   private:
    float _smooth = 1.0f;
};

class DiceLoss::Builder : public LossSettingsBuilder<DiceLoss::Builder> {
   public:
    virtual DiceLoss build();
    KAVO_LOSS_TENSOR_SETTER(predictions)
    KAVO_LOSS_TENSOR_SETTER(labels)
    KAVO_LOSS_PARAMETER_SETTER(smooth, _smooth, _smooth >= 0.0f)

   private:
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
    std::optional<float> _smooth;
};

}  // namespace Kavo
