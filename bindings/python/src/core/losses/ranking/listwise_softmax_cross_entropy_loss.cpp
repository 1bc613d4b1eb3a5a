// kavo.losses.ranking.ListwiseSoftmaxCrossEntropyLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "core/losses/ranking/ListwiseArguments.h"
#include "DeepLearning/Api/Layers/Loss/ListwiseSoftmaxCrossEntropyLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Worked example at temperature 1: scores {0, 0} give log_softmax -0.693 for both documents, so
// labels {1, 0} yield 0.693 while weights {2, 1} yield 3 * 0.693 = 2.079. The labels enter as
// given, without the softmax that ListNetLoss applies to its own, so their sum scales the loss.
constexpr const char *listwiseSoftmaxCrossEntropyLossDoc = R"(
Listwise softmax cross entropy over fixed-size query/document lists.

The predictions are unnormalised scores for the documents of one fixed-size list per example, and
the labels a target distribution or non-negative target weights with the same list dimension. The
optional mask marks padded documents with values <= 0.5 and valid ones with values > 0.5; masked
documents contribute zero loss and zero prediction gradient, and fully masked rows give zero raw
loss and zero prediction gradient. The prediction distribution is computed from
predictions / temperature across the valid documents. The raw loss is one scalar per list:

    -sum(labels * log_softmax(predictions / temperature))

When the labels sum to one this is the standard list-wise softmax cross entropy; when they are
non-negative weights the gradient uses the per-list target mass.
)";

// Follows the same steps as the ListNetLoss constructor with a single temperature: check
// everything, fill the builder, then construct into self. A refusal therefore leaves self
// unconstructed.
void construct(ListwiseSoftmaxCrossEntropyLoss *self, Network &network, const Tensor &predictions, const Tensor &labels, float temperature,
               std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<Tensor> mask,
               std::optional<float> lossWeight) {
    const std::string context = "ListwiseSoftmaxCrossEntropyLoss instance";
    // Nothing here tests the label values: the shared check looks at shapes and dtypes only, so
    // negative weights or labels that do not sum to one get past it.
    validateListwiseLossArguments(context, predictions, labels, lossDataType, reportedLossShape, mask);
    // The scores are divided by the temperature, so zero has to be refused as well as negative
    // values.
    validatePositiveArgument(context, "temperature", temperature);
    ListwiseSoftmaxCrossEntropyLoss::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    builder.temperature(temperature);
    // Uses the same fallback as the validator, so the dtype set here is the one that was checked:
    // fp32 predictions with None give fp32.
    builder.lossDataType(lossDataType.value_or(predictions.getDataType()));
    builder.lossWeight(lossWeight.value_or(1.0f));
    if (mask.has_value())
        builder.mask(mask.value());
    // The shape was already validated above, before the builder was created.
    setReportedLossShape(builder, reportedLossShape);
    // Constructs in the storage nanobind allocated for the Python object, which holds no loss
    // until this line succeeds.
    new (self) ListwiseSoftmaxCrossEntropyLoss(builder.build());
}

}  // namespace

void bind_listwise_softmax_cross_entropy_loss(nb::module_ &ranking) {
    auto loss = bindLossClass<ListwiseSoftmaxCrossEntropyLoss>(ranking, "ListwiseSoftmaxCrossEntropyLoss", "kavo.losses.ranking");
    // None is accepted for loss_data_type, mask and loss_weight and arrives in construct as an
    // empty optional. mask can still be passed by position, whereas loss_weight needs its name.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("temperature") = 1.0f,
             nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH,
             nb::arg("mask").none() = nb::none(), nb::kw_only(), nb::arg("loss_weight").none() = nb::none(),
             "Construct a listwise softmax cross entropy loss over fixed-size query/document lists.");
    loss.def_prop_ro("temperature", [](const ListwiseSoftmaxCrossEntropyLoss &self) { return self.getTemperature(); });
    loss.doc() = listwiseSoftmaxCrossEntropyLossDoc;
}

}  // namespace Kavo::PythonBindings
