// kavo.losses.metric_learning.InfoNCELoss.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "DeepLearning/Api/Layers/Loss/InfoNCELoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Binds InfoNCELoss, which takes a vector of similarity logits and a target distribution of the
// same length for each example. The construct function checks shapes, data types and temperature
// before it touches the builder, and the first failed check becomes a ValueError. The contents of
// the labels are not examined, so whether they form a distribution is left to the caller.
constexpr const char *infoNceLossDoc = R"(
InfoNCE loss from similarity logits and dense target distributions.

The predictions tensor holds unnormalised similarity logits over a candidate set, one vector per
example; the labels tensor holds a dense one-hot, multi-hot or soft target distribution over the
same candidate dimension. The raw loss of each candidate is

    -target * log_softmax(logits / temperature)

For the standard in-batch contrastive case with one positive, the labels are one-hot and the
positive entry selects the matching candidate for each batch item.
)";

void construct(InfoNCELoss *self, Network &network, const Tensor &predictions, const Tensor &labels, float temperature,
               std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    const std::string context = "InfoNCELoss instance";
    auto refuse = [&](const std::string &text) { throw nb::value_error((context + ": " + text).c_str()); };
    const std::vector<uint64_t> dimensions = predictions.getDimensions();
    // At least two candidates are needed: over a single one, softmax is always 1 and its logarithm
    // 0, so the loss would be zero whatever the logit. The size test runs first and keeps
    // dimensions[0] from being read on an empty list.
    if (dimensions.size() != 1 || dimensions[0] < 2)
        refuse("predictions must be a 1 dimensional logits tensor with more than one candidate but predictions is " +
               describeTensor(predictions));
    if (labels.getDimensions() != dimensions)
        refuse("labels dimensions " + describeTensor(labels) + " must match predictions dimensions " + describeTensor(predictions));
    if (!isHalfOrSingle(predictions.getDataType()))
        refuse("predictions must use fp16 or fp32 dtype");
    // Checked on its own and not against the predictions, so fp32 labels may go with fp16 logits.
    // Integer class indices are refused, because the labels are dense.
    if (!isHalfOrSingle(labels.getDataType()))
        refuse("labels must use fp16 or fp32 dtype");
    // The logits are divided by this value, so zero cannot be used. For logits [2, 0] with the
    // first as target, temperature 1 gives a loss of about 0.127, while 0.5 scales them to [4, 0]
    // and gives about 0.018.
    if (temperature <= 0)
        refuse("temperature must be greater than zero");
    // The default follows the predictions, not the labels, when the two types differ.
    const DataType effectiveLossDataType = lossDataType.value_or(predictions.getDataType());
    if (!isHalfOrSingle(effectiveLossDataType))
        refuse("loss_data_type must be fp16 or fp32");
    validateReportedLossShape(reportedLossShape, context);

    InfoNCELoss::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    builder.temperature(temperature);
    builder.lossDataType(effectiveLossDataType);
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    new (self) InfoNCELoss(builder.build());
}

}  // namespace

void bind_info_nce_loss(nb::module_ &metricLearning) {
    auto loss = bindLossClass<InfoNCELoss>(metricLearning, "InfoNCELoss", "kavo.losses.metric_learning");
    // The default temperature of 1.0 leaves the logits unscaled.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("temperature") = 1.0f,
             nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), "Construct an InfoNCE loss from similarity logits and dense targets.");
    loss.def_prop_ro("temperature", [](const InfoNCELoss &self) { return self.getTemperature(); });
    loss.doc() = infoNceLossDoc;
}

}  // namespace Kavo::PythonBindings
