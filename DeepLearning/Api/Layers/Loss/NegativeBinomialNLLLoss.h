#pragma once

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/LikelihoodLossBuilder.h"

namespace Kavo {

// Negative binomial (NB2) negative log-likelihood of counts y given a mean mu (held as the
// predictions) and a dispersion alpha, Var(Y) = mu + alpha mu^2, concentration r = 1 / alpha:
//     lgamma(r) + lgamma(y + 1) - lgamma(y + r) + r log(1 + alpha mu) + y log(1 + 1 / (alpha mu)).
// By default both tensors hold logarithms; direct parameters are floored at eps. Mean and
// dispersion receive gradients.
class NegativeBinomialNLLLoss : public ElementwiseLoss {
   public:
    class Builder;

    NegativeBinomialNLLLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(NegativeBinomialNLLLoss)

    std::string getLayerType() const override { return "NegativeBinomialNLLLoss"; }
    nlohmann::json architectureJson() const override;
    Expression elementLoss(const std::map<std::string, Expression> &inputs) const override;

    Tensor getMean() const { return _predictions; }
    Tensor getDispersion() const { return _dispersion; }
    bool getLogMean() const { return _logMean; }
    bool getLogDispersion() const { return _logDispersion; }
    float getEps() const { return _eps; }

   protected:
    std::vector<ParameterInput> parameterInputs() const override { return {{"dispersion", _dispersion, true}}; }

   private:
    Tensor _dispersion;
    bool _logMean = true;
    bool _logDispersion = true;
    float _eps = 1e-8f;
};

class NegativeBinomialNLLLoss::Builder : public LikelihoodLossBuilder<NegativeBinomialNLLLoss::Builder> {
   public:
    virtual NegativeBinomialNLLLoss build() {
        KAVO_CHECK(_network.has_value());
        KAVO_CHECK(_mean.has_value());
        KAVO_CHECK(_dispersion.has_value());
        KAVO_CHECK(_labels.has_value());
        KAVO_CHECK(_mean.value() != _dispersion.value());
        KAVO_CHECK(_mean.value() != _labels.value());
        KAVO_CHECK(_dispersion.value() != _labels.value());
        if (_exampleWeights.has_value()) {
            KAVO_CHECK(_exampleWeights.value() != _mean.value());
            KAVO_CHECK(_exampleWeights.value() != _dispersion.value());
            KAVO_CHECK(_exampleWeights.value() != _labels.value());
        }
        KAVO_CHECK(!_mean.value().getDimensions().empty());
        KAVO_CHECK(_mean.value().getDimensions() == _dispersion.value().getDimensions());
        KAVO_CHECK(_mean.value().getDimensions() == _labels.value().getDimensions());
        KAVO_LIKELIHOOD_BUILDER_RESOLVE_DEFAULTS(_mean);
        const float eps = _eps.value_or(1e-8f);
        KAVO_CHECK(eps > 0.0f);
        NegativeBinomialNLLLoss loss;
        loss.setElementwiseFields(_network.value(), _mean.value(), _labels.value(), _exampleWeights, _lossDataType.value(), _lossWeight,
                                  _lossShape.value());
        loss._dispersion = _dispersion.value();
        loss._logMean = _logMean.value_or(true);
        loss._logDispersion = _logDispersion.value_or(true);
        loss._eps = eps;
        loss.buildSupportLayersAndAddToNetwork();
        return loss;
    }
    virtual Builder &mean(const Tensor &_mean) KAVO_SET_ONCE(_mean, _mean, KAVO_CHECK(!_mean.getDimensions().empty()))
    // The mean, under the name every loss gives its first tensor.
    Builder &predictions(const Tensor &tensor) override { return mean(Tensor(tensor)); }
    virtual Builder &dispersion(const Tensor &_dispersion)
        KAVO_SET_ONCE(_dispersion, _dispersion, KAVO_CHECK(!_dispersion.getDimensions().empty()))
    // The counts, under the name they have in likelihoods.
    virtual Builder &targets(const Tensor &tensor) { return labels(Tensor(tensor)); }
    virtual Builder &logMean(bool _logMean) KAVO_SET_ONCE(_logMean, _logMean)
    virtual Builder &logDispersion(bool _logDispersion) KAVO_SET_ONCE(_logDispersion, _logDispersion)
    virtual Builder &eps(float _eps) KAVO_SET_ONCE(_eps, _eps, KAVO_CHECK(_eps > 0.0f))

   private:
    std::optional<Tensor> _mean;
    std::optional<Tensor> _dispersion;
    std::optional<bool> _logMean;
    std::optional<bool> _logDispersion;
    std::optional<float> _eps;
};

}  // namespace Kavo
