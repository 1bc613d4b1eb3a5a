// kavo.losses.distribution.GammaNLLLoss and TweedieLoss.

#include <cmath>

#include "core/losses/LossBinders.h"
#include "core/losses/distribution/DistributionChecks.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Loss/GammaNLLLoss.h"
#include "DeepLearning/Api/Layers/Loss/TweedieLoss.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// Exposes the Gamma and Tweedie losses to Python as subclasses of Loss. The bind function at the
// end registers the constructors, their defaults and the read-only properties. A Python call then
// lands in one of the two construct functions, which runs the shared argument checks, hands the
// options to the native Builder and finally creates the loss inside the memory nanobind reserved
// for it. The checks written out here raise ValueError before that last step, so a rejected call
// leaves no loss object behind.
constexpr const char *gammaNllLossDoc = R"(
Gamma negative log-likelihood loss in mean/dispersion parameterization.

Without a ``dispersion`` tensor the loss is the unit-dispersion (shape 1) Gamma/exponential loss
``log(mean) + labels / mean`` per element. With a dispersion tensor it uses
Var(Y) = dispersion * mean**2, with concentration 1 / dispersion and scale mean * dispersion, and
evaluates the full per-element Gamma NLL. ``log_mean=True`` and ``log_dispersion=True`` let
unconstrained network heads supply log(mean) and log(dispersion) directly; direct parameters are
floored by ``eps``.

Example weights are a [1] per-example tensor or match predictions for element-wise weighting, and
scale the raw loss and all learned-parameter gradients before the loss-shape reduction.
)";

constexpr const char *tweedieLossDoc = R"(
Tweedie unit-deviance loss for positive mean predictions.

This is a Tweedie unit deviance objective, not a full normalized Tweedie negative log-likelihood.
Predictions are per-element means and labels are targets; predictions are clamped to at least
``eps`` for numerical stability. ``power`` selects the Tweedie variance power p, and the raw loss
of each element is

    2 * (y**(2 - p) / ((1 - p) * (2 - p)) - y * mu**(1 - p) / (1 - p) + mu**(2 - p) / (2 - p))

The powers 0, 1 and 2 use direct special cases: (y - mu)**2, 2 * (y * log(y / mu) - (y - mu))
and 2 * (log(mu / y) + y / mu - 1).
)";

// The checks both classes begin with; ValueErrors beginning with the context.
void validateGammaTweedieArguments(const std::string &context, const Tensor &predictions, const Tensor &labels,
                                   std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, float eps) {
    // Predictions are examined first because the checks on the label dimensions and on the loss
    // type measure against them. The context string is the prefix of the messages, giving for
    // example "TweedieLoss instance: eps must be greater than zero".
    checkHasNonBatchDimension(context, "predictions", predictions);
    checkMatchingDimensions(context, "labels", labels, "predictions", predictions);
    checkHalfOrSingle(predictions, context + ": predictions must use fp16 or fp32 dtype");
    checkHalfOrSingle(labels, context + ": labels must use fp16 or fp32 dtype");
    // The returned type is not kept; here the call serves as a check. Both constructors work out
    // the type again with value_or, so the two places must agree on what None means.
    resolveHalfOrSingleLossDataType(lossDataType, predictions, context + ": loss_data_type must be fp16 or fp32");
    checkEpsAboveZero(eps, context + ": eps must be greater than zero");
    validateReportedLossShape(reportedLossShape, context);
}

// Runs as GammaNLLLoss.__init__. nanobind pairs parameters with the nb::arg list by position, so
// both orders must change together: swapping logMean and logDispersion on one side would still
// compile and silently exchange their meaning.
void constructGamma(GammaNLLLoss *self, Network &network, const Tensor &predictions, const Tensor &labels, float eps,
                    std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight,
                    std::optional<Tensor> dispersion, bool logMean, bool logDispersion, std::optional<Tensor> exampleWeights) {
    const std::string context = "GammaNLLLoss instance";
    validateGammaTweedieArguments(context, predictions, labels, lossDataType, reportedLossShape, eps);
    GammaNLLLoss::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    builder.logMean(logMean);
    builder.eps(eps);
    // None falls back to the dtype of the predictions, so fp16 predictions give an fp16 loss
    // unless the caller asks for fp32.
    builder.lossDataType(lossDataType.value_or(predictions.getDataType()));
    // value_or tests for presence, not for zero: an explicit loss_weight of 0.0 is passed on as
    // 0.0, and None becomes 1.0.
    builder.lossWeight(lossWeight.value_or(1.0f));
    // The flag only says how to read the dispersion tensor, so without one it is rejected instead
    // of being ignored. Past this point a missing dispersion implies that logDispersion is false,
    // which is why the flag is forwarded only inside the next block.
    if (!dispersion.has_value() && logDispersion)
        throw nb::value_error((context + ": log_dispersion=True requires dispersion.").c_str());
    if (dispersion.has_value()) {
        // Runs before the dimension and dtype checks because a reused tensor could satisfy both of
        // them and go unnoticed.
        if (dispersion.value() == predictions || dispersion.value() == labels)
            throw nb::value_error((context + ": dispersion must be distinct from predictions and labels.").c_str());
        checkMatchingDimensions(context, "dispersion", dispersion.value(), "predictions", predictions);
        checkHalfOrSingle(dispersion.value(), context + ": dispersion must use fp16 or fp32 dtype.");
        builder.dispersion(dispersion.value());
        builder.logDispersion(logDispersion);
    }
    // Dispersion joins the list only when present, since value() on an empty optional throws. The
    // text naming the tensors is fixed and mentions dispersion either way.
    if (exampleWeights.has_value()) {
        std::vector<Tensor> others = {predictions, labels};
        if (dispersion.has_value())
            others.push_back(dispersion.value());
        checkExampleWeights(context, exampleWeights.value(), others, "predictions, labels, and dispersion", isHalfOrSingle,
                            "fp16 or fp32", predictions, "predictions");
        builder.exampleWeights(exampleWeights.value());
    }
    setReportedLossShape(builder, reportedLossShape);
    // nanobind passes __init__ uninitialized storage, so the object has to be constructed in
    // place; assigning to *self would act on an object that does not exist yet. Keeping this last
    // means an earlier exception leaves the storage unconstructed.
    new (self) GammaNLLLoss(builder.build());
}

