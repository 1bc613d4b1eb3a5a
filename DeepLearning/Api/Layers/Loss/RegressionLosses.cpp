// The regression losses (pointwise, quantile, expectile, asymmetric power, Huber, smooth L1): their
// element formulas, descriptions and loaders.

#include <stdexcept>

#include "DeepLearning/Api/Layers/Loss/AsymmetricPowerLoss.h"
#include "DeepLearning/Api/Layers/Loss/ExpectileLoss.h"
#include "DeepLearning/Api/Layers/Loss/HuberLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossLoading.h"
#include "DeepLearning/Api/Layers/Loss/MeanAbsoluteError.h"
#include "DeepLearning/Api/Layers/Loss/MeanAbsolutePercentageError.h"
#include "DeepLearning/Api/Layers/Loss/MeanPowerError.h"
#include "DeepLearning/Api/Layers/Loss/MeanSquaredError.h"
#include "DeepLearning/Api/Layers/Loss/QuantileLoss.h"
#include "DeepLearning/Api/Layers/Loss/SmoothL1Loss.h"

namespace Kavo {

using KavoImplementation::Expression;

DataType defaultRegressionLossDataType(DataType predictionsDataType) {
    if (!isLossFloatDataType(predictionsDataType))
        throw std::runtime_error("Unsupported regression-loss predictions dtype: " +
                                 KavoImplementation::TensorDescriptor::getElementTypeName(predictionsDataType));
    // fp16 is kept and every other accepted type gives fp32, so the result is always one of the
    // two types the regression builders allow.
    return predictionsDataType == DataType::FP16 ? DataType::FP16 : DataType::FP32;
}

namespace {

// 2 tau for a positive error (label above prediction), 2 (1 - tau) otherwise.
Expression asymmetricWeight(const Expression &error, double level) {
    // The factor 2 makes level 0.5 weigh both sides by 1, which gives the plain symmetric loss.
    // Level 0.9 weighs a positive error by 1.8 and any other by 0.2.
    return Expression::where(error.greaterThan(0.0), Expression(2.0 * level), Expression(2.0 * (1.0 - level)));
}

}  // namespace

// Like the other formulas here, it looks its inputs up by name and returns the unreduced loss of
// each element. at() throws std::out_of_range if a name is not in the map.
Expression MSE::elementLoss(const std::map<std::string, Expression> &inputs) const {
    const Expression residual = inputs.at("predictions") - inputs.at("labels");
    return residual * residual;
}

Expression MAE::elementLoss(const std::map<std::string, Expression> &inputs) const {
    return (inputs.at("predictions") - inputs.at("labels")).abs();
}

Expression MAPE::elementLoss(const std::map<std::string, Expression> &inputs) const {
    const Expression &labels = inputs.at("labels");
    // The floor of 1e-7 keeps a label of 0 from dividing by zero, but such elements become huge:
    // label 0 and prediction 0.5 give 5e8. For label 200 and prediction 190 the result is 100 * 10
    // / 200 = 5 percent.
    return Expression(100.0) * (inputs.at("predictions") - labels).abs() / labels.abs().max(1e-7);
}

Expression MeanPowerError::elementLoss(const std::map<std::string, Expression> &inputs) const {
    // The absolute value comes first because a fractional power of a negative number is not real.
    // Exponent 1 equals MAE and 2 equals MSE; residual -4 with exponent 1.5 gives 8.
    return (inputs.at("predictions") - inputs.at("labels")).abs().pow(static_cast<double>(_exponent));
}

// relu's subgradient at 0 is 0, which makes the pinball loss's subgradient at zero error 0.
Expression QuantileLoss::elementLoss(const std::map<std::string, Expression> &inputs) const {
    const Expression error = inputs.at("labels") - inputs.at("predictions");
    const double q = _quantile;
    // At most one of the two terms is non-zero. With q = 0.9, label 5 and prediction 3 give 0.9 *
    // 2 = 1.8, while label 3 and prediction 5 give 0.1 * 2 = 0.2, so predicting too low costs nine
    // times as much.
    return Expression(q) * error.relu() + Expression(1.0 - q) * (-error).relu();
}

Expression ExpectileLoss::elementLoss(const std::map<std::string, Expression> &inputs) const {
    const Expression error = inputs.at("labels") - inputs.at("predictions");
    // The error is label minus prediction, the sign asymmetricWeight expects; swapping them would
    // mirror the loss. With expectile 0.9, error 2 costs 1.8 * 4 = 7.2 and error -2 costs 0.2 * 4
    // = 0.8.
    return asymmetricWeight(error, _expectile) * error * error;
}

Expression AsymmetricPowerLoss::elementLoss(const std::map<std::string, Expression> &inputs) const {
    const Expression error = inputs.at("labels") - inputs.at("predictions");
    // Exponent 2 gives the expectile loss and exponent 1 gives twice the quantile loss of the same
    // level.
    return asymmetricWeight(error, _level) * error.abs().pow(static_cast<double>(_exponent));
}

Expression HuberLoss::elementLoss(const std::map<std::string, Expression> &inputs) const {
    const Expression residual = inputs.at("predictions") - inputs.at("labels");
    const Expression magnitude = residual.abs();
    const double delta = _delta;
    // Quadratic up to delta and linear beyond. Subtracting half of delta makes the branches meet
    // at 0.5 * delta^2 with the same slope. With delta 1, residual 0.5 costs 0.125 and residual 3
    // costs 2.5.
    return Expression::where(magnitude.lessEqual(delta), Expression(0.5) * residual * residual,
                             Expression(delta) * (magnitude - Expression(0.5 * delta)));
}

Expression SmoothL1Loss::elementLoss(const std::map<std::string, Expression> &inputs) const {
    const Expression residual = inputs.at("predictions") - inputs.at("labels");
    const Expression magnitude = residual.abs();
    const double beta = _beta;
    // This is the Huber formula divided by its threshold, so the linear part has slope 1 whatever
    // beta is. With beta 0.5, residual 0.25 costs 0.0625 and residual 1 costs 0.75; both branches
    // give 0.5 * beta at the threshold.
    return Expression::where(magnitude.lessThan(beta), Expression(0.5 / beta) * residual * residual,
                             magnitude - Expression(0.5 * beta));
}

nlohmann::json HuberLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    // The parameter keys written here and in the descriptions below are the ones the loaders at
    // the end ask for, so each pair has to change together.
    j["delta"] = _delta;
    return j;
}

