#pragma once

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/LikelihoodLossBuilder.h"

namespace Kavo {

// Gaussian negative log-likelihood of labels y given means m (the predictions) and a learned
// variance tensor. The raw loss of each element is 0.5 (log v + (m - y)^2 / v) with
// v = max(variance, eps), or, with log variance, 0.5 (lv + (m - y)^2 exp(-lv)); `full` adds
// 0.5 log(2 pi). Both the means and the variance receive gradients.
class GaussianNLLLoss : public ElementwiseLoss {
   public:
    class Builder;

    GaussianNLLLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(GaussianNLLLoss)

    std::string getLayerType() const override { return "GaussianNLLLoss"; }
    nlohmann::json architectureJson() const override;
    Expression elementLoss(const std::map<std::string, Expression> &inputs) const override;

    Tensor getVariance() const { return _variance; }
    bool getLogVariance() const { return _logVariance; }
    bool getFull() const { return _full; }
    float getEps() const { return _eps; }

   protected:
    std::vector<ParameterInput> parameterInputs() const override { return {{"variance", _variance, true}}; }

   private:
    Tensor _variance;
    bool _logVariance = false;
    bool _full = false;
    float _eps = 1e-6f;
};

class GaussianNLLLoss::Builder : public LikelihoodLossBuilder<GaussianNLLLoss::Builder> {
   public:
    virtual GaussianNLLLoss build() {
        KAVO_CHECK(_network.has_value());
        KAVO_CHECK(_predictions.has_value());
        KAVO_CHECK(_labels.has_value());
        KAVO_CHECK(_variance.has_value());
        KAVO_CHECK(_predictions.value() != _labels.value());
        KAVO_CHECK(_predictions.value() != _variance.value());
        KAVO_CHECK(_labels.value() != _variance.value());
        if (_exampleWeights.has_value()) {
            KAVO_CHECK(_exampleWeights.value() != _predictions.value());
            KAVO_CHECK(_exampleWeights.value() != _labels.value());
            KAVO_CHECK(_exampleWeights.value() != _variance.value());
        }
        KAVO_CHECK(!_predictions.value().getDimensions().empty());
        KAVO_CHECK(_predictions.value().getDimensions() == _labels.value().getDimensions());
        KAVO_CHECK(_predictions.value().getDimensions() == _variance.value().getDimensions());
        KAVO_LIKELIHOOD_BUILDER_RESOLVE_DEFAULTS(_predictions);
        const float eps = _eps.value_or(1e-6f);
        KAVO_CHECK(eps > 0.0f);
        GaussianNLLLoss loss;
        loss.setElementwiseFields(_network.value(), _predictions.value(), _labels.value(), _exampleWeights, _lossDataType.value(),
                                  _lossWeight, _lossShape.value());
        loss._variance = _variance.value();
        loss._logVariance = _logVariance.value_or(false);
        loss._full = _full.value_or(false);
        loss._eps = eps;
        loss.buildSupportLayersAndAddToNetwork();
        return loss;
    }
    // The means, under the name of the distribution's parameter.
    virtual Builder &mean(const Tensor &tensor) { return predictions(Tensor(tensor)); }
    // The targets, under the name they have in likelihoods.
    virtual Builder &targets(const Tensor &tensor) { return labels(Tensor(tensor)); }
    virtual Builder &variance(const Tensor &_variance)
        KAVO_SET_ONCE(_variance, _variance, KAVO_CHECK(!_variance.getDimensions().empty()))
    virtual Builder &logVariance(bool _logVariance) KAVO_SET_ONCE(_logVariance, _logVariance)
    virtual Builder &full(bool _full) KAVO_SET_ONCE(_full, _full)
    virtual Builder &eps(float _eps) KAVO_SET_ONCE(_eps, _eps, KAVO_CHECK(_eps > 0.0f))

   private:
    std::optional<Tensor> _variance;
    std::optional<bool> _logVariance;
    std::optional<bool> _full;
    std::optional<float> _eps;
};

}  // namespace Kavo
