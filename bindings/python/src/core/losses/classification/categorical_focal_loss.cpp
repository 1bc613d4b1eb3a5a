// kavo.losses.classification.CategoricalFocalLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalFocalLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Exposes CategoricalFocalLoss to Python for dense targets over one class vector per example. The
// binder registers construct as __init__, and construct validates the tensors, the two factors,
// the data type and the report shape before it fills a Builder and creates the loss in the
// instance's storage. The report shape passes through two shared helpers, one that validates it
// and one that applies it to the builder.
constexpr const char *categoricalFocalLossDoc = R"(
Categorical focal loss from logits and dense target distributions.

Parameters
----------
network : kavo.Network
    The network the loss is added to.
predictions : kavo.Tensor
    Unnormalized class logits, one vector per example.
labels : kavo.Tensor
    A dense one-hot or soft target distribution with the same class dimension (fp16 or fp32).
gamma : float, default 2.0
    The focusing parameter, not negative.
alpha : float, default 1.0
    The weighting factor, not negative.
loss_data_type : kavo.DataType, optional
    fp16 or fp32; the data type of the predictions by default.
reported_loss_shape : kavo.losses.LossShape, default kavo.losses.LossShape.batch
    The shape of the reported loss tensor; it does not affect training.
loss_weight : float, optional
    Scales this loss's contribution to the training objective.

The raw loss of each class is

    -alpha * target * (1 - softmax(logits)) ** gamma * log_softmax(logits)

Class-index (sparse) targets are not served by this dense-target loss; a sparse focal wrapper is to
come.
)";

// Each refuse call throws, so a later check may rely on the earlier ones having passed. The loss
// is created only in the last statement; until then self is uninitialized memory.
void construct(CategoricalFocalLoss *self, Network &network, const Tensor &predictions, const Tensor &labels, float gamma, float alpha,
               std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    const std::string prefix = "CategoricalFocalLoss instance";
    auto refuse = [&](const std::string &text) { throw nb::value_error((prefix + ": " + text).c_str()); };
    // Dimensions exclude the batch, so exactly one is expected, the classes: [10] passes, while a
    // sequence of class vectors such as [5, 10] is refused.
    if (predictions.getDimensions().size() != 1)
        refuse("predictions must be a 1 dimensional logits tensor but predictions is " + describeTensor(predictions));
    // Equal dimensions also rule out class-index labels, which would not carry the class
    // dimension.
    if (labels.getDimensions() != predictions.getDimensions())
        refuse("labels dimensions " + describeTensor(labels) + " must match predictions dimensions " + describeTensor(predictions));
    if (!isHalfOrSingle(predictions.getDataType()))
        refuse("predictions must use fp16 or fp32 dtype");
    // Targets may be fractional, as in a soft distribution of 0.9 and 0.1, so integer and bool
    // labels are refused here although the binary focal loss takes them.
    if (!isHalfOrSingle(labels.getDataType()))
        refuse("labels must use fp16 or fp32 dtype");
    if (gamma < 0)
        refuse("gamma must be non-negative");
    // There is no upper limit because alpha multiplies every class alike and no 1 - alpha term
    // occurs in the formula.
    if (alpha < 0)
        refuse("alpha must be non-negative");
    // The data type of the predictions stands in when none is given; the check that follows
    // therefore matters for an explicit choice such as uint8.
    const DataType effectiveLossDataType = lossDataType.value_or(predictions.getDataType());
    if (!isHalfOrSingle(effectiveLossDataType))
        refuse("loss_data_type must be fp16 or fp32");
    // This has to stay ahead of setReportedLossShape, so that an unsupported shape is reported
    // with this loss's prefix before a builder exists.
    validateReportedLossShape(reportedLossShape, prefix);

    CategoricalFocalLoss::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    // For two equal logits, gamma 2 and alpha 1, softmax gives 0.5 each: the class with target 1
    // contributes 0.5 ** 2 * 0.693 = 0.173 and the class with target 0 contributes nothing.
    builder.focusingParameter(gamma);
    builder.alpha(alpha);
    builder.lossDataType(effectiveLossDataType);
    // A missing weight becomes 1, which leaves the contribution to the objective unscaled.
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    new (self) CategoricalFocalLoss(builder.build());
}

}  // namespace

void bind_categorical_focal_loss(nb::module_ &classification) {
    auto loss = bindLossClass<CategoricalFocalLoss>(classification, "CategoricalFocalLoss", "kavo.losses.classification");
    // The default alpha of 1.0 leaves the loss unweighted, unlike the 0.25 of the binary loss. The
    // defaults are part of the Python signature, so a change here alters existing calls that omit
    // the argument.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("gamma") = 2.0f,
             nb::arg("alpha") = 1.0f, nb::arg("loss_data_type").none() = nb::none(),
             nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(), nb::arg("loss_weight").none() = nb::none(),
             "Construct a categorical focal loss from logits and dense targets.");
    loss.def_prop_ro("gamma", [](const CategoricalFocalLoss &self) { return self.getGamma(); });
    loss.def_prop_ro("alpha", [](const CategoricalFocalLoss &self) { return self.getAlpha(); });
    loss.doc() = categoricalFocalLossDoc;
}

}  // namespace Kavo::PythonBindings
