#pragma once

#include "DeepLearning/Api/Layers/Loss/NamedInputLoss.h"

namespace Kavo {

// Cosine embedding loss, one value per example from embeddings input1, input2 and one target label:
//     1 - cos(input1, input2)                 for target > 0
//     max(cos(input1, input2) - margin, 0)    for target <= 0
// with cos(a, b) = a.b / sqrt((a.a + eps) (b.b + eps)). The embeddings receive gradients; the
// target is data.
class CosineEmbeddingLoss : public NamedInputLoss {
   public:
    class Builder;

    CosineEmbeddingLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(CosineEmbeddingLoss)

    std::string getLayerType() const override { return "CosineEmbeddingLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    nlohmann::json architectureJson() const override;

    Tensor getInput1() const { return getNamedInput("input1"); }
    Tensor getInput2() const { return getNamedInput("input2"); }
    Tensor getTarget() const { return getNamedInput("target"); }
    float getMargin() const { return _margin; }
    float getEps() const { return _eps; }

   protected:
    std::vector<uint64_t> getRawLossDimensions() const override { return {1}; }

   private:
    float _margin = 0.0f;
    float _eps = 1e-8f;
};

class CosineEmbeddingLoss::Builder : public LossSettingsBuilder<CosineEmbeddingLoss::Builder> {
   public:
    virtual CosineEmbeddingLoss build();
    KAVO_LOSS_TENSOR_SETTER(input1)
    KAVO_LOSS_TENSOR_SETTER(input2)
    KAVO_LOSS_TENSOR_SETTER(target)
    KAVO_LOSS_PARAMETER_SETTER(margin, _margin, _margin >= -1.0f && _margin <= 1.0f)
    KAVO_LOSS_PARAMETER_SETTER(eps, _eps, _eps > 0.0f)

   private:
    std::optional<Tensor> _input1;
    std::optional<Tensor> _input2;
    std::optional<Tensor> _target;
    std::optional<float> _margin;
    std::optional<float> _eps;
};

}  // namespace Kavo
