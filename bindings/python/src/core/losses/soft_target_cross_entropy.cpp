// kavo.losses.SoftTargetCrossEntropy.

#include "core/losses/DenseTargetArguments.h"
#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "DeepLearning/Api/Layers/Loss/SoftTargetCrossEntropy.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Worked example: logits {0, 0} give log_softmax -0.693 for both classes, so targets {0.75, 0.25}
// yield the entries 0.520 and 0.173, which add up to 0.693. The raw loss is kept per class entry,
// not per example as in the list-wise losses.
constexpr const char *softTargetCrossEntropyDoc = R"(
Soft-target categorical cross entropy from logits.

The predictions hold unnormalized logits, one vector per example, and the labels a dense target
distribution with the same class dimension. The raw loss of each class entry is

    -target * log_softmax(logits)

The gradient assumes the targets are normalized distributions.
)";

// Has no parameter of its own beyond the common ones, so one shared check covers the arguments,
// and it runs before the builder is created.
void construct(SoftTargetCrossEntropy *self, Network &network, const Tensor &predictions, const Tensor &labels,
               std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    validateDenseTargetLossArguments("SoftTargetCrossEntropy instance", predictions, labels, lossDataType, reportedLossShape);
    SoftTargetCrossEntropy::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    // None means the predictions dtype, so fp16 logits give an fp16 loss unless the caller asks
    // for fp32.
    builder.lossDataType(lossDataType.value_or(predictions.getDataType()));
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    // Placement new into the storage nanobind supplies; a throw from build() leaves it without an
    // object.
    new (self) SoftTargetCrossEntropy(builder.build());
}

}  // namespace

void bind_soft_target_cross_entropy(nb::module_ &losses) {
    auto loss = bindLossClass<SoftTargetCrossEntropy>(losses, "SoftTargetCrossEntropy", "kavo.losses");
    // loss_data_type and reported_loss_shape may be passed by position, loss_weight by name only.
    // The BATCH default is converted when def runs, so the enum must be registered before this
    // binder is called.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"),
             nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), "Construct a soft-target cross entropy loss.");
    loss.doc() = softTargetCrossEntropyDoc;
}

}  // namespace Kavo::PythonBindings
