// The Gamma likelihood and Tweedie deviance losses: element formulas, descriptions and loaders.

#include <cmath>

#include "DeepLearning/Api/Layers/Loss/GammaNLLLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossLoading.h"
#include "DeepLearning/Api/Layers/Loss/TweedieLoss.h"

namespace Kavo {

using KavoImplementation::Expression;

// The name is the key under which elementLoss looks the tensor up, and true marks it as learned.
// Without a dispersion the list is empty, so elementLoss must not ask for that key.
std::vector<ElementwiseLoss::ParameterInput> GammaNLLLoss::parameterInputs() const {
    if (!_dispersion.has_value())
        return {};
    return {{"dispersion", _dispersion.value(), true}};
}

// With log-scale s = log(mu phi) and k = 1 / phi: lgamma(k) + k s - (k - 1) log y + y exp(-s).
// Its terms grow like k log k and cancel for small dispersions, so it is computed in double.
Expression GammaNLLLoss::elementLoss(const std::map<std::string, Expression> &inputs) const {
    const double eps = _eps;
    // With phi = 1, k is 1, so lgamma(k) and (k - 1) log y are both 0 and only s + y exp(-s)
    // remains. No large terms cancel here, so this branch stays in fp32.
    if (!_dispersion.has_value()) {
        const Expression &predictions = inputs.at("predictions");
        const Expression &labels = inputs.at("labels");
        if (_logMean)
            return predictions + timesExpNegative(labels, predictions);
        // The floor guards both the logarithm and the division below. The log-mean branch above
        // needs neither and so ignores eps.
        const Expression mean = predictions.max(eps);
        return mean.ln() + labels / mean;
    }
    const Expression predictions = inputs.at("predictions").cast(DataType::FP64);
    const Expression dispersion = inputs.at("dispersion").cast(DataType::FP64);
    const Expression y = inputs.at("labels").cast(DataType::FP64);
    const Expression logMean = _logMean ? predictions : predictions.max(eps).ln();
    const Expression logDispersion = _logDispersion ? dispersion : dispersion.max(eps).ln();
    // Adding logarithms gives log(mu phi) without forming the product, whichever of the two inputs
    // already came as a logarithm.
    const Expression logScale = logMean + logDispersion;
    const Expression concentration = (-logDispersion).exp();
    // For mu = 2, phi = 0.5 and y = 2: k = 2 and logScale = 0, so the terms are 0 + 0 - ln 2 + 2,
    // about 1.307. The labels must be positive because of y.ln().
    return concentration.lgamma() + concentration * logScale - (concentration - 1.0) * y.ln() + timesExpNegative(y, logScale);
}

// Computed in double: near the powers 1 and 2 the general form's terms are large and cancel.
Expression TweedieLoss::elementLoss(const std::map<std::string, Expression> &inputs) const {
    // The floor keeps mu positive for the logarithms, divisions and negative powers below. It
    // applies at every power, including the squared error.
    const Expression mu = inputs.at("predictions").cast(DataType::FP64).max(static_cast<double>(_eps));
    const Expression y = inputs.at("labels").cast(DataType::FP64);
    const double p = _power;
    if (p == 0.0)
        return (y - mu) * (y - mu);
    // Powers 1 and 2 need their own forms because the general one divides by 1 - p and 2 - p.
    // Exact comparison works for them, as both numbers are exact in floating point.
    if (p == 1.0) {
        const Expression positive = y.greaterThan(0.0);
        // The inner where feeds ln a harmless 1 / mu where y is 0, so log 0 enters neither the
        // value nor the gradient. The outer one then sets the term to 0, and the loss for y = 0
        // becomes 2 mu.
        const Expression yLogRatio = Expression::where(positive, y * (Expression::where(positive, y, 1.0) / mu).ln(), 0.0);
        return Expression(2.0) * (yLogRatio - (y - mu));
    }
    if (p == 2.0)
        return Expression(2.0) * ((mu / y).ln() + y / mu - 1.0);
    // For p = 1.5, y = 4 and mu = 1 the three terms are -8, +8 and +2, giving a loss of 4. For y =
    // mu they cancel to 0.
    return Expression(2.0) * (y.pow(2.0 - p) / ((1.0 - p) * (2.0 - p)) - y * mu.pow(1.0 - p) / (1.0 - p) + mu.pow(2.0 - p) / (2.0 - p));
}

nlohmann::json GammaNLLLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    // The key is left out when there is no dispersion, and the loader takes its absence to mean
    // just that.
    if (_dispersion.has_value())
        j["dispersion"] = _dispersion->architectureJson();
    j["log_mean"] = _logMean;
    j["log_dispersion"] = _logDispersion;
    j["eps"] = _eps;
    return j;
}

nlohmann::json TweedieLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["power"] = _power;
    j["eps"] = _eps;
    return j;
}

namespace {

// The flag exists for its initializer, which registers the loader during static initialization.
const bool gammaLoaderRegistered = registerBuilderLossLoader<GammaNLLLoss>(
    "GammaNLLLoss", [](GammaNLLLoss::Builder &builder, const nlohmann::json &layer, ArchitectureLoader &loader) {
        builder.predictions(loader.tensor(requiredField(layer, "predictions"))).labels(loader.tensor(requiredField(layer, "labels")));
        builder.logMean(loadedBoolField(layer, "log_mean")).eps(loadedFloatField(layer, "eps"));
        // log_dispersion is applied only together with a dispersion tensor, matching the builder,
        // which refuses a true flag without one.
        if (std::optional<Tensor> dispersion = loadedOptionalTensor(layer, "dispersion", loader))
            builder.dispersion(dispersion.value()).logDispersion(loadedBoolField(layer, "log_dispersion"));
        if (std::optional<Tensor> weights = loadedOptionalTensor(layer, "example_weights", loader))
            builder.exampleWeights(weights.value());
    });

const bool tweedieLoaderRegistered = registerBuilderLossLoader<TweedieLoss>(
    "TweedieLoss", [](TweedieLoss::Builder &builder, const nlohmann::json &layer, ArchitectureLoader &loader) {
        builder.predictions(loader.tensor(requiredField(layer, "predictions"))).labels(loader.tensor(requiredField(layer, "labels")));
        // Both settings are written by architectureJson on every save, so they are read here
        // without a fallback.
        builder.power(loadedFloatField(layer, "power")).eps(loadedFloatField(layer, "eps"));
        if (std::optional<Tensor> weights = loadedOptionalTensor(layer, "example_weights", loader))
            builder.exampleWeights(weights.value());
    });

}  // namespace
}  // namespace Kavo
