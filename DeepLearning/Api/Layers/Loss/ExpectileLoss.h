#pragma once

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/RegressionLossBuilder.h"

namespace Kavo {

// Asymmetric squared-error expectile loss of level tau in (0, 1): with error
// e = label - prediction the raw loss of each element is 2 tau e^2 for e > 0 and
// 2 (1 - tau) e^2 otherwise, so that tau = 0.5 is the squared error.
class ExpectileLoss : public ElementwiseLoss {
   public:
    class Builder;

    ExpectileLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(ExpectileLoss)

    std::string getLayerType() const override { return "ExpectileLoss"; }
    nlohmann::json architectureJson() const override;
    Expression elementLoss(const std::map<std::string, Expression> &inputs) const override;

    float getExpectile() const { return _expectile; }

   private:
    float _expectile = 0.5f;
};

class ExpectileLoss::Builder : public RegressionLossBuilder<ExpectileLoss::Builder> {
   public:
    static constexpr const char *lossName = "ExpectileLoss";

    virtual ExpectileLoss build() {
        KAVO_LOSS_BUILDER_CHECK_REQUIRED();
        KAVO_REGRESSION_BUILDER_CHECK_DIMENSIONS();
        resolveShapeAndDataType();
        const float expectile = _expectile.value_or(0.5f);
        KAVO_CHECK(expectile > 0.0f && expectile < 1.0f);
        ExpectileLoss loss;
        fill(loss);
        loss._expectile = expectile;
        loss.buildSupportLayersAndAddToNetwork();
        return loss;
    }
    virtual Builder &expectile(float _expectile)
        KAVO_SET_ONCE(_expectile, _expectile, KAVO_CHECK(_expectile > 0.0f && _expectile < 1.0f))

   private:
    std::optional<float> _expectile;
};

}  // namespace Kavo
