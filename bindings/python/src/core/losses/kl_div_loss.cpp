// kavo.losses.KLDivLoss, and the argument checks it shares with SoftTargetCrossEntropy.

#include "core/losses/DenseTargetArguments.h"
#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "DeepLearning/Api/Layers/Loss/KLDivLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

// Kept outside the unnamed namespace because another loss calls it too; the prefix tells the user
// which class refused. It looks at shapes and types, not at values, so keeping the targets
// normalized is up to the caller.
void validateDenseTargetLossArguments(const std::string &prefix, const Tensor &predictions, const Tensor &labels,
                                      std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape) {
    auto refuse = [&](const std::string &text) { throw nb::value_error((prefix + ": " + text).c_str()); };
    // The single dimension is the class axis, with the batch not counted. Both an empty shape and
    // a shape such as [8, 10] are refused.
    if (predictions.getDimensions().size() != 1)
        refuse("predictions must be a 1 dimensional logits tensor but predictions is " + describeTensor(predictions));
    if (labels.getDimensions() != predictions.getDimensions())
        refuse("labels dimensions " + describeTensor(labels) + " must match predictions dimensions " + describeTensor(predictions));
    if (!isHalfOrSingle(predictions.getDataType()))
        refuse("predictions must use fp16 or fp32 dtype");
    // Labels are tested on their own and not against the predictions, so fp16 labels with fp32
    // logits pass.
    if (!isHalfOrSingle(labels.getDataType()))
        refuse("labels must use fp16 or fp32 dtype");
    // With no explicit type this tests the predictions' type again, which has already passed, so
    // only a type the user gave can fail.
    if (!isHalfOrSingle(lossDataType.value_or(predictions.getDataType())))
        refuse("loss_data_type must be fp16 or fp32");
    validateReportedLossShape(reportedLossShape, prefix);
}

namespace {

// For one class with target 0.5 and model probability 0.25 the entry is 0.5 * (log 0.5 - log
// 0.25), about 0.347. A single entry can be negative, when the model's probability exceeds the
// target.
constexpr const char *klDivLossDoc = R"(
KL divergence from target distribution to model distribution.

The predictions hold unnormalized logits, one vector per example, and the labels a dense target
distribution with the same class dimension. The raw loss of each class entry is

    target * (log(target) - log_softmax(logits))

and zero target entries contribute zero. The gradient assumes the targets are normalized
distributions.
)";

// Runs as __init__: the shared checks throw before anything is built, and the finished loss is
// then constructed in the uninitialised storage behind self.
void construct(KLDivLoss *self, Network &network, const Tensor &predictions, const Tensor &labels, std::optional<DataType> lossDataType,
               Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    validateDenseTargetLossArguments("KLDivLoss instance", predictions, labels, lossDataType, reportedLossShape);
    KLDivLoss::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    // Must use the same fallback as the check above, or a type could reach the builder that was
    // never tested.
    builder.lossDataType(lossDataType.value_or(predictions.getDataType()));
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    new (self) KLDivLoss(builder.build());
}

}  // namespace

void bind_kl_div_loss(nb::module_ &losses) {
    auto loss = bindLossClass<KLDivLoss>(losses, "KLDivLoss", "kavo.losses");
    // loss_weight is keyword-only; the other arguments may be given by position in the order of
    // construct's parameters.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"),
             nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), "Construct a KL divergence loss.");
    loss.doc() = klDivLossDoc;
}

}  // namespace Kavo::PythonBindings