// Follows the same sequence as constructGamma, with the variance power in place of the dispersion
// options.
void constructTweedie(TweedieLoss *self, Network &network, const Tensor &predictions, const Tensor &labels, float power, float eps,
                      std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight,
                      std::optional<Tensor> exampleWeights) {
    const std::string context = "TweedieLoss instance";
    validateGammaTweedieArguments(context, predictions, labels, lossDataType, reportedLossShape, eps);
    // Turns away NaN and both infinities but sets no range, so 0, 1, 2, fractions such as 1.5 and
    // negative powers all reach the builder.
    if (!std::isfinite(power))
        throw nb::value_error((context + ": power must be finite").c_str());
    TweedieLoss::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    builder.power(power);
    builder.eps(eps);
    builder.lossDataType(lossDataType.value_or(predictions.getDataType()));
    builder.lossWeight(lossWeight.value_or(1.0f));
    if (exampleWeights.has_value()) {
        checkExampleWeights(context, exampleWeights.value(), {predictions, labels}, "predictions and labels", isHalfOrSingle,
                            "fp16 or fp32", predictions, "predictions");
        builder.exampleWeights(exampleWeights.value());
    }
    setReportedLossShape(builder, reportedLossShape);
    new (self) TweedieLoss(builder.build());
}

}  // namespace

// Loss must already be registered with nanobind when this runs, because both classes name it as
// their base. Loss::LossShape must be known too, since the BATCH default is converted to a Python
// object while def executes.
void bind_gamma_tweedie_losses(nb::module_ &distribution) {
    nb::class_<GammaNLLLoss, Loss> gamma(distribution, "GammaNLLLoss");
    setPublicModule(gamma, "kavo.losses.distribution");
    // Arguments up to reported_loss_shape may be given by position; those after kw_only need their
    // names. The none() marks allow an explicit None.
    gamma.def("__init__", &constructGamma, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("eps") = 1e-6f,
              nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
              nb::arg("loss_weight").none() = nb::none(), nb::arg("dispersion").none() = nb::none(), nb::arg("log_mean") = false,
              nb::arg("log_dispersion") = false, nb::arg("example_weights").none() = nb::none(),
              "Construct a Gamma negative log-likelihood loss.");
    gamma.def_prop_ro("dispersion", &GammaNLLLoss::getDispersion);
    gamma.def_prop_ro("log_mean", &GammaNLLLoss::getLogMean);
    gamma.def_prop_ro("log_dispersion", &GammaNLLLoss::getLogDispersion);
    // Widened to double, the precision of a Python float. A stored 1e-6f therefore reads as about
    // 9.99999997e-07 and does not compare equal to 1e-6 in Python.
    gamma.def_prop_ro("eps", [](const GammaNLLLoss &self) { return static_cast<double>(self.getEps()); });
    gamma.doc() = gammaNllLossDoc;

    nb::class_<TweedieLoss, Loss> tweedie(distribution, "TweedieLoss");
    setPublicModule(tweedie, "kavo.losses.distribution");
    // The fourth positional argument is power here but eps in GammaNLLLoss, so positional calls
    // cannot be carried over from one class to the other.
    tweedie.def("__init__", &constructTweedie, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("power") = 1.5f,
                nb::arg("eps") = 1e-6f, nb::arg("loss_data_type").none() = nb::none(),
                nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(), nb::arg("loss_weight").none() = nb::none(),
                nb::arg("example_weights").none() = nb::none(), "Construct a Tweedie unit-deviance loss.");
    tweedie.def_prop_ro("power", [](const TweedieLoss &self) { return static_cast<double>(self.getPower()); });
    tweedie.def_prop_ro("eps", [](const TweedieLoss &self) { return static_cast<double>(self.getEps()); });
    tweedie.doc() = tweedieLossDoc;
}

}  // namespace Kavo::PythonBindings
