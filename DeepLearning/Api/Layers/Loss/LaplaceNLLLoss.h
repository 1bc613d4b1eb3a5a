#pragma once

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/LikelihoodLossBuilder.h"

namespace Kavo {

// Laplace negative log-likelihood of labels y given a location m (held as the predictions) and a
// learned scale b > 0: the raw loss of each element is log(2 b) + |y - m| / b. With log scale the
// scale tensor holds log(b); otherwise it holds b, floored at eps. Location and scale receive
// gradients.
class LaplaceNLLLoss : public ElementwiseLoss {
   public:
    class Builder;

    LaplaceNLLLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(LaplaceNLLLoss)

    std::string getLayerType() const override { return "LaplaceNLLLoss"; }
    nlohmann::json architectureJson() const override;
    Expression elementLoss(const std::map<std::string, Expression> &inputs) const override;

    Tensor getLocation() const { return _predictions; }
    Tensor getScale() const { return _scale; }
    bool getLogScale() const { return _logScale; }
    float getEps() const { return _eps; }

   protected:
    std::vector<ParameterInput> parameterInputs() const override { return {{"scale", _scale, true}}; }

   private:
    Tensor _scale;
    bool _logScale = true;
    float _eps = 1e-8f;
};

class LaplaceNLLLoss::Builder : public LikelihoodLossBuilder<LaplaceNLLLoss::Builder> {
   public:
    virtual LaplaceNLLLoss build() {
        KAVO_CHECK(_network.has_value());
        KAVO_CHECK(_location.has_value());
        KAVO_CHECK(_scale.has_value());
        KAVO_CHECK(_labels.has_value());
        KAVO_CHECK(_location.value() != _scale.value());
        KAVO_CHECK(_location.value() != _labels.value());
        KAVO_CHECK(_scale.value() != _labels.value());
        if (_exampleWeights.has_value()) {
            KAVO_CHECK(_exampleWeights.value() != _location.value());
            KAVO_CHECK(_exampleWeights.value() != _scale.value());
            KAVO_CHECK(_exampleWeights.value() != _labels.value());
        }
        KAVO_CHECK(!_location.value().getDimensions().empty());
        KAVO_CHECK(_location.value().getDimensions() == _scale.value().getDimensions());
        KAVO_CHECK(_location.value().getDimensions() == _labels.value().getDimensions());
        KAVO_LIKELIHOOD_BUILDER_RESOLVE_DEFAULTS(_location);
        const float eps = _eps.value_or(1e-8f);
        KAVO_CHECK(eps > 0.0f);
        LaplaceNLLLoss loss;
        loss.setElementwiseFields(_network.value(), _location.value(), _labels.value(), _exampleWeights, _lossDataType.value(),
                                  _lossWeight, _lossShape.value());
        loss._scale = _scale.value();
        loss._logScale = _logScale.value_or(true);
        loss._eps = eps;
        loss.buildSupportLayersAndAddToNetwork();
        return loss;
    }
    virtual Builder &location(const Tensor &_location)
        KAVO_SET_ONCE(_location, _location, KAVO_CHECK(!_location.getDimensions().empty()))
    // The location, under the name every loss gives its first tensor.
    Builder &predictions(const Tensor &tensor) override { return location(Tensor(tensor)); }
    virtual Builder &scale(const Tensor &_scale)
        KAVO_SET_ONCE(_scale, _scale, KAVO_CHECK(!_scale.getDimensions().empty()))
    // The targets, under the name they have in likelihoods.
    virtual Builder &targets(const Tensor &tensor) { return labels(Tensor(tensor)); }
    virtual Builder &logScale(bool _logScale) KAVO_SET_ONCE(_logScale, _logScale)
    virtual Builder &eps(float _eps) KAVO_SET_ONCE(_eps, _eps, KAVO_CHECK(_eps > 0.0f))

   private:
    std::optional<Tensor> _location;
    std::optional<Tensor> _scale;
    std::optional<bool> _logScale;
    std::optional<float> _eps;
};

}  // namespace Kavo
