// kavo.losses.distribution.LaplaceNLLLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/distribution/DistributionChecks.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Loss/LaplaceNLLLoss.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// Provides the Python class for the Laplace negative log-likelihood loss. The bind function
// registers construct as __init__, sets the defaults and adds read-only properties for the two
// parameter tensors and the options. A call goes through construct, which validates scale and
// labels against location, passes the values to the native Builder and places the finished loss in
// memory owned by the Python object.
constexpr const char *laplaceNllLossDoc = R"(
Laplace negative log-likelihood using location and scale parameters.

For location m and scale b > 0 the per-element negative log-likelihood is
``log(2 * b) + abs(target - m) / b``. By default ``scale`` holds log(b), allowing an
unconstrained network head; ``log_scale=False`` supplies the positive scale directly, and a
direct scale is floored by ``eps``.

Example weights are [1] per example or match ``location``, and scale the raw NLL and both
learned-parameter gradients (location and scale) before the loss-shape reduction.
)";

// Scale comes before labels, the reverse of GaussianNLLLoss, where labels precede variance. Both
// tensors get the same checks, so a swapped pair would pass them unnoticed.
void construct(LaplaceNLLLoss *self, Network &network, const Tensor &location, const Tensor &scale, const Tensor &labels,
               bool logScale, float eps, std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape,
               std::optional<float> lossWeight, std::optional<Tensor> exampleWeights) {
    const std::string context = "LaplaceNLLLoss instance";
    // Location is the reference tensor: it must pass this check before the dimensions of scale and
    // labels are compared with it.
    checkHasNonBatchDimension(context, "location", location);
    checkMatchingDimensions(context, "scale", scale, "location", location);
    checkMatchingDimensions(context, "labels", labels, "location", location);
    checkHalfOrSingle(location, context + ": location must use fp16 or fp32 dtype.");
    checkHalfOrSingle(scale, context + ": scale must use fp16 or fp32 dtype.");
    checkHalfOrSingle(labels, context + ": labels must use fp16 or fp32 dtype.");
    const DataType resolvedLossDataType =
        resolveHalfOrSingleLossDataType(lossDataType, location, context + ": loss_data_type must be fp16 or fp32.");
    checkEpsAboveZero(eps, context + ": eps must be greater than zero.");
    validateReportedLossShape(reportedLossShape, context);
    LaplaceNLLLoss::Builder builder;
    builder.network(network);
    builder.location(location);
    builder.scale(scale);
    builder.labels(labels);
    builder.logScale(logScale);
    builder.eps(eps);
    builder.lossDataType(resolvedLossDataType);
    // Only None turns into 1.0; a weight of 0.0 given by the caller is kept.
    builder.lossWeight(lossWeight.value_or(1.0f));
    if (exampleWeights.has_value()) {
        // Location appears twice on purpose, once among the other inputs and once as the tensor
        // the weights are matched against.
        checkExampleWeights(context, exampleWeights.value(), {location, scale, labels}, "location, scale, and labels", isHalfOrSingle,
                            "fp16 or fp32", location, "location");
        builder.exampleWeights(exampleWeights.value());
    }
    setReportedLossShape(builder, reportedLossShape);
    // Placement new is required because self points to storage without a live object. It stays the
    // final step so that a failed check leaves nothing to destroy.
    new (self) LaplaceNLLLoss(builder.build());
}

}  // namespace

// Call this after Loss and Loss::LossShape are registered; the base class and the BATCH default
// are both looked up here.
void bind_laplace_nll_loss(nb::module_ &distribution) {
    nb::class_<LaplaceNLLLoss, Loss> loss(distribution, "LaplaceNLLLoss");
    setPublicModule(loss, "kavo.losses.distribution");
    // With log_scale left at true, a scale entry of 0.0 means b = exp(0) = 1. Under
    // log_scale=False the same entry is a direct scale of 0, which the docstring says is floored
    // by eps.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("location"), nb::arg("scale"), nb::arg("labels"),
             nb::arg("log_scale") = true, nb::arg("eps") = 1e-8f, nb::arg("loss_data_type").none() = nb::none(),
             nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(), nb::arg("loss_weight").none() = nb::none(),
             nb::arg("example_weights").none() = nb::none(), "Construct a Laplace negative log-likelihood loss.");
    loss.def_prop_ro("location", &LaplaceNLLLoss::getLocation);
    loss.def_prop_ro("scale", &LaplaceNLLLoss::getScale);
    loss.def_prop_ro("log_scale", &LaplaceNLLLoss::getLogScale);
    loss.def_prop_ro("eps", [](const LaplaceNLLLoss &self) { return static_cast<double>(self.getEps()); });
    loss.doc() = laplaceNllLossDoc;
}

}  // namespace Kavo::PythonBindings
