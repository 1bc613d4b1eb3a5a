// The Poisson, Gaussian, Laplace, Student-t and negative binomial likelihood losses: element
// formulas, descriptions and loaders.
//
// The formulas avoid the overflows of their textbook forms: a quadratic term whose residual is 0
// never evaluates its (possibly infinite) factor, log1p(exp(x)) is a softplus, and the
// log-gamma differences, which cancel badly in single precision, are computed in double.

#include <cmath>
#include <numbers>

#include "DeepLearning/Api/Layers/Loss/GaussianNLLLoss.h"
#include "DeepLearning/Api/Layers/Loss/LaplaceNLLLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossLoading.h"
#include "DeepLearning/Api/Layers/Loss/NegativeBinomialNLLLoss.h"
#include "DeepLearning/Api/Layers/Loss/PoissonNLLLoss.h"
#include "DeepLearning/Api/Layers/Loss/StudentTNLLLoss.h"

namespace Kavo {

using KavoImplementation::Expression;

namespace {

const double logTwoPi = std::log(2.0 * std::numbers::pi);

// lgamma(y + r) - lgamma(r) for y >= 0, r > 0, in double. For large r (a dispersion near zero)
// the two terms nearly cancel, so Stirling's series is used instead:
//     (r - 1/2) log1p(y / r) + y log(r + y) - y - y / (12 r (r + y)),
// whose error is below 1 / (360 r^3).
Expression logGammaRatio(const Expression &y, const Expression &r) {
    // At this value the error bound of the series is already about 3e-18, so switching formulas
    // leaves no visible step.
    const double threshold = 1e5;
    const Expression large = r.greaterThan(threshold);
    // Each formula gets an r from its own range: elements that belong to the other one see 1e5
    // here or 1 below. The result that is not selected therefore stays finite and cannot carry a
    // NaN into the gradient.
    const Expression rLarge = Expression::where(large, r, threshold);
    const Expression rSmall = Expression::where(large, 1.0, r);
    // For y = 3 and r = 1 this is lgamma(4) - lgamma(1) = log 6, about 1.792. Both formulas give 0
    // for y = 0.
    const Expression direct = (y + rSmall).lgamma() - rSmall.lgamma();
    const Expression stirling = (rLarge - 0.5) * (y / rLarge).log1p() + y * (rLarge + y).ln() - y -
                                y / (Expression(12.0) * rLarge * (rLarge + y));
    return Expression::where(large, stirling, direct);
}

}  // namespace

Expression PoissonNLLLoss::elementLoss(const std::map<std::string, Expression> &inputs) const {
    const Expression &predictions = inputs.at("predictions");
    const Expression &labels = inputs.at("labels");
    // With log input the predictions hold the log of the rate, so no logarithm is needed;
    // otherwise eps keeps the logarithm finite at a rate of 0. A label of 2 at rate 1 costs about
    // 1 either way.
    Expression loss = _logInput ? predictions.exp() - labels * predictions
                                : predictions - labels * (predictions + static_cast<double>(_eps)).ln();
    if (_full) {
        // Stirling's approximation of log(y!) for y > 1.
        const Expression counted = labels.greaterThan(1.0);
        // Labels up to 1 are replaced by 1 so that the logarithms below never see 0. Their term is
        // then 0, which is exact because 0! = 1! = 1. For y = 3 the approximation gives about
        // 1.764 against log 6 = 1.792.
        const Expression y = Expression::where(counted, labels, 1.0);
        loss = loss + Expression::where(counted, y * y.ln() - y + Expression(0.5) * (Expression(2.0 * std::numbers::pi) * y).ln(), 0.0);
    }
    return loss;
}

Expression GaussianNLLLoss::elementLoss(const std::map<std::string, Expression> &inputs) const {
    const Expression residual = inputs.at("predictions") - inputs.at("labels");
    const Expression squared = residual * residual;
    // Holds log v or v depending on _logVariance. Only v itself needs the floor at eps, since exp
    // of any log variance is positive.
    const Expression &variance = inputs.at("variance");
    Expression loss;
    if (_logVariance) {
        loss = Expression(0.5) * (variance + timesExpNegative(squared, variance));
    } else {
        // The floor guards both the logarithm and the division. Below eps the loss no longer
        // depends on the variance: with eps 1e-6, variance 0 and residual 0.001 it is 0.5 (-13.816
        // + 1), about -6.41, so negative losses are normal.
        const Expression clamped = variance.max(static_cast<double>(_eps));
        loss = Expression(0.5) * (clamped.ln() + squared / clamped);
    }
    // The constant is about 0.919; it shifts the reported loss but not the gradients.
    return _full ? loss + Expression(0.5 * logTwoPi) : loss;
}

Expression LaplaceNLLLoss::elementLoss(const std::map<std::string, Expression> &inputs) const {
    const Expression deviation = (inputs.at("labels") - inputs.at("predictions")).abs();
    const Expression &scale = inputs.at("scale");
    // Both forms agree where eps does not bind: a deviation of 2 with b = 1 (log scale 0) costs
    // log 2 + 2, about 2.693.
    if (_logScale)
        return Expression(std::log(2.0)) + scale + timesExpNegative(deviation, scale);
    const Expression clamped = scale.max(static_cast<double>(_eps));
    return (Expression(2.0) * clamped).ln() + deviation / clamped;
}

// The names are the keys elementLoss looks up with at(), which throws on a missing key. Both
// methods test the same optional, so the degrees of freedom are read only when they were listed
// here.
std::vector<ElementwiseLoss::ParameterInput> StudentTNLLLoss::parameterInputs() const {
    std::vector<ParameterInput> parameters = {{"log_scale", _logScale, true}};
    if (_logDegreesOfFreedom.has_value())
        parameters.push_back({"log_degrees_of_freedom", _logDegreesOfFreedom.value(), true});
    return parameters;
}

// log1p(z^2 / nu) is evaluated from logarithms as softplus(2 (log|r| - log s) - log nu), finite
// for any scale; it is 0 where the residual is.
Expression StudentTNLLLoss::elementLoss(const std::map<std::string, Expression> &inputs) const {
    const bool learned = _logDegreesOfFreedom.has_value();
    // A learned nu varies with the data; its log-gamma terms are computed in double.
    auto value = [&](const std::string &name) { return learned ? inputs.at(name).cast(DataType::FP64) : inputs.at(name); };
    const Expression residual = value("labels") - value("predictions");
    const Expression logScale = value("log_scale");
    Expression nu, logNu, constant;
    if (learned) {
        const Expression excess = value("log_degrees_of_freedom").exp();
        // The exponential keeps nu above the minimum: a learned value of 0 with a minimum of 2
        // gives nu = 3.
        nu = _minimumDegreesOfFreedom > 0.0f ? excess + static_cast<double>(_minimumDegreesOfFreedom) : excess;
        logNu = nu.ln();
        // The normalizing constant of the density. For nu = 1 it is log(pi), about 1.145, as for a
        // Cauchy distribution.
        constant = (nu * 0.5).lgamma() - ((nu + 1.0) * 0.5).lgamma() + Expression(0.5) * (nu * std::numbers::pi).ln();
    } else {
        // A fixed nu makes the constant a plain double, worked out once while the expression is
        // built rather than per element.
        const double fixed = _degreesOfFreedom;
        nu = fixed;
        logNu = std::log(fixed);
        constant = std::lgamma(fixed / 2.0) - std::lgamma((fixed + 1.0) / 2.0) + 0.5 * std::log(fixed * std::numbers::pi);
    }
    const Expression nonzero = residual.notEqual(0.0);
    // A zero residual is replaced by 1 so that its logarithm stays finite; the selection two lines
    // below then discards that element's softplus and puts 0 in its place.
    const Expression magnitude = Expression::where(nonzero, residual.abs(), 1.0);
    // Working with logarithms avoids squaring the residual, which could overflow. With residual 2,
    // log scale 0 and nu = 4 this is 0, and softplus(0) = log 2 equals log1p(4 / 4).
    const Expression logRatio = Expression(2.0) * (magnitude.ln() - logScale) - logNu;
    const Expression log1pRatio = Expression::where(nonzero, softplus(logRatio), 0.0);
    return logScale + constant + Expression(0.5) * (nu + 1.0) * log1pRatio;
}

// With log(alpha mu) = t: r log(1 + alpha mu) = r softplus(t) and y log(1 + 1 / (alpha mu)) =
// y softplus(-t). Computed in double.
Expression NegativeBinomialNLLLoss::elementLoss(const std::map<std::string, Expression> &inputs) const {
    const double eps = _eps;
    const Expression mean = inputs.at("predictions").cast(DataType::FP64);
    const Expression dispersion = inputs.at("dispersion").cast(DataType::FP64);
    const Expression y = inputs.at("labels").cast(DataType::FP64);
    // In either mode the rest of the formula works with logarithms only; eps floors the raw values
    // so that a mean or dispersion of 0 does not give minus infinity.
    const Expression logMean = _logMean ? mean : mean.max(eps).ln();
    const Expression logDispersion = _logDispersion ? dispersion : dispersion.max(eps).ln();
    const Expression t = logMean + logDispersion;
    // r is 1 / alpha, taken from the logarithm so that it is positive, as logGammaRatio requires.
    // That helper also expects labels of at least 0.
    const Expression r = (-logDispersion).exp();
    // With mean 1 and dispersion 1, t is 0 and r is 1. A label of 2 then costs log 2 - log 2 + log
    // 2 + 2 log 2 = log 8, matching a probability of 1/8.
    return (y + 1.0).lgamma() - logGammaRatio(y, r) + r * softplus(t) + y * softplus(-t);
}

// The keys added here are read back under the same names by the loader below, so a rename has to
// be made in both places. The same holds for the other descriptions.
nlohmann::json PoissonNLLLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["log_input"] = _logInput;
    j["full"] = _full;
    j["eps"] = _eps;
    return j;
}

