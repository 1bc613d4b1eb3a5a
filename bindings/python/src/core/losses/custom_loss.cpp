// kavo.losses.CustomLoss: a loss given by a loss expression and a gradient expression.

#include "core/physical/DynamicExpressionBridge.h"
#include "core/support/PythonHolders.h"
#include "core/losses/LossBinders.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Loss/CustomLoss.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

namespace Kavo::PythonBindings {

namespace {

using KavoImplementation::DynamicExpression;

// Exposes CustomLoss to Python, a loss defined by one expression for its raw value and another for
// its gradient. Such expressions may call back into Python, so lifetime matters as much as the
// arguments: construct ties the builder callables to the Python loss object and then ties that
// object to the network. It therefore works on the Python handle instead of a C++ pointer and has
// to finish the nanobind instance by hand. The order is fixed: own the callables, build, mark
// ready, then keep alive.
constexpr const char *customLossDoc = R"(
Expression-backed custom loss.

A CUDA-backed loss needs no separate kernel-loss type: build one CudaKernelExpression for the raw
loss and another for dLoss/dPredictions, convert both with ``as_dynamic_expression()`` and pass
them here. The network-level inspection of CUDA-kernel source and its save/load key policy apply
unchanged.

The loss expression maps the predictions and labels (read under ``predictions_name`` and
``labels_name``) to the raw per-example loss tensor named ``loss_name``: its leading dimension is
the batch, the rest is the raw loss of one example. The gradient expression maps them to
dLoss/dPredictions, named ``gradient_name``: the gradient of each example's summed raw loss, whose
output descriptor must match the predictions. The training objective is the raw loss summed over
each valid example, averaged over the valid examples and scaled by ``loss_weight``; padded examples
of a partial batch contribute nothing.

Parameters
----------
network : kavo.Network
    The network the loss is added to.
loss_expression, gradient_expression : kavo.physical.DynamicExpression
    The raw loss and its gradient with respect to the predictions.
predictions, labels : kavo.Tensor
    The tensors the expressions read.
loss_data_type : kavo.DataType, default kavo.DataType.fp32
    fp32 or fp16: the type of the raw and reported loss.
reported_loss_shape : kavo.losses.LossShape, default kavo.losses.LossShape.batch
    The shape of the reported loss tensor. ``LossShape.none`` keeps the raw training objective
    without a report tensor.
predictions_name, labels_name, loss_name, gradient_name : str
    The names the expressions use.
loss_weight : float, optional
    Scales this loss's contribution to the training objective.
uses_batch_validity : bool, default False
    Both expressions consume the runtime batch validity, supplied under
    ``kavo.BATCH_VALIDITY_MASK_NAME`` as an FP32 prefix mask of shape [batch, 1, ...] (1 for the
    valid examples, 0 for padding).
requires_full_batch : bool, default False
    Rejects partial-tail submissions, for a batch-coupled loss that does not implement masked
    semantics.
)";

// self is a handle because the ownership helpers need the Python object itself, which a CustomLoss
// pointer would not give.
void construct(nb::handle self, Network &network, const DynamicExpression &lossExpression, const DynamicExpression &gradientExpression,
               const Tensor &predictions, const Tensor &labels, DataType lossDataType, Loss::LossShape reportedLossShape,
               const std::string &predictionsName, const std::string &labelsName, const std::string &lossName,
               const std::string &gradientName, std::optional<float> lossWeight, bool usesBatchValidity, bool requiresFullBatch) {
    CustomLoss::Builder builder;
    builder.network(network);
    // The loss object owns Python builder callables (the network keeps the object alive).
    builder.lossExpression(withBuilderOwnedBy(lossExpression, self, "_kavo_owned_loss_builder"));
    // The gradient callable is stored under a name of its own; sharing the loss expression's name
    // would let one take the other's place.
    builder.gradientExpression(withBuilderOwnedBy(gradientExpression, self, "_kavo_owned_gradient_builder"));
    builder.predictions(predictions);
    builder.labels(labels);
    // These four names must be the ones the expressions use for their inputs and outputs. The
    // defaults in the binding are predictions, labels, loss and predictions_grad.
    builder.predictionsName(predictionsName);
    builder.labelsName(labelsName);
    builder.lossName(lossName);
    builder.gradientName(gradientName);
    // The type does not follow the predictions here: fp16 predictions still give an fp32 loss
    // unless the caller asks for fp16.
    builder.lossDataType(lossDataType);
    // If three valid examples have raw sums 2, 4 and 6, the objective is their mean, 4; a weight
    // of 0.5 makes it 2.
    builder.lossWeight(lossWeight.value_or(1.0f));
    // The builder methods are switches without an argument, so false means not calling them. With
    // validity on, a batch of 4 holding 3 valid examples supplies the mask 1, 1, 1, 0 to both
    // expressions.
    if (usesBatchValidity)
        builder.usesBatchValidity();
    if (requiresFullBatch)
        builder.requiresFullBatch();
    // PER_OUTPUT is accepted here, unlike in the CTC and binary focal losses. The default branch
    // throws before the build, while the instance is still unconstructed.
    switch (reportedLossShape) {
        case Loss::LossShape::NONE: builder.reportsNoLoss(); break;
        case Loss::LossShape::BATCH: builder.reportsBatchLoss(); break;
        case Loss::LossShape::PER_EXAMPLE: builder.reportsPerExampleLoss(); break;
        case Loss::LossShape::PER_OUTPUT: builder.reportsPerOutputLoss(); break;
        case Loss::LossShape::RAW: builder.reportsRawLoss(); break;
        default: throw nb::value_error("CustomLoss instance: unsupported reported_loss_shape");
    }
    // inst_ptr gives the address of the storage inside the Python object, which is uninitialized
    // until this placement new.
    new (nb::inst_ptr<CustomLoss>(self)) CustomLoss(builder.build());
    // Tells nanobind that the C++ object now exists and must be destroyed with the instance. It
    // comes after the construction, since marking raw storage ready would let the destructor run
    // on it.
    nb::inst_mark_ready(self);
    // find returns the Python object that already wraps this network. Without this link, a script
    // that drops its reference to the loss could free the callables the network's expressions
    // still need.
    keepAliveWithNetwork(nb::find(&network), self);
}

}  // namespace

