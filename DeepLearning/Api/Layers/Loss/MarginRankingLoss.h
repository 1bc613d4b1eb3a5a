#pragma once

#include "DeepLearning/Api/Layers/Loss/NamedInputLoss.h"

namespace Kavo {

// Margin ranking loss, elementwise: max(margin - target * (input1 - input2), 0), target +1 asking
// input1 to rank above input2 by the margin and -1 the reverse. input1 and input2 receive
// gradients; the target is data.
class MarginRankingLoss : public NamedInputLoss {
   public:
    class Builder;

    MarginRankingLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(MarginRankingLoss)

    std::string getLayerType() const override { return "MarginRankingLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    nlohmann::json architectureJson() const override;

    Tensor getInput1() const { return getNamedInput("input1"); }
    Tensor getInput2() const { return getNamedInput("input2"); }
    Tensor getTarget() const { return getNamedInput("target"); }
    float getMargin() const { return _margin; }

   protected:
    std::vector<uint64_t> getRawLossDimensions() const override { return getInput1().getDimensions(); }

   private:
    float _margin = 0.0f;
};

class MarginRankingLoss::Builder : public LossSettingsBuilder<MarginRankingLoss::Builder> {
   public:
    virtual MarginRankingLoss build();
    KAVO_LOSS_TENSOR_SETTER(input1)
    KAVO_LOSS_TENSOR_SETTER(input2)
    KAVO_LOSS_TENSOR_SETTER(target)
    KAVO_LOSS_PARAMETER_SETTER(margin, _margin, _margin >= 0.0f)

   private:
    std::optional<Tensor> _input1;
    std::optional<Tensor> _input2;
    std::optional<Tensor> _target;
    std::optional<float> _margin;
};

}  // namespace Kavo
