// kavo.losses.QuantileLoss, also kavo.losses.PinballLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/RegressionConstruction.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Loss/QuantileLoss.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// Binds QuantileLoss and gives the same class a second name, PinballLoss. Construction runs
// through the shared constructAsymmetricLoss helper, which receives two callbacks: one that checks
// the quantile and one that sets it on the builder.
constexpr const char *quantileLossDoc = R"(
Quantile / pinball loss.

For quantile q and error = y_true - y_pred:

    loss = q * error          if error > 0
           (q - 1) * error    otherwise

The subgradient at zero error is defined as 0.
)";

void construct(QuantileLoss *self, Network &network, const Tensor &predictions, const Tensor &labels, float quantile,
               std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight,
               std::optional<Tensor> exampleWeights) {
    const std::string context = "QuantileLoss instance";
    // Plain comparisons: a NaN passes here and is refused by the builder.
    constructAsymmetricLoss(
        self, context, network, predictions, labels, lossDataType, reportedLossShape, lossWeight, exampleWeights,
        [&] {
            // Both ends are excluded, since at 0 or 1 errors of one sign would cost nothing. With
            // quantile 0.9, an error of 2 costs 1.8 and an error of -2 costs 0.2. The enclosing
            // lambda captures locals by reference, so it must not be kept after construct returns.
            if (quantile <= 0.0f || quantile >= 1.0f)
                throw nb::value_error((context + ": quantile must be greater than zero and less than one").c_str());
        },
        [quantile](QuantileLoss::Builder &builder) { builder.quantile(quantile); });
}

}  // namespace

void bind_quantile_loss(nb::module_ &losses) {
    nb::class_<QuantileLoss, Loss> loss(losses, "QuantileLoss");
    setPublicModule(loss, "kavo.losses");
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("quantile") = 0.5f,
             nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), nb::arg("example_weights").none() = nb::none(),
             "Construct a Quantile / pinball loss.");
    loss.def_prop_ro("quantile", [](const QuantileLoss &self) { return static_cast<double>(self.getQuantile()); });
    loss.doc() = quantileLossDoc;
    // An alias, not a subclass: both names refer to one class object, so isinstance works with
    // either and the class still reports its name as QuantileLoss.
    losses.attr("PinballLoss") = loss;
}

}  // namespace Kavo::PythonBindings
