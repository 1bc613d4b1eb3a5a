// kavo.losses.MAE.

#include "core/losses/LossBinders.h"
#include "core/losses/RegressionConstruction.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Loss/MeanAbsoluteError.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// Binds MAE as a subclass of Loss whose constructor hands all of its arguments to the shared
// constructPointwiseLoss helper. Nothing is checked here directly, so a change to that helper
// reaches MAE as well as the other losses built through it.
constexpr const char *maeDoc = R"(
MAE loss.

Parameters
----------
network : kavo.Network
predictions : kavo.Tensor
labels : kavo.Tensor
loss_data_type : kavo.DataType | None, default fp16 for fp16 predictions, otherwise fp32
)";

void construct(MAE *self, Network &network, const Tensor &predictions, const Tensor &labels, std::optional<DataType> lossDataType,
               Loss::LossShape reportedLossShape, std::optional<float> lossWeight, std::optional<Tensor> exampleWeights) {
    // The last argument is the hook for settings peculiar to one loss. MAE has none, so the lambda
    // is empty, but its parameter type still has to be MAE's own Builder.
    constructPointwiseLoss(self, "MAE instance", network, predictions, labels, lossDataType, reportedLossShape, lossWeight,
                           exampleWeights, [](MAE::Builder &) {});
}

}  // namespace

void bind_mean_absolute_error(nb::module_ &losses) {
    nb::class_<MAE, Loss> loss(losses, "MAE");
    setPublicModule(loss, "kavo.losses");
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"),
             nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), nb::arg("example_weights").none() = nb::none(), "Construct a MAE loss.");
    // The reported-shape paragraph is shared by the regression losses and joined at import time;
    // nb::str copies the text, so the temporary std::string may go away afterwards.
    loss.doc() = nb::str((std::string(maeDoc) + regressionReportedLossShapeDoc + "\n").c_str());
}

}  // namespace Kavo::PythonBindings
