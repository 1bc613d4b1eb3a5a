// kavo.losses.BinaryCrossEntropy.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Loss/BinaryCrossEntropy.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// Exposes BinaryCrossEntropy to Python. The constructor checks the tensors, the reported shape and
// the loss type first, and only then creates a builder and gives it the network, so a call refused
// by these checks never reaches the network. Messages share one label prefix and describe the
// offending tensors. The binder attaches that constructor with its defaults and needs Loss,
// LossShape and DataType registered beforehand.
constexpr const char *binaryCrossEntropyDoc = R"(
Binary cross-entropy loss.

Each prediction is a logit z of an independent binary target y in [0, 1]; the loss of one
element is -y log(sigmoid(z)) - (1 - y) log(1 - sigmoid(z)), computed stably from the logit.

Parameters
----------
network : kavo.Network
    The network the loss is added to.
predictions : kavo.Tensor
    Logits, one per binary target.
labels : kavo.Tensor
    Targets of the same dimensions as the predictions.
loss_data_type : kavo.DataType, default kavo.DataType.fp32
    fp32 or fp16.
reported_loss_shape : kavo.losses.LossShape, default kavo.losses.LossShape.batch
    The shape of the reported loss tensor (the training objective is always the raw loss):
    ``batch`` sums every non-batch value per example and averages over the batch (one value),
    ``per_example`` sums every non-batch value per example, ``per_output`` averages over the
    batch keeping every non-batch dimension, ``raw`` reports the unreduced loss and ``none``
    reports nothing.
loss_weight : float, optional
    Scales this loss's contribution to the training objective.

Mutually exclusive binary categories may be more convenient as SparseCategoricalCrossEntropy with
two classes.
)";

void construct(BinaryCrossEntropy *self, Network &network, const Tensor &predictions, const Tensor &labels, DataType lossDataType,
               Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    const std::string label = "BinaryCrossEntropy instance";
    // The equality test further down cannot replace this one: two tensors with dimensions [] are
    // equal and would pass it.
    if (predictions.getDimensions().empty())
        throw nb::value_error((label + ": predictions must have at least one per-example dimension but predictions is " +
                               describeTensor(predictions)).c_str());
    // Gives labels without dimensions their own message instead of the general mismatch text.
    if (labels.getDimensions().empty())
        throw nb::value_error(
            (label + ": labels must have at least one per-example dimension but labels is " + describeTensor(labels)).c_str());
    // The match is exact, with no broadcasting: predictions [8, 1] with labels [8] are refused
    // although both hold eight values.
    if (predictions.getDimensions() != labels.getDimensions())
        throw nb::value_error((label + ": predictions and labels dimensions must match. predictions tensor is " +
                               describeTensor(predictions) + "; labels tensor is " + describeTensor(labels) + ".")
                                  .c_str());
    // Must come before setReportedLossShape, whose switch handles only the five known shapes. It
    // also precedes the type test, so a bad shape is the error reported when both are wrong.
    validateReportedLossShape(reportedLossShape, label);
    // The loss type is a plain argument with an fp32 default; it is not derived from the type of
    // the predictions.
    if (lossDataType != DataType::FP16 && lossDataType != DataType::FP32)
        throw nb::value_error((label + ": loss_data_type must be fp16 or fp32").c_str());
    BinaryCrossEntropy::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    builder.lossDataType(lossDataType);
    // Only None becomes 1.0; an explicit 0.0 is passed on as it is.
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    // self is raw storage from nanobind, so the built loss is constructed in place.
    new (self) BinaryCrossEntropy(builder.build());
}

}  // namespace

void bind_binary_cross_entropy(nb::module_ &losses) {
    nb::class_<BinaryCrossEntropy, Loss> loss(losses, "BinaryCrossEntropy");
    setPublicModule(loss, "kavo.losses");
    // Arguments after nb::kw_only() must be named in Python, so loss_weight cannot be given by
    // position.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"),
             nb::arg("loss_data_type") = DataType::FP32, nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), "Construct a Binary Cross Entropy loss.");
    loss.doc() = binaryCrossEntropyDoc;
}

}  // namespace Kavo::PythonBindings
