// kavo.losses.SmoothL1Loss.

#include "core/losses/LossBinders.h"
#include "core/losses/RegressionConstruction.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Loss/SmoothL1Loss.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// Worked example with beta 1: a residual of 0.5 gives 0.125 and a residual of 2 gives 1.5. The two
// branches meet at abs(r) = beta, where both equal 0.5 * beta, so the loss has no jump.
constexpr const char *smoothL1LossDoc = R"(
Smooth L1 loss.

For residual r = prediction - label, with the beta parameterization:

    loss = 0.5 * r**2 / beta    if abs(r) < beta
           abs(r) - 0.5 * beta  otherwise

A Huber loss with delta equal to some beta is beta times the smooth L1 loss with that beta.
)";

void construct(SmoothL1Loss *self, Network &network, const Tensor &predictions, const Tensor &labels, float beta,
               std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    // The checks and common builder steps are left to constructRobustLoss. beta goes in twice:
    // with its name as a plain argument, and captured by value in the lambda, because the setter
    // that takes it belongs to this loss's builder.
    constructRobustLoss(self, "SmoothL1Loss instance", network, predictions, labels, "beta", beta, lossDataType, reportedLossShape,
                        lossWeight, [beta](SmoothL1Loss::Builder &builder) { builder.beta(beta); });
}

}  // namespace

void bind_smooth_l1_loss(nb::module_ &losses) {
    // Registers the class directly with Loss as its base, so Loss must already be bound in
    // nanobind when this runs. The public module name is therefore set by a separate call below.
    nb::class_<SmoothL1Loss, Loss> loss(losses, "SmoothL1Loss");
    setPublicModule(loss, "kavo.losses");
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("beta") = 1.0f,
             nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), "Construct a Smooth L1 loss.");
    // Widened to double, which is the precision of a Python float.
    loss.def_prop_ro("beta", [](const SmoothL1Loss &self) { return static_cast<double>(self.getBeta()); });
    loss.doc() = smoothL1LossDoc;
}

}  // namespace Kavo::PythonBindings
