// kavo.losses.MSE.

#include "core/losses/LossBinders.h"
#include "core/losses/RegressionConstruction.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Loss/MeanSquaredError.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// Binds MSE as a subclass of Loss, with the same signature and the same delegation to
// constructPointwiseLoss as MAE. The two differ only in the class, the Builder type and the texts,
// so a signature change in one normally belongs in the other too.
constexpr const char *mseDoc = R"(
MSE loss.

Parameters
----------
network : kavo.Network
predictions : kavo.Tensor
labels : kavo.Tensor
loss_data_type : kavo.DataType | None, default fp16 for fp16 predictions, otherwise fp32
)";

void construct(MSE *self, Network &network, const Tensor &predictions, const Tensor &labels, std::optional<DataType> lossDataType,
               Loss::LossShape reportedLossShape, std::optional<float> lossWeight, std::optional<Tensor> exampleWeights) {
    // The label "MSE instance" is passed along as the context for the helper. The empty lambda
    // means that MSE adds no builder setting of its own.
    constructPointwiseLoss(self, "MSE instance", network, predictions, labels, lossDataType, reportedLossShape, lossWeight,
                           exampleWeights, [](MSE::Builder &) {});
}

}  // namespace

void bind_mean_squared_error(nb::module_ &losses) {
    nb::class_<MSE, Loss> loss(losses, "MSE");
    setPublicModule(loss, "kavo.losses");
    // Arguments after kw_only, here loss_weight and example_weights, must be given by name; the
    // .none() marks let Python callers pass None for the optional ones.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"),
             nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), nb::arg("example_weights").none() = nb::none(), "Construct a MSE loss.");
    loss.doc() = nb::str((std::string(mseDoc) + regressionReportedLossShapeDoc + "\n").c_str());
}

}  // namespace Kavo::PythonBindings
