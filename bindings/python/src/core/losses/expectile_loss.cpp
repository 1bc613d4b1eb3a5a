// kavo.losses.ExpectileLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/RegressionConstruction.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Loss/ExpectileLoss.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// Worked numbers for the formula: with expectile 0.25 the two factors are 0.5 and 1.5, so an error
// of 2 costs 0.5 * 4 = 2 while an error of -2 costs 1.5 * 4 = 6.
constexpr const char *expectileLossDoc = R"(
Asymmetric squared-error expectile loss.

For expectile tau and error = y_true - y_pred, Kavo uses:

    2 * tau       * error**2    if error > 0
    2 * (1 - tau) * error**2    otherwise

The factor two makes expectile=0.5 exactly equal to MSE, gradient included. Expectiles below
0.5 emphasise over-prediction errors and estimate lower conditional expectiles; expectiles above
0.5 emphasise under-prediction errors and estimate upper conditional expectiles.
)";

// Runs as Python's __init__. The work is left to constructAsymmetricLoss, which takes two
// callbacks from here: one refuses an expectile out of range, the other puts it on the builder.
// The first captures by reference and so must not outlive this call; the second holds its own copy
// of the float.
void construct(ExpectileLoss *self, Network &network, const Tensor &predictions, const Tensor &labels, float expectile,
               std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight,
               std::optional<Tensor> exampleWeights) {
    const std::string context = "ExpectileLoss instance";
    // Plain comparisons: a NaN passes here and is refused by the builder.
    constructAsymmetricLoss(
        self, context, network, predictions, labels, lossDataType, reportedLossShape, lossWeight, exampleWeights,
        [&] {
            // Both ends are excluded because at 0 the factor 2 * tau, and at 1 the factor 2 * (1 -
            // tau), would be zero, and errors of one sign would then cost nothing.
            if (expectile <= 0.0f || expectile >= 1.0f)
                throw nb::value_error((context + ": expectile must be greater than zero and less than one").c_str());
        },
        [expectile](ExpectileLoss::Builder &builder) { builder.expectile(expectile); });
}

}  // namespace

void bind_expectile_loss(nb::module_ &losses) {
    nb::class_<ExpectileLoss, Loss> loss(losses, "ExpectileLoss");
    setPublicModule(loss, "kavo.losses");
    // The nb::arg entries must stay in the order of construct's parameters after self. None for an
    // optional argument arrives as an empty std::optional.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("expectile") = 0.5f,
             nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), nb::arg("example_weights").none() = nb::none(),
             "Construct an asymmetric squared-error expectile loss.");
    // The value is held as a float, so 0.1 reads back in Python as roughly 0.1000000015.
    loss.def_prop_ro("expectile", [](const ExpectileLoss &self) { return static_cast<double>(self.getExpectile()); });
    loss.doc() = expectileLossDoc;
}

}  // namespace Kavo::PythonBindings
