#pragma once

#include <cmath>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/LikelihoodLossBuilder.h"

namespace Kavo {

// Tweedie unit deviance of labels y given means mu = max(prediction, eps) and a variance power p:
//     2 (y^(2-p) / ((1-p)(2-p)) - y mu^(1-p) / (1-p) + mu^(2-p) / (2-p)),
// with the limits (y - mu)^2 at p = 0, 2 (y log(y / mu) - (y - mu)) at p = 1 and
// 2 (log(mu / y) + y / mu - 1) at p = 2. It is zero where mu = y; it is a deviance objective,
// not a normalized likelihood.
class TweedieLoss : public ElementwiseLoss {
   public:
    class Builder;

    TweedieLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(TweedieLoss)

    std::string getLayerType() const override { return "TweedieLoss"; }
    nlohmann::json architectureJson() const override;
    Expression elementLoss(const std::map<std::string, Expression> &inputs) const override;

    float getPower() const { return _power; }
    float getEps() const { return _eps; }

   private:
    float _power = 1.5f;
    float _eps = 1e-6f;
};

class TweedieLoss::Builder : public LikelihoodLossBuilder<TweedieLoss::Builder> {
   public:
    virtual TweedieLoss build() {
        KAVO_LOSS_BUILDER_CHECK_REQUIRED();
        KAVO_CHECK(!_predictions.value().getDimensions().empty());
        KAVO_CHECK(_predictions.value().getDimensions() == _labels.value().getDimensions());
        KAVO_LIKELIHOOD_BUILDER_RESOLVE_DEFAULTS(_predictions);
        const float power = _power.value_or(1.5f);
        const float eps = _eps.value_or(1e-6f);
        KAVO_CHECK(std::isfinite(power));
        KAVO_CHECK(eps > 0.0f);
        TweedieLoss loss;
        loss.setElementwiseFields(_network.value(), _predictions.value(), _labels.value(), _exampleWeights, _lossDataType.value(),
                                  _lossWeight, _lossShape.value());
        loss._power = power;
        loss._eps = eps;
        loss.buildSupportLayersAndAddToNetwork();
        return loss;
    }
    // The means, under the name of the distribution's parameter.
    virtual Builder &mean(const Tensor &tensor) { return predictions(Tensor(tensor)); }
    // The targets, under the name they have in likelihoods.
    virtual Builder &targets(const Tensor &tensor) { return labels(Tensor(tensor)); }
    Builder &exampleWeights(const Tensor &_exampleWeights) override KAVO_SET_ONCE(_exampleWeights, _exampleWeights)
    virtual Builder &power(float _power) KAVO_SET_ONCE(_power, _power, KAVO_CHECK(std::isfinite(_power)))
    virtual Builder &eps(float _eps) KAVO_SET_ONCE(_eps, _eps, KAVO_CHECK(_eps > 0.0f))

   private:
    std::optional<float> _power;
    std::optional<float> _eps;
};

}  // namespace Kavo
