// kavo.losses.distribution.GaussianNLLLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/distribution/DistributionChecks.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Loss/GaussianNLLLoss.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// Makes the Gaussian negative log-likelihood loss available in Python. The bind function registers
// construct as __init__ together with defaults and read-only properties. On a call, construct
// checks dimensions, dtypes and options against the predictions, fills the native Builder, and
// creates the loss in the storage supplied by nanobind. Checks on the required arguments come
// before the Builder exists, while example weights are checked just before they are handed over.
constexpr const char *gaussianNllLossDoc = R"(
Gaussian negative log-likelihood loss.

Predictions are means and labels are targets. By default ``variance`` holds a positive
per-element variance, clamped to at least ``eps``, and the raw loss of each element is
``0.5 * (log(variance) + (predictions - labels)**2 / variance)``. With ``log_variance=True``
it holds log(variance), so an unconstrained network head can be trained directly, and the raw
loss is ``0.5 * (log_variance + (predictions - labels)**2 * exp(-log_variance))``. With
``full=True`` the constant ``0.5 * log(2 * pi)`` is included.

``example_weights`` is either a [1] per-example weight tensor or matches predictions for
element-wise weighting; the weights multiply the raw loss and both learned-parameter gradients
(means and variance) before the loss-shape reduction.
)";

// Labels and variance face the same dimension and dtype checks, so exchanging the two tensors in a
// call raises no error and merely computes a different loss. Their order here must therefore stay
// in step with the nb::arg list in the bind function.
void construct(GaussianNLLLoss *self, Network &network, const Tensor &predictions, const Tensor &labels, const Tensor &variance,
               bool full, float eps, std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape,
               std::optional<float> lossWeight, bool logVariance, std::optional<Tensor> exampleWeights) {
    const std::string context = "GaussianNLLLoss instance";
    checkHasNonBatchDimension(context, "predictions", predictions);
    checkMatchingDimensions(context, "labels", labels, "predictions", predictions);
    checkMatchingDimensions(context, "variance", variance, "predictions", predictions);
    checkHalfOrSingle(predictions, context + ": predictions must use fp16 or fp32 dtype");
    checkHalfOrSingle(labels, context + ": labels must use fp16 or fp32 dtype");
    checkHalfOrSingle(variance, context + ": variance must use fp16 or fp32 dtype");
    // The predictions go along with the request because loss_data_type may be None, which leaves
    // the helper to settle the type from them.
    const DataType resolvedLossDataType =
        resolveHalfOrSingleLossDataType(lossDataType, predictions, context + ": loss_data_type must be fp16 or fp32");
    // Applies in both variance modes, so eps=0 is refused even with log_variance=True, where the
    // documented formula has no floor.
    checkEpsAboveZero(eps, context + ": eps must be greater than zero");
    validateReportedLossShape(reportedLossShape, context);
    GaussianNLLLoss::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    builder.variance(variance);
    builder.logVariance(logVariance);
    builder.full(full);
    builder.eps(eps);
    builder.lossDataType(resolvedLossDataType);
    builder.lossWeight(lossWeight.value_or(1.0f));
    if (exampleWeights.has_value()) {
        // Variance belongs in this list as it is a full input tensor of the loss; the text after
        // the list names the same three tensors and should change with it.
        checkExampleWeights(context, exampleWeights.value(), {predictions, labels, variance}, "predictions, labels, and variance",
                            isHalfOrSingle, "fp16 or fp32", predictions, "predictions");
        builder.exampleWeights(exampleWeights.value());
    }
    setReportedLossShape(builder, reportedLossShape);
    // Constructs into raw storage, as nanobind expects of an __init__ taking a self pointer. A
    // throw from build() happens before the constructor starts.
    new (self) GaussianNLLLoss(builder.build());
}

}  // namespace

// Needs Loss and Loss::LossShape to be registered beforehand, the first as base class and the
// second for the default converted inside def.
void bind_gaussian_nll_loss(nb::module_ &distribution) {
    nb::class_<GaussianNLLLoss, Loss> loss(distribution, "GaussianNLLLoss");
    setPublicModule(loss, "kavo.losses.distribution");
    // full and eps can be passed by position, whereas log_variance is keyword-only, so a switch to
    // log-variances is visible at the call site.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("variance"),
             nb::arg("full") = false, nb::arg("eps") = 1e-6f, nb::arg("loss_data_type").none() = nb::none(),
             nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(), nb::arg("loss_weight").none() = nb::none(),
             nb::arg("log_variance") = false, nb::arg("example_weights").none() = nb::none(),
             "Construct a Gaussian negative log-likelihood loss.");
    loss.def_prop_ro("variance", &GaussianNLLLoss::getVariance);
    loss.def_prop_ro("log_variance", &GaussianNLLLoss::getLogVariance);
    loss.def_prop_ro("full", &GaussianNLLLoss::getFull);
    loss.def_prop_ro("eps", [](const GaussianNLLLoss &self) { return static_cast<double>(self.getEps()); });
    loss.doc() = gaussianNllLossDoc;
}

}  // namespace Kavo::PythonBindings
