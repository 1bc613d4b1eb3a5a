/*
 * Declares a loss with a configurable power and its builder, whose build() checks the inputs,
 * settles the defaults, fills a new loss, sets the exponent and finally adds the loss to the
 * network.
 */
#pragma once

#include <cmath>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/RegressionLossBuilder.h"

namespace Kavo {

// Mean power error: the raw loss of each element is |prediction - label|^exponent, exponent
// finite and at least 1 (1 is the absolute error, 2 the squared error).
class MeanPowerError : public ElementwiseLoss {
   public:
    class Builder;

    MeanPowerError() = default;
    KAVO_LAYER_COPY_OPERATIONS(MeanPowerError)

    std::string getLayerType() const override { return "MeanPowerError"; }
    nlohmann::json architectureJson() const override;
    Expression elementLoss(const std::map<std::string, Expression> &inputs) const override;

    float getExponent() const { return _exponent; }

   private:
    // Matches the default that build() uses when no exponent was given.
    float _exponent = 1.5f;
};

class MeanPowerError::Builder : public RegressionLossBuilder<MeanPowerError::Builder> {
   public:
    static constexpr const char *lossName = "MeanPowerError";

    virtual MeanPowerError build() {
        KAVO_LOSS_BUILDER_CHECK_REQUIRED();
        KAVO_REGRESSION_BUILDER_CHECK_DIMENSIONS();
        resolveShapeAndDataType();
        const float exponent = _exponent.value_or(1.5f);
        // The finite test is needed besides the lower bound, because infinity would pass the
        // comparison; NaN fails both.
        KAVO_CHECK(std::isfinite(exponent) && exponent >= 1.0f);
        MeanPowerError loss;
        fill(loss);
        // Set before the loss joins the network, so the added layer already carries its exponent.
        loss._exponent = exponent;
        loss.buildSupportLayersAndAddToNetwork();
        return loss;
    }
    virtual Builder &exponent(float _exponent)
        KAVO_SET_ONCE(_exponent, _exponent, KAVO_CHECK(std::isfinite(_exponent) && _exponent >= 1.0f))

   private:
    std::optional<float> _exponent;
};

}  // namespace Kavo
