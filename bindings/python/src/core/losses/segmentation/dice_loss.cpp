// kavo.losses.segmentation.DiceLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "core/losses/segmentation/SegmentationArguments.h"
#include "DeepLearning/Api/Layers/Loss/DiceLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Worked example with smooth 1: predictions {0.5, 0.5} and labels {1, 0} give 1 - (2 * 0.5 + 1) /
// (1 + 1 + 1) = 0.333. The smooth term also keeps the ratio defined when both sums are zero: 1 - 1
// / 1 = 0, where smooth 0 would leave 0 / 0.
constexpr const char *diceLossDoc = R"(
Soft Dice loss over dense probability tensors.

The predictions are expected to be probabilities already, not logits: apply a sigmoid or softmax
activation before this loss when the model produces logits. For a one-dimensional feature tensor
[N] the index is computed over all N values of each example; for a feature tensor [C, ...spatial]
it is computed for each class or channel C, reducing only the spatial axes. The loss is

    1 - (2 * sum_spatial(prediction * label) + smooth) / (sum_spatial(prediction) + sum_spatial(label) + smooth)
)";

// Validates, fills the builder and constructs into self, in that order, so a bad argument raises
// before any setter is called.
void construct(DiceLoss *self, Network &network, const Tensor &predictions, const Tensor &labels, float smooth,
               std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    const std::string prefix = "DiceLoss instance";
    // Covers shapes and dtypes only. That the predictions are probabilities is left to the caller,
    // and logits of the right shape pass this check.
    validateSegmentationTensors(prefix, predictions, labels);
    // Zero passes and turns smoothing off.
    validateNonNegativeArgument(prefix, "smooth", smooth);
    const DataType effectiveLossDataType = lossDataType.value_or(predictions.getDataType());
    // The segmentation tensor check knows nothing of the loss dtype, so it is tested here. Only an
    // explicit loss_data_type can fail, as the fallback is a predictions dtype that has already
    // been accepted.
    if (!isHalfOrSingle(effectiveLossDataType))
        throw nb::value_error((prefix + ": loss_data_type must be fp16 or fp32").c_str());
    validateReportedLossShape(reportedLossShape, prefix);
    DiceLoss::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    builder.smooth(smooth);
    builder.lossDataType(effectiveLossDataType);
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    // Builds the loss in the memory nanobind reserved for the Python object; no DiceLoss exists
    // there before this line.
    new (self) DiceLoss(builder.build());
}

}  // namespace

void bind_dice_loss(nb::module_ &segmentation) {
    auto loss = bindLossClass<DiceLoss>(segmentation, "DiceLoss", "kavo.losses.segmentation");
    // smooth can be passed by position and defaults to 1, so smoothing is on unless the caller
    // passes 0.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("smooth") = 1.0f,
             nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), "Construct a Dice loss.");
    loss.def_prop_ro("smooth", [](const DiceLoss &self) { return self.getSmooth(); });
    loss.doc() = diceLossDoc;
}

}  // namespace Kavo::PythonBindings
