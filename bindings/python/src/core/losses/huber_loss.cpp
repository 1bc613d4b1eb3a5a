// kavo.losses.HuberLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/RegressionConstruction.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Loss/HuberLoss.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// With delta 1 a residual of 0.5 gives 0.125 and one of 3 gives 1 * (3 - 0.5) = 2.5. At abs(r) =
// delta both branches give 0.5 * delta**2, so the curve has no jump.
constexpr const char *huberLossDoc = R"(
Huber loss.

For residual r = prediction - label, with the standard delta parameterization:

    loss = 0.5 * r**2                      if abs(r) <= delta
           delta * (abs(r) - 0.5 * delta)  otherwise

A Huber loss with delta equal to some beta is beta times the smooth L1 loss with that beta.
)";

// Runs as __init__ and leaves checking and building to constructRobustLoss. Unlike the expectile
// loss it takes no example weights.
void construct(HuberLoss *self, Network &network, const Tensor &predictions, const Tensor &labels, float delta,
               std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    // delta is passed twice: as a name and value for the shared code, and inside the callback that
    // sets it on this loss's builder.
    constructRobustLoss(self, "HuberLoss instance", network, predictions, labels, "delta", delta, lossDataType, reportedLossShape,
                        lossWeight, [delta](HuberLoss::Builder &builder) { builder.delta(delta); });
}

}  // namespace

void bind_huber_loss(nb::module_ &losses) {
    nb::class_<HuberLoss, Loss> loss(losses, "HuberLoss");
    setPublicModule(loss, "kavo.losses");
    // The order must match construct's parameters, with delta between labels and loss_data_type.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("delta") = 1.0f,
             nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), "Construct a Huber loss.");
    // Widened from the stored float, so a delta such as 0.1 comes back with float rounding.
    loss.def_prop_ro("delta", [](const HuberLoss &self) { return static_cast<double>(self.getDelta()); });
    loss.doc() = huberLossDoc;
}

}  // namespace Kavo::PythonBindings
