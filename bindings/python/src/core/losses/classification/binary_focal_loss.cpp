// kavo.losses.classification.BinaryFocalLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "DeepLearning/Api/Layers/Loss/BinaryFocalLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Exposes BinaryFocalLoss to Python with argument checks in front of its C++ builder.
// bind_binary_focal_loss registers construct as __init__; construct refuses bad arguments with a
// ValueError, hands the accepted ones to a Builder and creates the loss in the memory nanobind has
// set aside for the instance. The checks run before the builder exists, so a call they refuse has
// not touched the network. The string below becomes the class docstring, and its formula explains
// the limits on gamma and alpha.
constexpr const char *binaryFocalLossDoc = R"(
Binary focal loss from logits.

Parameters
----------
network : kavo.Network
    The network the loss is added to.
predictions : kavo.Tensor
    A nonempty per-example tensor of independent unnormalized binary logits. Dimensions [1] are the
    ordinary binary-classification case; wider or higher-rank tensors serve multi-output,
    multilabel and dense prediction objectives.
labels : kavo.Tensor
    Matching binary targets (bool, uint8, uint16, uint32, fp16 or fp32).
gamma : float, default 2.0
    The focusing parameter, not negative.
alpha : float, default 0.25
    The weight of positive targets, within [0, 1].
loss_data_type : kavo.DataType, optional
    fp16 or fp32; the data type of the predictions by default.
reported_loss_shape : kavo.losses.LossShape, default kavo.losses.LossShape.batch
    none, batch, per_example or raw.
loss_weight : float, optional
    Scales this loss's contribution to the training objective.

The raw loss is applied element by element:

    alpha_t * (1 - p_t) ** gamma * binary_cross_entropy_with_logits(logit, target)

where p = sigmoid(logit), p_t = p for positive targets and 1 - p for negative ones, and alpha_t is
alpha for positive targets and 1 - alpha for negative targets.
)";

// self points at raw storage until the last statement, so nothing may read it earlier, and a throw
// on the way leaves no half-built loss behind. The anonymous namespace keeps this construct apart
// from those of the other losses at link time; a second overload here would make &construct below
// ambiguous.
void construct(BinaryFocalLoss *self, Network &network, const Tensor &predictions, const Tensor &labels, float gamma, float alpha,
               std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    const std::string prefix = "BinaryFocalLoss instance";
    auto refuse = [&](const std::string &text) { throw nb::value_error((prefix + ": " + text).c_str()); };
    const std::vector<uint64_t> dimensions = predictions.getDimensions();
    // empty() is tested first, so dimensions[0] is read only when it exists.
    if (dimensions.empty() || dimensions[0] == 0)
        refuse("predictions must have at least one nonempty per-example dimension");
    if (labels.getDimensions().empty() || labels.getDimensions()[0] == 0)
        refuse("labels must have at least one nonempty per-example dimension");
    // Whole vectors are compared, rank included: [3] against [3, 1] is refused rather than
    // broadcast.
    if (labels.getDimensions() != dimensions)
        refuse("predictions and labels dimensions must match. predictions tensor is " + describeTensor(predictions) +
               " and labels tensor is " + describeTensor(labels));
    if (!isHalfOrSingle(predictions.getDataType()))
        refuse("predictions must use fp16 or fp32 dtype");
    if (!isLossLabelDataType(labels.getDataType()))
        refuse("labels must use bool, uint8, uint16, uint32, fp16, or fp32 dtype");
    // Zero is accepted: (1 - p_t) ** 0 is 1, which leaves alpha-weighted cross entropy.
    if (gamma < 0)
        refuse("gamma must be non-negative");
    // Negative targets are weighted by 1 - alpha, hence the upper limit: alpha 1.5 would weight
    // them by -0.5 and reward wrong answers.
    if (alpha < 0 || alpha > 1)
        refuse("alpha must be in the range [0, 1]");
    // Without a loss_data_type, fp16 predictions give an fp16 loss. That default has already
    // passed the predictions check, so the test after this line can refuse only a type the caller
    // named.
    const DataType effectiveLossDataType = lossDataType.value_or(predictions.getDataType());
    if (!isHalfOrSingle(effectiveLossDataType))
        refuse("loss_data_type must be fp16 or fp32");
    const Loss::LossShape reported_loss_shape = reportedLossShape;
    // LossShape also has PER_OUTPUT, which is refused here along with integers outside the enum.
    // The message shows the numeric value.
    if (reported_loss_shape != Loss::LossShape::NONE && reported_loss_shape != Loss::LossShape::BATCH &&
        reported_loss_shape != Loss::LossShape::PER_EXAMPLE && reported_loss_shape != Loss::LossShape::RAW)
        throw nb::value_error(("Invalid value " + std::to_string(static_cast<int32_t>(reported_loss_shape)) +
                               " passed for enum reported_loss_shape to " + prefix + ".")
                                  .c_str());

    BinaryFocalLoss::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    // With gamma 2, alpha 0.25 and logit 0, p is 0.5: a positive target gives 0.25 * 0.5 ** 2 *
    // 0.693 = 0.043, a negative one 0.75 * 0.25 * 0.693 = 0.130.
    builder.focusingParameter(gamma);
    builder.alpha(alpha);
    builder.lossDataType(effectiveLossDataType);
    builder.lossWeight(lossWeight.value_or(1.0f));
    if (reported_loss_shape == Loss::LossShape::BATCH) {
        builder.reportsBatchLoss();
    } else if (reported_loss_shape == Loss::LossShape::PER_EXAMPLE) {
        builder.reportsPerExampleLoss();
    } else if (reported_loss_shape == Loss::LossShape::NONE) {
        builder.reportsNoLoss();
    } else {
        // Only RAW can get this far; the assertion catches a shape that is later admitted by the
        // check above without a branch of its own.
        KAVO_CHECK(reported_loss_shape == Loss::LossShape::RAW);
        builder.reportsRawLoss();
    }
    new (self) BinaryFocalLoss(builder.build());
}

}  // namespace

void bind_binary_focal_loss(nb::module_ &classification) {
    auto loss = bindLossClass<BinaryFocalLoss>(classification, "BinaryFocalLoss", "kavo.losses.classification");
    // The none() annotations let a caller pass None, which arrives as an empty optional. Arguments
    // after kw_only must be named, so loss_weight cannot be given by position.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("gamma") = 2.0f,
             nb::arg("alpha") = 0.25f, nb::arg("loss_data_type").none() = nb::none(),
             nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(), nb::arg("loss_weight").none() = nb::none(),
             "Construct a binary focal loss from logits.");
    loss.def_prop_ro("gamma", [](const BinaryFocalLoss &self) { return self.getGamma(); });
    loss.def_prop_ro("alpha", [](const BinaryFocalLoss &self) { return self.getAlpha(); });
    loss.doc() = binaryFocalLossDoc;
}

}  // namespace Kavo::PythonBindings
