// kavo.losses.distribution.PoissonNLLLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/distribution/DistributionChecks.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Loss/PoissonNLLLoss.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// Publishes the Poisson negative log-likelihood loss as a Python class. Its bind function
// registers construct as __init__ and adds the option properties. During a call, construct
// compares the labels with the predictions, settles the loss type, transfers the options to the
// native Builder and creates the loss in place. Failed checks raise before the object comes into
// being.
constexpr const char *poissonNllLossDoc = R"(
Poisson negative log-likelihood loss.

With ``log_input=True`` (the default) the predictions are log-rates and the raw loss of each
element is ``exp(predictions) - labels * predictions``. With ``log_input=False`` the predictions
are rates and the raw loss is ``predictions - labels * log(predictions + eps)``. With
``full=True`` the Stirling approximation term ``labels * log(labels) - labels +
0.5 * log(2 * pi * labels)`` is included for labels greater than 1.

``example_weights`` is either a [1] per-example weight tensor or matches predictions for
element-wise weighting; the weights multiply both the raw loss and the prediction gradient before
the loss-shape reduction.
)";

// logInput and full are neighbouring bools, so their order has to mirror log_input and full in the
// nb::arg list; the compiler would not notice an exchange.
void construct(PoissonNLLLoss *self, Network &network, const Tensor &predictions, const Tensor &labels, bool logInput, bool full,
               float eps, std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight,
               std::optional<Tensor> exampleWeights) {
    const std::string context = "PoissonNLLLoss instance";
    checkHasNonBatchDimension(context, "predictions", predictions);
    checkMatchingDimensions(context, "labels", labels, "predictions", predictions);
    checkHalfOrSingle(predictions, context + ": predictions must use fp16 or fp32 dtype");
    // Count labels may be boolean or unsigned integer as well as fp16 or fp32, so the stricter
    // check used for predictions does not fit. nb::value_error copies the text, which lets the
    // temporary string end with the statement.
    if (!isLossLabelDataType(labels.getDataType()))
        throw nb::value_error((context + ": labels must use boolean, unsigned integer, fp16, or fp32 dtype").c_str());
    // Based on predictions because integer labels could not supply a valid loss type.
    const DataType resolvedLossDataType =
        resolveHalfOrSingleLossDataType(lossDataType, predictions, context + ": loss_data_type must be fp16 or fp32");
    // Required even with log_input=True, where the documented formula does not use eps.
    checkEpsAboveZero(eps, context + ": eps must be greater than zero");
    validateReportedLossShape(reportedLossShape, context);
    PoissonNLLLoss::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    builder.logInput(logInput);
    builder.full(full);
    builder.eps(eps);
    builder.lossDataType(resolvedLossDataType);
    builder.lossWeight(lossWeight.value_or(1.0f));
    if (exampleWeights.has_value()) {
        // Lists only two inputs, as this loss has no second parameter tensor such as a variance or
        // scale.
        checkExampleWeights(context, exampleWeights.value(), {predictions, labels}, "predictions and labels", isHalfOrSingle, "fp16 or fp32",
                            predictions, "predictions");
        builder.exampleWeights(exampleWeights.value());
    }
    setReportedLossShape(builder, reportedLossShape);
    // Creates the object in the raw memory nanobind passes as self; nothing after it can fail and
    // leave a constructed loss behind.
    new (self) PoissonNLLLoss(builder.build());
}

}  // namespace

// Loss and Loss::LossShape have to be registered before this call, for the base class and the
// BATCH default.
void bind_poisson_nll_loss(nb::module_ &distribution) {
    nb::class_<PoissonNLLLoss, Loss> loss(distribution, "PoissonNLLLoss");
    setPublicModule(loss, "kavo.losses.distribution");
    // The default reads predictions as log-rates: an entry of 0.0 means a rate of exp(0) = 1.
    // Callers whose network already outputs rates must pass log_input=False.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("log_input") = true,
             nb::arg("full") = false, nb::arg("eps") = 1e-8f, nb::arg("loss_data_type").none() = nb::none(),
             nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(), nb::arg("loss_weight").none() = nb::none(),
             nb::arg("example_weights").none() = nb::none(), "Construct a Poisson negative log-likelihood loss.");
    loss.def_prop_ro("log_input", &PoissonNLLLoss::getLogInput);
    loss.def_prop_ro("full", &PoissonNLLLoss::getFull);
    loss.def_prop_ro("eps", [](const PoissonNLLLoss &self) { return static_cast<double>(self.getEps()); });
    loss.doc() = poissonNllLossDoc;
}

}  // namespace Kavo::PythonBindings
