// kavo.losses.ranking.ListNetLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "core/losses/ranking/ListwiseArguments.h"
#include "DeepLearning/Api/Layers/Loss/ListNetLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Becomes the Python class's __doc__ through loss.doc() at the end of the binder. Worked example
// with both temperatures 1: labels {1, 0} give the target {0.731, 0.269}, scores {0, 0} give
// log_softmax -0.693 for both documents, so the raw loss is 0.693. A larger label_temperature
// flattens the target towards uniform, and a smaller one sharpens it.
constexpr const char *listNetLossDoc = R"(
ListNet loss over fixed-size query/document lists.

The predictions are unnormalised model scores for the documents of one fixed-size list per
example, and the labels are relevance labels with the same list dimension. The target ranking
distribution is softmax(labels / label_temperature) and the prediction ranking distribution is
computed from predictions / score_temperature. The raw loss is one scalar per list:

    -sum(target * log_softmax(predictions / score_temperature))

Only fixed-size lists are supported. Padded lists use the optional mask: values > 0.5 mark valid
documents and values <= 0.5 padded ones. Masked documents contribute zero loss and zero prediction
gradient, and fully masked rows give zero raw loss and zero prediction gradient. True ragged
query/document groups require later segment/ragged scaffolding.
)";

// Body of the Python __init__. The checks run before the builder exists, so a refused argument
// raises ValueError without a setter having been called or an object having been constructed in
// self.
void construct(ListNetLoss *self, Network &network, const Tensor &predictions, const Tensor &labels, float scoreTemperature,
               float labelTemperature, std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape,
               std::optional<Tensor> mask, std::optional<float> lossWeight) {
    const std::string context = "ListNetLoss instance";
    validateListwiseLossArguments(context, predictions, labels, lossDataType, reportedLossShape, mask);
    // Both temperatures are divisors in the softmax arguments, hence zero is refused along with
    // negative values. With several bad arguments the caller sees the first failure in this order.
    validatePositiveArgument(context, "score_temperature", scoreTemperature);
    validatePositiveArgument(context, "label_temperature", labelTemperature);
    ListNetLoss::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    builder.scoreTemperature(scoreTemperature);
    builder.labelTemperature(labelTemperature);
    // None falls back to the dtype of predictions, so fp16 scores give an fp16 loss. The validator
    // resolves the option the same way, which keeps the checked dtype and the built one identical;
    // change both together.
    builder.lossDataType(lossDataType.value_or(predictions.getDataType()));
    builder.lossWeight(lossWeight.value_or(1.0f));
    // Without a mask the setter is not called at all, and no all-valid mask is made up in its
    // place.
    if (mask.has_value())
        builder.mask(mask.value());
    setReportedLossShape(builder, reportedLossShape);
    // nanobind hands __init__ raw storage, so the loss is constructed there with placement new;
    // assigning to *self would use an object that does not exist yet. If build() throws, nothing
    // has been constructed.
    new (self) ListNetLoss(builder.build());
}

}  // namespace

void bind_list_net_loss(nb::module_ &ranking) {
    auto loss = bindLossClass<ListNetLoss>(ranking, "ListNetLoss", "kavo.losses.ranking");
    // The argument names and order must follow construct's parameters after self. The default for
    // reported_loss_shape is converted to a Python object when def runs, so the LossShape enum has
    // to be registered earlier. loss_weight comes after kw_only and can be passed by name only.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"),
             nb::arg("score_temperature") = 1.0f, nb::arg("label_temperature") = 1.0f, nb::arg("loss_data_type").none() = nb::none(),
             nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::arg("mask").none() = nb::none(), nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), "Construct a ListNet loss over fixed-size query/document lists.");
    loss.def_prop_ro("score_temperature", [](const ListNetLoss &self) { return self.getScoreTemperature(); });
    loss.def_prop_ro("label_temperature", [](const ListNetLoss &self) { return self.getLabelTemperature(); });
    loss.doc() = listNetLossDoc;
}

}  // namespace Kavo::PythonBindings