nlohmann::json GaussianNLLLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["variance"] = _variance.architectureJson();
    j["log_variance"] = _logVariance;
    j["full"] = _full;
    j["eps"] = _eps;
    return j;
}

nlohmann::json LaplaceNLLLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["scale"] = _scale.architectureJson();
    // A flag here, whereas the Student-t description stores a tensor under the same key.
    j["log_scale"] = _logScale;
    j["eps"] = _eps;
    return j;
}

nlohmann::json StudentTNLLLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["log_scale"] = _logScale.architectureJson();
    // The presence of this key tells the loader that nu is learned. It differs from the input name
    // log_degrees_of_freedom used by elementLoss.
    if (_logDegreesOfFreedom.has_value())
        j["learned_log_degrees_of_freedom"] = _logDegreesOfFreedom->architectureJson();
    // Written in both modes, but the loader ignores it when a learned tensor was saved.
    j["degrees_of_freedom"] = _degreesOfFreedom;
    j["minimum_degrees_of_freedom"] = _minimumDegreesOfFreedom;
    return j;
}

nlohmann::json NegativeBinomialNLLLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["dispersion"] = _dispersion.architectureJson();
    j["log_mean"] = _logMean;
    j["log_dispersion"] = _logDispersion;
    j["eps"] = _eps;
    return j;
}

