// kavo.losses.metric_learning.ContrastiveLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "DeepLearning/Api/Layers/Loss/ContrastiveLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Binds ContrastiveLoss, which works on ready-made pair distances and not on embeddings. The
// construct function checks shapes, data types and the margin in turn, reports the first failure
// as a ValueError, and only then fills a builder and constructs the loss in place. The margin can
// be read back as a property.
constexpr const char *contrastiveLossDoc = R"(
Distance-based contrastive loss.

The predictions tensor holds pair distances and the labels tensor binary pair labels of the same
dimensions; labels greater than 0.5 mark positive (similar) pairs. The raw loss of each pair is

    distance ** 2                      when the label is above 0.5
    max(margin - distance, 0) ** 2     otherwise

The predictions tensor is expected to contain non-negative distances; Kavo does not clamp it.
)";

void construct(ContrastiveLoss *self, Network &network, const Tensor &predictions, const Tensor &labels, float margin,
               std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    const std::string context = "ContrastiveLoss instance";
    // Every refusal goes through this lambda, which always throws, so the code after each check
    // may rely on the condition having been met.
    auto refuse = [&](const std::string &text) { throw nb::value_error((context + ": " + text).c_str()); };
    if (predictions.getDimensions().empty())
        refuse("predictions must have at least one non-batch dimension");
    if (labels.getDimensions() != predictions.getDimensions())
        refuse("labels dimensions " + describeTensor(labels) + " must match predictions dimensions " + describeTensor(predictions));
    if (!isHalfOrSingle(predictions.getDataType()))
        refuse("predictions must use fp16 or fp32 dtype");
    if (!isLossLabelDataType(labels.getDataType()))
        refuse("labels must use bool, uint8, uint16, uint32, fp16, or fp32 dtype");
    // With non-negative distances, a zero margin would make max(margin - distance, 0) zero for
    // every negative pair. With margin 1.0, a negative pair at distance 0.25 costs 0.75 squared,
    // or 0.5625, and one at 1.5 costs nothing.
    if (margin <= 0)
        refuse("margin must be greater than zero");
    // Without an explicit type the loss follows the predictions, so fp16 predictions give an fp16
    // loss. The check below therefore only ever fails for a type the caller chose.
    const DataType effectiveLossDataType = lossDataType.value_or(predictions.getDataType());
    if (!isHalfOrSingle(effectiveLossDataType))
        refuse("loss_data_type must be fp16 or fp32");
    validateReportedLossShape(reportedLossShape, context);

    ContrastiveLoss::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    builder.margin(margin);
    builder.lossDataType(effectiveLossDataType);
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    // Placement new into the storage nanobind supplies; it comes last so that a refused argument
    // leaves nothing constructed.
    new (self) ContrastiveLoss(builder.build());
}

}  // namespace

void bind_contrastive_loss(nb::module_ &metricLearning) {
    auto loss = bindLossClass<ContrastiveLoss>(metricLearning, "ContrastiveLoss", "kavo.losses.metric_learning");
    // margin is the fourth positional argument, ahead of loss_data_type, and loss_weight can only
    // be passed by name.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("margin") = 1.0f,
             nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), "Construct a distance-based contrastive loss.");
    loss.def_prop_ro("margin", [](const ContrastiveLoss &self) { return self.getMargin(); });
    loss.doc() = contrastiveLossDoc;
}

}  // namespace Kavo::PythonBindings
