// kavo.losses.AsymmetricPowerLoss.

#include <cmath>

#include "core/losses/LossBinders.h"
#include "core/losses/RegressionConstruction.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Loss/AsymmetricPowerLoss.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// Exposes AsymmetricPowerLoss to Python. The constructor is a thin layer over
// constructAsymmetricLoss, which owns the order of checks and builder calls; this code adds the
// range checks and the setters for level and exponent as two callbacks. Two read-only properties
// give those parameters back.
constexpr const char *asymmetricPowerLossDoc = R"(
Asymmetric absolute-power regression loss.

For level tau, exponent p and error = y_true - y_pred, Kavo uses:

    2 * tau       * abs(error)**p    if error > 0
    2 * (1 - tau) * abs(error)**p    otherwise

The normalisation gives two exact relationships:

    AsymmetricPowerLoss(level=0.5, exponent=p) == MeanPowerError(exponent=p)
    AsymmetricPowerLoss(level=tau, exponent=2) == ExpectileLoss(expectile=tau)

At exponent=1 the loss is twice the conventional pinball loss, a constant that does not change
the fitted optimum and keeps the equality with MeanPowerError at the central level. Exponents
between 1 and 2 give asymmetric bounds whose robustness lies between the quantile loss and the
expectile loss.
)";

void construct(AsymmetricPowerLoss *self, Network &network, const Tensor &predictions, const Tensor &labels, float level,
               float exponent, std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight,
               std::optional<Tensor> exampleWeights) {
    // The first callback runs after the tensor type and dimension checks but before the loss data
    // type is resolved, so a bad level is reported ahead of a bad loss_data_type. The second runs
    // once the builder has its network, predictions and labels.
    constructAsymmetricLoss(
        self, "AsymmetricPowerLoss instance", network, predictions, labels, lossDataType, reportedLossShape, lossWeight,
        exampleWeights,
        [&] {
            // Both ends are excluded: 0.0 and 1.0 are refused, 0.5 passes. The negated form also
            // refuses NaN.
            if (!(std::isfinite(level) && level > 0.0f && level < 1.0f))
                throw nb::value_error("AsymmetricPowerLoss instance: level must be finite, greater than zero, and less than one.");
            // Here the lower bound is included, so exactly 1.0 passes, while 0.99 and infinity do
            // not.
            if (!(std::isfinite(exponent) && exponent >= 1.0f))
                throw nb::value_error("AsymmetricPowerLoss instance: exponent must be finite and greater than or equal to 1.0.");
        },
        [level, exponent](AsymmetricPowerLoss::Builder &builder) { builder.level(level).exponent(exponent); });
}

}  // namespace

void bind_asymmetric_power_loss(nb::module_ &losses) {
    nb::class_<AsymmetricPowerLoss, Loss> loss(losses, "AsymmetricPowerLoss");
    setPublicModule(loss, "kavo.losses");
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("level") = 0.5f,
             nb::arg("exponent") = 1.5f, nb::arg("loss_data_type").none() = nb::none(),
             nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(), nb::arg("loss_weight").none() = nb::none(),
             nb::arg("example_weights").none() = nb::none(), "Construct an asymmetric absolute-power regression loss.");
    // The stored value is a float, so a level of 0.9 reads back in Python as about 0.89999998;
    // compare with a tolerance.
    loss.def_prop_ro("level", [](const AsymmetricPowerLoss &self) { return static_cast<double>(self.getLevel()); });
    loss.def_prop_ro("exponent", [](const AsymmetricPowerLoss &self) { return static_cast<double>(self.getExponent()); });
    loss.doc() = asymmetricPowerLossDoc;
}

}  // namespace Kavo::PythonBindings
