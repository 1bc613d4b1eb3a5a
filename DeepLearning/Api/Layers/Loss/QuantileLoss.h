#pragma once

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/RegressionLossBuilder.h"

namespace Kavo {

// Quantile (pinball) loss of level q in (0, 1): with error e = label - prediction the raw loss
// of each element is q e for e > 0 and (q - 1) e otherwise; the subgradient at e = 0 is 0.
class QuantileLoss : public ElementwiseLoss {
   public:
    class Builder;

    QuantileLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(QuantileLoss)

    std::string getLayerType() const override { return "QuantileLoss"; }
    nlohmann::json architectureJson() const override;
    Expression elementLoss(const std::map<std::string, Expression> &inputs) const override;

    float getQuantile() const { return _quantile; }

   private:
    float _quantile = 0.5f;
};

class QuantileLoss::Builder : public RegressionLossBuilder<QuantileLoss::Builder> {
   public:
    static constexpr const char *lossName = "QuantileLoss";

    virtual QuantileLoss build() {
        KAVO_LOSS_BUILDER_CHECK_REQUIRED();
        KAVO_REGRESSION_BUILDER_CHECK_DIMENSIONS();
        resolveShapeAndDataType();
        const float quantile = _quantile.value_or(0.5f);
        KAVO_CHECK(quantile > 0.0f && quantile < 1.0f);
        QuantileLoss loss;
        fill(loss);
        loss._quantile = quantile;
        loss.buildSupportLayersAndAddToNetwork();
        return loss;
    }
    virtual Builder &quantile(float _quantile)
        KAVO_SET_ONCE(_quantile, _quantile, KAVO_CHECK(_quantile > 0.0f && _quantile < 1.0f))

   private:
    std::optional<float> _quantile;
};

}  // namespace Kavo
