/*
 * Configures a regression loss that weighs positive and negative errors differently. The builder
 * checks level and exponent, copies them into the loss and then adds it to the network, where
 * elementLoss() supplies the expression for the raw loss.
 */
#pragma once

#include <cmath>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/RegressionLossBuilder.h"

namespace Kavo {

// Asymmetric absolute-power loss of level tau in (0, 1) and exponent p >= 1: with error
// e = label - prediction the raw loss of each element is 2 tau |e|^p for e > 0 and
// 2 (1 - tau) |e|^p otherwise.
class AsymmetricPowerLoss : public ElementwiseLoss {
   public:
    class Builder;

    AsymmetricPowerLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(AsymmetricPowerLoss)

    std::string getLayerType() const override { return "AsymmetricPowerLoss"; }
    nlohmann::json architectureJson() const override;
    Expression elementLoss(const std::map<std::string, Expression> &inputs) const override;

    float getLevel() const { return _level; }
    float getExponent() const { return _exponent; }

   private:
    // These defaults repeat those in build() and must be kept equal to them. At level 0.5 both
    // weights are 1, so the loss is symmetric: |e|^1.5, or 8 for an error of 4 or -4. At level 0.9
    // the weights are 1.8 and 0.2.
    float _level = 0.5f;
    float _exponent = 1.5f;
};

class AsymmetricPowerLoss::Builder : public RegressionLossBuilder<AsymmetricPowerLoss::Builder> {
   public:
    static constexpr const char *lossName = "AsymmetricPowerLoss";

    virtual AsymmetricPowerLoss build() {
        KAVO_LOSS_BUILDER_CHECK_REQUIRED();
        KAVO_REGRESSION_BUILDER_CHECK_DIMENSIONS();
        resolveShapeAndDataType();
        const float level = _level.value_or(0.5f);
        const float exponent = _exponent.value_or(1.5f);
        KAVO_CHECK(std::isfinite(level) && level > 0.0f && level < 1.0f);
        // The finiteness test is needed here because infinity would pass exponent >= 1.
        KAVO_CHECK(std::isfinite(exponent) && exponent >= 1.0f);
        AsymmetricPowerLoss loss;
        fill(loss);
        // Both parameters are set before the loss joins the network.
        loss._level = level;
        loss._exponent = exponent;
        loss.buildSupportLayersAndAddToNetwork();
        return loss;
    }
    virtual Builder &level(float _level)
        KAVO_SET_ONCE(_level, _level, KAVO_CHECK(std::isfinite(_level) && _level > 0.0f && _level < 1.0f))
    virtual Builder &exponent(float _exponent)
        KAVO_SET_ONCE(_exponent, _exponent, KAVO_CHECK(std::isfinite(_exponent) && _exponent >= 1.0f))

   private:
    std::optional<float> _level;
    std::optional<float> _exponent;
};

}  // namespace Kavo
