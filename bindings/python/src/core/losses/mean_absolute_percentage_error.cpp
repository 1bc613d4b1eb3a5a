// kavo.losses.MAPE.

#include "core/losses/LossBinders.h"
#include "core/losses/RegressionConstruction.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Loss/MeanAbsolutePercentageError.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// Binds MAPE as a subclass of Loss, building it step by step in its own construct function instead
// of through the shared pointwise helper. The arguments are checked partly before and partly after
// the builder is filled, but always before build() runs. Unlike MAE and MSE, its constructor takes
// no example_weights.
constexpr const char *mapeDoc = R"(
MAPE loss.

Parameters
----------
network : kavo.Network
predictions : kavo.Tensor
labels : kavo.Tensor
loss_data_type : kavo.DataType | None, default same data type as predictions
)";

// No data-type checks: any element types pass, and the loss data type defaults to the
// predictions'.
void construct(MAPE *self, Network &network, const Tensor &predictions, const Tensor &labels, std::optional<DataType> lossDataType,
               Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    const std::string context = "MAPE instance";
    // A tensor whose dimension list is empty has only the batch dimension, and it is refused
    // before a builder exists.
    if (predictions.getDimensions().empty())
        throw nb::value_error((context + ": predictions must have at least one non-batch dimension").c_str());
    validateReportedLossShape(reportedLossShape, context);
    MAPE::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    // With None the setter is not called at all, which leaves the choice to the builder's own
    // default.
    if (lossDataType.has_value())
        builder.lossDataType(lossDataType.value());
    builder.lossWeight(lossWeight.value_or(1.0f));
    // Runs before build(), so mismatched shapes are reported with the "MAPE instance" context.
    checkPredictionsAndLabelsDimensionsMatch(context, predictions, labels);
    setReportedLossShape(builder, reportedLossShape);
    // nanobind hands __init__ raw storage for the object, so the loss is constructed in place. If
    // a check above throws, no object has been created there.
    new (self) MAPE(builder.build());
}

}  // namespace

void bind_mean_absolute_percentage_error(nb::module_ &losses) {
    nb::class_<MAPE, Loss> loss(losses, "MAPE");
    setPublicModule(loss, "kavo.losses");
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"),
             nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), "Construct a MAPE loss.");
    loss.doc() = nb::str((std::string(mapeDoc) + regressionReportedLossShapeDoc + "\n").c_str());
}

}  // namespace Kavo::PythonBindings
