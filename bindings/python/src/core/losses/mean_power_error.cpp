// kavo.losses.MeanPowerError.

#include <cmath>

#include "core/losses/LossBinders.h"
#include "core/losses/RegressionConstruction.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Loss/MeanPowerError.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// Binds MeanPowerError, a pointwise regression loss with one extra setting, the exponent. The
// exponent is checked here, then the shared constructPointwiseLoss helper takes over and receives
// it through a small builder callback. The stored value can be read back from Python as a
// property.
constexpr const char *meanPowerErrorDoc = R"(
MeanPowerError loss.

The loss is the mean of the absolute residual raised to a configurable power:

    loss = mean(abs(prediction - label) ** exponent)

The exponent must be finite and at least 1.0. The most useful range for ordinary regression is
1.0 to 2.0 inclusive: exponent 1.0 is the mean absolute error (MAE), exponent 2.0 the mean
squared error (MSE), and values between behave between the two. Values above 2.0 are allowed
where very large errors are to weigh more than under the squared error, at the price of more
sensitivity to outliers.

Parameters
----------
network : kavo.Network
predictions : kavo.Tensor
labels : kavo.Tensor
exponent : float, default 1.5
    Power applied to abs(prediction - label). Must be >= 1.0.
loss_data_type : kavo.DataType | None, default fp16 for fp16 predictions, otherwise fp32
)";

void construct(MeanPowerError *self, Network &network, const Tensor &predictions, const Tensor &labels, float exponent,
               std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight,
               std::optional<Tensor> exampleWeights) {
    // Written as a negated "is valid" test. isfinite turns away NaN and both infinities, and the
    // second half turns away values such as 0.5, while exactly 1.0 passes.
    if (!(std::isfinite(exponent) && exponent >= 1.0f))
        throw nb::value_error("MeanPowerError instance: exponent must be finite and greater than or equal to 1.0.");
    // The exponent is captured by value and applied to the builder by the helper. For a residual
    // of 4, the default 1.5 gives 8, between 4 for exponent 1 and 16 for exponent 2.
    constructPointwiseLoss(self, "MeanPowerError instance", network, predictions, labels, lossDataType, reportedLossShape, lossWeight,
                           exampleWeights, [exponent](MeanPowerError::Builder &builder) { builder.exponent(exponent); });
}

}  // namespace

void bind_mean_power_error(nb::module_ &losses) {
    nb::class_<MeanPowerError, Loss> loss(losses, "MeanPowerError");
    setPublicModule(loss, "kavo.losses");
    // The names and their order must follow construct's parameters after self. Since exponent sits
    // fourth, a loss_data_type passed by position comes fifth here, not fourth as in MAE and MSE.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("exponent") = 1.5f,
             nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), nb::arg("example_weights").none() = nb::none(),
             "Construct a MeanPowerError loss.");
    // Widening to double is exact, but the value was stored as a float, so an exponent given as
    // 1.1 reads back as about 1.10000002.
    loss.def_prop_ro("exponent", [](const MeanPowerError &self) { return static_cast<double>(self.getExponent()); });
    loss.doc() = nb::str((std::string(meanPowerErrorDoc) + regressionReportedLossShapeDoc + "\n").c_str());
}

}  // namespace Kavo::PythonBindings