namespace {

Tensor savedTensor(const nlohmann::json &layer, const std::string &field, ArchitectureLoader &loader) {
    return loader.tensor(requiredField(layer, field));
}

// A template because every loss has its own builder type. Without saved weights the setter is not
// called and the builder's optional stays empty.
template <class Builder>
void setSavedExampleWeights(Builder &builder, const nlohmann::json &layer, ArchitectureLoader &loader) {
    if (std::optional<Tensor> weights = loadedOptionalTensor(layer, "example_weights", loader))
        builder.exampleWeights(weights.value());
}

// Initializing this constant is what performs the registration, during static initialization; its
// value is not read here. The loaders below work the same way.
const bool poissonLoaderRegistered = registerBuilderLossLoader<PoissonNLLLoss>(
    "PoissonNLLLoss", [](PoissonNLLLoss::Builder &builder, const nlohmann::json &layer, ArchitectureLoader &loader) {
        builder.predictions(savedTensor(layer, "predictions", loader)).labels(savedTensor(layer, "labels", loader));
        builder.logInput(loadedBoolField(layer, "log_input")).full(loadedBoolField(layer, "full")).eps(loadedFloatField(layer, "eps"));
        setSavedExampleWeights(builder, layer, loader);
    });

// Rebuilding through the builder puts saved values through the same checks as new ones: a saved
// eps of 0, for instance, fails the setter's check.
const bool gaussianLoaderRegistered = registerBuilderLossLoader<GaussianNLLLoss>(
    "GaussianNLLLoss", [](GaussianNLLLoss::Builder &builder, const nlohmann::json &layer, ArchitectureLoader &loader) {
        builder.predictions(savedTensor(layer, "predictions", loader)).labels(savedTensor(layer, "labels", loader));
        builder.variance(savedTensor(layer, "variance", loader)).logVariance(loadedBoolField(layer, "log_variance"));
        builder.full(loadedBoolField(layer, "full")).eps(loadedFloatField(layer, "eps"));
        setSavedExampleWeights(builder, layer, loader);
    });

const bool laplaceLoaderRegistered = registerBuilderLossLoader<LaplaceNLLLoss>(
    "LaplaceNLLLoss", [](LaplaceNLLLoss::Builder &builder, const nlohmann::json &layer, ArchitectureLoader &loader) {
        // The location is stored as the layer's predictions, hence the differing key. Calling
        // predictions() as well would set the same field twice, since that method forwards to
        // location().
        builder.location(savedTensor(layer, "predictions", loader)).scale(savedTensor(layer, "scale", loader));
        builder.labels(savedTensor(layer, "labels", loader));
        builder.logScale(loadedBoolField(layer, "log_scale")).eps(loadedFloatField(layer, "eps"));
        setSavedExampleWeights(builder, layer, loader);
    });

const bool studentTLoaderRegistered = registerBuilderLossLoader<StudentTNLLLoss>(
    "StudentTNLLLoss", [](StudentTNLLLoss::Builder &builder, const nlohmann::json &layer, ArchitectureLoader &loader) {
        builder.location(savedTensor(layer, "predictions", loader)).logScale(savedTensor(layer, "log_scale", loader));
        builder.labels(savedTensor(layer, "labels", loader));
        builder.minimumDegreesOfFreedom(loadedFloatField(layer, "minimum_degrees_of_freedom"));
        // Only one of the two sources of nu is passed on, with the learned tensor taking
        // precedence; the minimum is restored in both cases.
        if (std::optional<Tensor> learned = loadedOptionalTensor(layer, "learned_log_degrees_of_freedom", loader))
            builder.logDegreesOfFreedom(learned.value());
        else
            builder.degreesOfFreedom(loadedFloatField(layer, "degrees_of_freedom"));
        setSavedExampleWeights(builder, layer, loader);
    });

const bool negativeBinomialLoaderRegistered = registerBuilderLossLoader<NegativeBinomialNLLLoss>(
    "NegativeBinomialNLLLoss", [](NegativeBinomialNLLLoss::Builder &builder, const nlohmann::json &layer, ArchitectureLoader &loader) {
        // The mean is saved under predictions, the name by which elementLoss reads it. The two
        // flags must be restored with the tensors, as they decide whether the values are taken as
        // logarithms.
        builder.mean(savedTensor(layer, "predictions", loader)).dispersion(savedTensor(layer, "dispersion", loader));
        builder.labels(savedTensor(layer, "labels", loader));
        builder.logMean(loadedBoolField(layer, "log_mean")).logDispersion(loadedBoolField(layer, "log_dispersion"));
        builder.eps(loadedFloatField(layer, "eps"));
        setSavedExampleWeights(builder, layer, loader);
    });

}  // namespace
}  // namespace Kavo