nlohmann::json SmoothL1Loss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["beta"] = _beta;
    return j;
}

nlohmann::json MeanPowerError::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["exponent"] = _exponent;
    return j;
}

nlohmann::json QuantileLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["quantile"] = _quantile;
    return j;
}

nlohmann::json ExpectileLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["expectile"] = _expectile;
    return j;
}

nlohmann::json AsymmetricPowerLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["level"] = _level;
    j["exponent"] = _exponent;
    return j;
}

namespace {

// Rebuilds a regression loss through its builder; `setParameters` sets the class's own.
template <class LossClass, class SetParameters>
void registerRegressionLoader(const std::string &typeName, SetParameters setParameters) {
    // setParameters is captured by value because the stored loader runs long after this function
    // has returned.
    registerBuilderLossLoader<LossClass>(typeName, [setParameters](auto &builder, const nlohmann::json &layer, ArchitectureLoader &loader) {
        builder.predictions(loader.tensor(requiredField(layer, "predictions")));
        builder.labels(loader.tensor(requiredField(layer, "labels")));
        // Resolved at compile time for each builder type, so a builder without an exampleWeights
        // setter still compiles and simply skips the field.
        if constexpr (requires { builder.exampleWeights(Tensor()); }) {
            if (std::optional<Tensor> weights = loadedOptionalTensor(layer, "example_weights", loader))
                builder.exampleWeights(weights.value());
        }
        // Loaded parameters go through the public setters, so the checks there apply to them too;
        // a quantile of 1, for instance, is refused.
        setParameters(builder, layer);
    });
}

// Registers the loaders during static initialisation of this source file. The generic lambda
// `none` fits any builder and serves the losses that have no parameter of their own.
const bool regressionLoadersRegistered = [] {
    auto none = [](auto &, const nlohmann::json &) {};
    registerRegressionLoader<MSE>("MSE", none);
    registerRegressionLoader<MAE>("MAE", none);
    registerRegressionLoader<MAPE>("MAPE", none);
    registerRegressionLoader<MeanPowerError>("MeanPowerError", [](MeanPowerError::Builder &builder, const nlohmann::json &layer) {
        builder.exponent(loadedFloatField(layer, "exponent"));
    });
    registerRegressionLoader<QuantileLoss>("QuantileLoss", [](QuantileLoss::Builder &builder, const nlohmann::json &layer) {
        builder.quantile(loadedFloatField(layer, "quantile"));
    });
    registerRegressionLoader<ExpectileLoss>("ExpectileLoss", [](ExpectileLoss::Builder &builder, const nlohmann::json &layer) {
        builder.expectile(loadedFloatField(layer, "expectile"));
    });
    registerRegressionLoader<AsymmetricPowerLoss>(
        "AsymmetricPowerLoss", [](AsymmetricPowerLoss::Builder &builder, const nlohmann::json &layer) {
            builder.level(loadedFloatField(layer, "level"));
            builder.exponent(loadedFloatField(layer, "exponent"));
        });
    registerRegressionLoader<HuberLoss>("HuberLoss", [](HuberLoss::Builder &builder, const nlohmann::json &layer) {
        builder.delta(loadedFloatField(layer, "delta"));
    });
    registerRegressionLoader<SmoothL1Loss>("SmoothL1Loss", [](SmoothL1Loss::Builder &builder, const nlohmann::json &layer) {
        builder.beta(loadedFloatField(layer, "beta"));
    });
    return true;
}();

}  // namespace
}  // namespace Kavo