void bind_custom_loss(nb::module_ &losses) {
    // Loss has to be registered with nanobind before this line, as it is named as the base class.
    // dynamic_attr gives instances a __dict__ for extra attributes, and is_weak_referenceable
    // allows weak references to them.
    nb::class_<CustomLoss, Loss> loss(losses, "CustomLoss", nb::dynamic_attr(), nb::is_weak_referenceable());
    setPublicModule(loss, "kavo.losses");
    // The parameter order must match construct after self, because nanobind pairs the nb::arg
    // entries with the C++ parameters by position.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("loss_expression"), nb::arg("gradient_expression"),
             nb::arg("predictions"), nb::arg("labels"), nb::arg("loss_data_type") = DataType::FP32,
             nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::arg("predictions_name") = "predictions",
             nb::arg("labels_name") = "labels", nb::arg("loss_name") = "loss", nb::arg("gradient_name") = "predictions_grad",
             nb::kw_only(), nb::arg("loss_weight").none() = nb::none(), nb::arg("uses_batch_validity") = false,
             nb::arg("requires_full_batch") = false, "Construct an expression-backed CustomLoss.");
    loss.def_prop_ro("predictions_name", &CustomLoss::getPredictionsName);
    loss.def_prop_ro("labels_name", &CustomLoss::getLabelsName);
    loss.def_prop_ro("loss_name", &CustomLoss::getLossName);
    loss.def_prop_ro("gradient_name", &CustomLoss::getGradientName);
    loss.def_prop_ro("uses_batch_validity", &CustomLoss::usesBatchValidity);
    loss.def_prop_ro("requires_full_batch", &CustomLoss::requiresFullBatch);
    loss.doc() = customLossDoc;
}

}  // namespace Kavo::PythonBindings
