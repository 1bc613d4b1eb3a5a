#pragma once

#include <cmath>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/LikelihoodLossBuilder.h"

namespace Kavo {

// Student-t negative log-likelihood of labels y given a location m (held as the predictions), a
// learned log-scale log(s) and degrees of freedom nu, fixed or learned. With z = (y - m) / s the
// raw loss of each element is
//     log(s) + lgamma(nu / 2) - lgamma((nu + 1) / 2) + 0.5 log(nu pi) + 0.5 (nu + 1) log1p(z^2 / nu).
// A learned nu is exp(t) for the learned tensor t, or minimum + exp(t) with a positive minimum.
// Location, log-scale and a learned t receive gradients.
class StudentTNLLLoss : public ElementwiseLoss {
   public:
    class Builder;

    StudentTNLLLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(StudentTNLLLoss)

    std::string getLayerType() const override { return "StudentTNLLLoss"; }
    nlohmann::json architectureJson() const override;
    Expression elementLoss(const std::map<std::string, Expression> &inputs) const override;

    Tensor getLocation() const { return _predictions; }
    Tensor getLogScale() const { return _logScale; }
    std::optional<Tensor> getLearnedLogDegreesOfFreedom() const { return _logDegreesOfFreedom; }
    // The fixed degrees of freedom; not in force while a learned tensor is.
    float getDegreesOfFreedom() const { return _degreesOfFreedom; }
    float getMinimumDegreesOfFreedom() const { return _minimumDegreesOfFreedom; }

   protected:
    std::vector<ParameterInput> parameterInputs() const override;

   private:
    Tensor _logScale;
    std::optional<Tensor> _logDegreesOfFreedom;
    float _degreesOfFreedom = 3.0f;
    float _minimumDegreesOfFreedom = 0.0f;
};

class StudentTNLLLoss::Builder : public LikelihoodLossBuilder<StudentTNLLLoss::Builder> {
   public:
    virtual StudentTNLLLoss build() {
        KAVO_CHECK(_network.has_value());
        KAVO_CHECK(_location.has_value());
        KAVO_CHECK(_logScale.has_value());
        KAVO_CHECK(_labels.has_value());
        KAVO_CHECK(_location.value() != _logScale.value());
        KAVO_CHECK(_location.value() != _labels.value());
        KAVO_CHECK(_logScale.value() != _labels.value());
        KAVO_CHECK(!(_degreesOfFreedom.has_value() && _logDegreesOfFreedom.has_value()));
        if (_logDegreesOfFreedom.has_value()) {
            KAVO_CHECK(_logDegreesOfFreedom.value() != _location.value());
            KAVO_CHECK(_logDegreesOfFreedom.value() != _logScale.value());
            KAVO_CHECK(_logDegreesOfFreedom.value() != _labels.value());
        }
        if (_exampleWeights.has_value()) {
            KAVO_CHECK(_exampleWeights.value() != _location.value());
            KAVO_CHECK(_exampleWeights.value() != _logScale.value());
            KAVO_CHECK(_exampleWeights.value() != _labels.value());
            if (_logDegreesOfFreedom.has_value())
                KAVO_CHECK(_exampleWeights.value() != _logDegreesOfFreedom.value());
        }
        KAVO_CHECK(!_location.value().getDimensions().empty());
        KAVO_CHECK(_location.value().getDimensions() == _logScale.value().getDimensions());
        KAVO_CHECK(_location.value().getDimensions() == _labels.value().getDimensions());
        if (_logDegreesOfFreedom.has_value())
            KAVO_CHECK(_location.value().getDimensions() == _logDegreesOfFreedom.value().getDimensions());
        KAVO_LIKELIHOOD_BUILDER_RESOLVE_DEFAULTS(_location);
        const float degreesOfFreedom = _degreesOfFreedom.value_or(3.0f);
        KAVO_CHECK(std::isfinite(degreesOfFreedom) && degreesOfFreedom > 0.0f);
        KAVO_CHECK(std::isfinite(_minimumDegreesOfFreedom) && _minimumDegreesOfFreedom >= 0.0f);
        if (!_logDegreesOfFreedom.has_value())
            KAVO_CHECK(degreesOfFreedom > _minimumDegreesOfFreedom);
        StudentTNLLLoss loss;
        loss.setElementwiseFields(_network.value(), _location.value(), _labels.value(), _exampleWeights, _lossDataType.value(),
                                  _lossWeight, _lossShape.value());
        loss._logScale = _logScale.value();
        loss._logDegreesOfFreedom = _logDegreesOfFreedom;
        loss._degreesOfFreedom = degreesOfFreedom;
        loss._minimumDegreesOfFreedom = _minimumDegreesOfFreedom;
        loss.buildSupportLayersAndAddToNetwork();
        return loss;
    }
    virtual Builder &location(const Tensor &_location)
        KAVO_SET_ONCE(_location, _location, KAVO_CHECK(!_location.getDimensions().empty()))
    // The location, under the name every loss gives its first tensor.
    Builder &predictions(const Tensor &tensor) override { return location(Tensor(tensor)); }
    virtual Builder &logScale(const Tensor &_logScale)
        KAVO_SET_ONCE(_logScale, _logScale, KAVO_CHECK(!_logScale.getDimensions().empty()))
    // The targets, under the name they have in likelihoods.
    virtual Builder &targets(const Tensor &tensor) { return labels(Tensor(tensor)); }
    virtual Builder &degreesOfFreedom(float _degreesOfFreedom)
        KAVO_SET_ONCE(_degreesOfFreedom, _degreesOfFreedom,
                      KAVO_CHECK(!this->_logDegreesOfFreedom.has_value());
                      KAVO_CHECK(std::isfinite(_degreesOfFreedom) && _degreesOfFreedom > 0.0f))
    virtual Builder &logDegreesOfFreedom(const Tensor &_logDegreesOfFreedom)
        KAVO_SET_ONCE(_logDegreesOfFreedom, _logDegreesOfFreedom,
                      KAVO_CHECK(!this->_degreesOfFreedom.has_value());
                      KAVO_CHECK(!_logDegreesOfFreedom.getDimensions().empty()))
    // May be set again; the last value holds.
    virtual Builder &minimumDegreesOfFreedom(float _minimumDegreesOfFreedom)
        KAVO_SET_CHECKED(_minimumDegreesOfFreedom, _minimumDegreesOfFreedom,
                         KAVO_CHECK(std::isfinite(_minimumDegreesOfFreedom) && _minimumDegreesOfFreedom >= 0.0f))

   private:
    std::optional<Tensor> _location;
    std::optional<Tensor> _logScale;
    std::optional<float> _degreesOfFreedom;
    std::optional<Tensor> _logDegreesOfFreedom;
    float _minimumDegreesOfFreedom = 0.0f;
};

}  // namespace Kavo
