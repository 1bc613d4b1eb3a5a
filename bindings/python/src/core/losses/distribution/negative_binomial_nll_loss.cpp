// kavo.losses.distribution.NegativeBinomialNLLLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/distribution/DistributionChecks.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Loss/NegativeBinomialNLLLoss.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// Lets Python code create the Negative Binomial negative log-likelihood loss. The bind function
// ties construct to __init__ and publishes the parameter tensors, the two log flags and eps as
// read-only properties. In construct, the mean tensor is the yardstick for the dimensions of the
// other inputs, and the options reach the native Builder once the required arguments have been
// checked. The resulting object is created directly in the storage that nanobind allocated.
constexpr const char *negativeBinomialNllLossDoc = R"(
Negative Binomial negative log-likelihood using the NB2 mean/dispersion parameterization.

For mean mu and dispersion alpha, Var(Y) = mu + alpha * mu**2 and the concentration is
r = 1 / alpha. By default the ``mean`` and ``dispersion`` tensors hold log(mu) and log(alpha), so
both heads are unconstrained; ``log_mean=False`` and/or ``log_dispersion=False`` supply positive
parameters directly, and direct parameters are floored by ``eps``.

Labels must hold non-negative counts; floating labels are accepted for pipelines that keep counts
in fp16 or fp32. Example weights are [1] per example or match ``mean``, and scale the raw NLL and
both learned-parameter gradients (mean and dispersion) before the loss-shape reduction.
)";

// The three tensors are followed by two adjacent bools, so a mismatch between this order and the
// nb::arg list would still compile. Keep both lists aligned when adding a parameter.
void construct(NegativeBinomialNLLLoss *self, Network &network, const Tensor &mean, const Tensor &dispersion, const Tensor &labels,
               bool logMean, bool logDispersion, float eps, std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape,
               std::optional<float> lossWeight, std::optional<Tensor> exampleWeights) {
    const std::string context = "NegativeBinomialNLLLoss instance";
    checkHasNonBatchDimension(context, "mean", mean);
    checkMatchingDimensions(context, "dispersion", dispersion, "mean", mean);
    checkMatchingDimensions(context, "labels", labels, "mean", mean);
    checkHalfOrSingle(mean, context + ": mean must use fp16 or fp32 dtype.");
    checkHalfOrSingle(dispersion, context + ": dispersion must use fp16 or fp32 dtype.");
    // Labels are counts, so the accepted types are wider than for mean and dispersion, which must
    // be fp16 or fp32. Only the dtype is tested here: the values are not read, so non-negative
    // counts remain the duty of the caller.
    if (!isLossLabelDataType(labels.getDataType()))
        throw nb::value_error((context + ": labels must use boolean, unsigned integer, fp16, or fp32 dtype.").c_str());
    // Resolved from mean, not from labels, since labels may have an integer or boolean dtype that
    // cannot serve as a loss type.
    const DataType resolvedLossDataType =
        resolveHalfOrSingleLossDataType(lossDataType, mean, context + ": loss_data_type must be fp16 or fp32.");
    // Enforced whatever the log flags say, although the docstring gives eps a role only for
    // parameters supplied directly.
    checkEpsAboveZero(eps, context + ": eps must be greater than zero.");
    validateReportedLossShape(reportedLossShape, context);
    NegativeBinomialNLLLoss::Builder builder;
    builder.network(network);
    builder.mean(mean);
    builder.dispersion(dispersion);
    builder.labels(labels);
    builder.logMean(logMean);
    builder.logDispersion(logDispersion);
    builder.eps(eps);
    builder.lossDataType(resolvedLossDataType);
    builder.lossWeight(lossWeight.value_or(1.0f));
    if (exampleWeights.has_value()) {
        // Unlike the labels, example weights are limited to fp16 or fp32, hence isHalfOrSingle
        // instead of the label predicate.
        checkExampleWeights(context, exampleWeights.value(), {mean, dispersion, labels}, "mean, dispersion, and labels", isHalfOrSingle,
                            "fp16 or fp32", mean, "mean");
        builder.exampleWeights(exampleWeights.value());
    }
    setReportedLossShape(builder, reportedLossShape);
    // Builds the loss first, then constructs it in the uninitialized memory behind self.
    new (self) NegativeBinomialNLLLoss(builder.build());
}

}  // namespace

// Depends on Loss and Loss::LossShape being registered earlier in module setup.
void bind_negative_binomial_nll_loss(nb::module_ &distribution) {
    nb::class_<NegativeBinomialNLLLoss, Loss> loss(distribution, "NegativeBinomialNLLLoss");
    setPublicModule(loss, "kavo.losses.distribution");
    // Both log flags default to true, whereas GammaNLLLoss defaults them to false. A mean entry of
    // 0.0 thus stands for mu = exp(0) = 1 here, but for a direct mean of 0 once log_mean=False is
    // given.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("mean"), nb::arg("dispersion"), nb::arg("labels"),
             nb::arg("log_mean") = true, nb::arg("log_dispersion") = true, nb::arg("eps") = 1e-8f,
             nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), nb::arg("example_weights").none() = nb::none(),
             "Construct a Negative Binomial negative log-likelihood loss.");
    loss.def_prop_ro("mean", &NegativeBinomialNLLLoss::getMean);
    loss.def_prop_ro("dispersion", &NegativeBinomialNLLLoss::getDispersion);
    loss.def_prop_ro("log_mean", &NegativeBinomialNLLLoss::getLogMean);
    loss.def_prop_ro("log_dispersion", &NegativeBinomialNLLLoss::getLogDispersion);
    // The cast gives the exact double of the stored float, so 1e-8f shows up in Python as roughly
    // 9.99999994e-09.
    loss.def_prop_ro("eps", [](const NegativeBinomialNLLLoss &self) { return static_cast<double>(self.getEps()); });
    loss.doc() = negativeBinomialNllLossDoc;
}

}  // namespace Kavo::PythonBindings
