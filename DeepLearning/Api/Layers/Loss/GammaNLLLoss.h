#pragma once

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/LikelihoodLossBuilder.h"

namespace Kavo {

// Gamma negative log-likelihood of positive labels y given means mu (the predictions), in the
// mean/dispersion parameterization Var(Y) = phi mu^2 (concentration k = 1 / phi, scale mu phi):
//     lgamma(k) + k log(mu phi) - (k - 1) log y + y / (mu phi).
// Without a dispersion tensor phi = 1 and the loss is log(mu) + y / mu. Means and dispersion may
// be given as logarithms; direct ones are floored at eps. Both receive gradients.
class GammaNLLLoss : public ElementwiseLoss {
   public:
    class Builder;

    GammaNLLLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(GammaNLLLoss)

    std::string getLayerType() const override { return "GammaNLLLoss"; }
    nlohmann::json architectureJson() const override;
    Expression elementLoss(const std::map<std::string, Expression> &inputs) const override;

    std::optional<Tensor> getDispersion() const { return _dispersion; }
    bool getLogMean() const { return _logMean; }
    bool getLogDispersion() const { return _logDispersion; }
    float getEps() const { return _eps; }

   protected:
    std::vector<ParameterInput> parameterInputs() const override;

   private:
    std::optional<Tensor> _dispersion;
    bool _logMean = false;
    bool _logDispersion = false;
    float _eps = 1e-6f;
};

class GammaNLLLoss::Builder : public LikelihoodLossBuilder<GammaNLLLoss::Builder> {
   public:
    virtual GammaNLLLoss build() {
        KAVO_CHECK(_network.has_value());
        KAVO_CHECK(_predictions.has_value());
        KAVO_CHECK(_labels.has_value());
        KAVO_CHECK(_predictions.value() != _labels.value());
        if (_dispersion.has_value()) {
            KAVO_CHECK(_dispersion.value() != _predictions.value());
            KAVO_CHECK(_dispersion.value() != _labels.value());
        }
        if (_exampleWeights.has_value()) {
            KAVO_CHECK(_exampleWeights.value() != _predictions.value());
            KAVO_CHECK(_exampleWeights.value() != _labels.value());
            if (_dispersion.has_value())
                KAVO_CHECK(_exampleWeights.value() != _dispersion.value());
        }
        KAVO_CHECK(!_predictions.value().getDimensions().empty());
        KAVO_CHECK(_predictions.value().getDimensions() == _labels.value().getDimensions());
        if (_dispersion.has_value())
            KAVO_CHECK(_predictions.value().getDimensions() == _dispersion.value().getDimensions());
        KAVO_LIKELIHOOD_BUILDER_RESOLVE_DEFAULTS(_predictions);
        const float eps = _eps.value_or(1e-6f);
        KAVO_CHECK(eps > 0.0f);
        KAVO_CHECK(!_logDispersion.value_or(false) || _dispersion.has_value());
        GammaNLLLoss loss;
        loss.setElementwiseFields(_network.value(), _predictions.value(), _labels.value(), _exampleWeights, _lossDataType.value(),
                                  _lossWeight, _lossShape.value());
        loss._dispersion = _dispersion;
        loss._logMean = _logMean.value_or(false);
        loss._logDispersion = _logDispersion.value_or(false);
        loss._eps = eps;
        loss.buildSupportLayersAndAddToNetwork();
        return loss;
    }
    // The means, under the name of the distribution's parameter.
    virtual Builder &mean(const Tensor &tensor) { return predictions(Tensor(tensor)); }
    // The targets, under the name they have in likelihoods.
    virtual Builder &targets(const Tensor &tensor) { return labels(Tensor(tensor)); }
    virtual Builder &dispersion(const Tensor &_dispersion)
        KAVO_SET_ONCE(_dispersion, _dispersion, KAVO_CHECK(!_dispersion.getDimensions().empty()))
    virtual Builder &logMean(bool _logMean) KAVO_SET_ONCE(_logMean, _logMean)
    virtual Builder &logDispersion(bool _logDispersion) KAVO_SET_ONCE(_logDispersion, _logDispersion)
    virtual Builder &eps(float _eps) KAVO_SET_ONCE(_eps, _eps, KAVO_CHECK(_eps > 0.0f))

   private:
    std::optional<Tensor> _dispersion;
    std::optional<bool> _logMean;
    std::optional<bool> _logDispersion;
    std::optional<float> _eps;
};

}  // namespace Kavo
