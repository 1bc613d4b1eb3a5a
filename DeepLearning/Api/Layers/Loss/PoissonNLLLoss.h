#pragma once

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/LikelihoodLossBuilder.h"

namespace Kavo {

// Poisson negative log-likelihood of count labels y. With log input the predictions are
// log-rates z and the raw loss of each element is exp(z) - y z; otherwise they are rates mu and
// it is mu - y log(mu + eps). `full` adds the Stirling term y log y - y + 0.5 log(2 pi y) of
// log(y!) for labels above 1.
class PoissonNLLLoss : public ElementwiseLoss {
   public:
    class Builder;

    PoissonNLLLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(PoissonNLLLoss)

    std::string getLayerType() const override { return "PoissonNLLLoss"; }
    nlohmann::json architectureJson() const override;
    Expression elementLoss(const std::map<std::string, Expression> &inputs) const override;

    bool getLogInput() const { return _logInput; }
    bool getFull() const { return _full; }
    float getEps() const { return _eps; }

   private:
    bool _logInput = true;
    bool _full = false;
    float _eps = 1e-8f;
};

class PoissonNLLLoss::Builder : public LikelihoodLossBuilder<PoissonNLLLoss::Builder> {
   public:
    virtual PoissonNLLLoss build() {
        KAVO_LOSS_BUILDER_CHECK_REQUIRED();
        KAVO_CHECK(!_predictions.value().getDimensions().empty());
        KAVO_CHECK(_predictions.value().getDimensions() == _labels.value().getDimensions());
        KAVO_LIKELIHOOD_BUILDER_RESOLVE_DEFAULTS(_predictions);
        const float eps = _eps.value_or(1e-8f);
        KAVO_CHECK(eps > 0.0f);
        PoissonNLLLoss loss;
        loss.setElementwiseFields(_network.value(), _predictions.value(), _labels.value(), _exampleWeights, _lossDataType.value(),
                                  _lossWeight, _lossShape.value());
        loss._logInput = _logInput.value_or(true);
        loss._full = _full.value_or(false);
        loss._eps = eps;
        loss.buildSupportLayersAndAddToNetwork();
        return loss;
    }
    virtual Builder &logInput(bool _logInput) KAVO_SET_ONCE(_logInput, _logInput)
    virtual Builder &full(bool _full) KAVO_SET_ONCE(_full, _full)
    virtual Builder &eps(float _eps) KAVO_SET_ONCE(_eps, _eps, KAVO_CHECK(_eps > 0.0f))

   private:
    std::optional<bool> _logInput;
    std::optional<bool> _full;
    std::optional<float> _eps;
};

}  // namespace Kavo
