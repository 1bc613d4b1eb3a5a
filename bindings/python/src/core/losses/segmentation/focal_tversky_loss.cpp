// kavo.losses.segmentation.FocalTverskyLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "core/losses/segmentation/SegmentationArguments.h"
#include "DeepLearning/Api/Layers/Loss/FocalTverskyLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Worked example with the Python defaults alpha 0.3, beta 0.7, gamma 0.75 and smooth 1: TP 2, FP 1
// and FN 1 give an index of 3 / (2 + 0.3 + 0.7 + 1) = 0.75 and a loss of 0.25 ** 0.75 = 0.354.
// With beta above alpha, a missed positive lowers the index more than a false alarm does.
constexpr const char *focalTverskyLossDoc = R"(
Focal Tversky loss over dense probability tensors.

The predictions are expected to be probabilities already, not logits: apply a sigmoid or softmax
activation before this loss when the model produces logits. For a one-dimensional feature tensor
[N] the index is computed over all N values of each example; for a feature tensor [C, ...spatial]
it is computed for each class or channel C, reducing only the spatial axes. The loss is

    (1 - TverskyIndex) ** gamma

with

    TverskyIndex = (TP + smooth) / (TP + alpha * FP + beta * FN + smooth)
)";

// Takes four floats in a row, so a swapped pair compiles without complaint. Their order here, in
// the nb::arg list and in the builder calls has to be kept in step by hand.
void construct(FocalTverskyLoss *self, Network &network, const Tensor &predictions, const Tensor &labels, float alpha, float beta,
               float gamma, float smooth, std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape,
               std::optional<float> lossWeight) {
    const std::string prefix = "FocalTverskyLoss instance";
    validateSegmentationTensors(prefix, predictions, labels);
    // alpha and beta are tested separately and need not sum to one. Zero is allowed and drops the
    // matching FP or FN term from the denominator.
    validateNonNegativeArgument(prefix, "alpha", alpha);
    validateNonNegativeArgument(prefix, "beta", beta);
    // Stricter than the other parameters: with gamma 0 the power would be 1 for any index below 1,
    // and the loss would no longer depend on the predictions.
    if (gamma <= 0)
        throw nb::value_error((prefix + ": gamma must be greater than zero").c_str());
    validateNonNegativeArgument(prefix, "smooth", smooth);
    // Resolves None to the predictions dtype once, so the value tested is the value passed to the
    // builder.
    const DataType effectiveLossDataType = lossDataType.value_or(predictions.getDataType());
    if (!isHalfOrSingle(effectiveLossDataType))
        throw nb::value_error((prefix + ": loss_data_type must be fp16 or fp32").c_str());
    validateReportedLossShape(reportedLossShape, prefix);
    // From here on the arguments have passed the checks above; errors raised by the builder itself
    // carry its own text, not the prefix.
    FocalTverskyLoss::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    builder.alpha(alpha);
    builder.beta(beta);
    builder.gamma(gamma);
    builder.smooth(smooth);
    builder.lossDataType(effectiveLossDataType);
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    // self is unconstructed storage from nanobind, so the result of build() is placed there with
    // placement new.
    new (self) FocalTverskyLoss(builder.build());
}

}  // namespace

void bind_focal_tversky_loss(nb::module_ &segmentation) {
    auto loss = bindLossClass<FocalTverskyLoss>(segmentation, "FocalTverskyLoss", "kavo.losses.segmentation");
    // The defaults apply to Python callers only, as construct has none of its own. All four loss
    // parameters may be given by position, but loss_weight must be named.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("alpha") = 0.3f,
             nb::arg("beta") = 0.7f, nb::arg("gamma") = 0.75f, nb::arg("smooth") = 1.0f, nb::arg("loss_data_type").none() = nb::none(),
             nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(), nb::arg("loss_weight").none() = nb::none(),
             "Construct a focal Tversky loss.");
    loss.def_prop_ro("alpha", [](const FocalTverskyLoss &self) { return self.getAlpha(); });
    loss.def_prop_ro("beta", [](const FocalTverskyLoss &self) { return self.getBeta(); });
    loss.def_prop_ro("gamma", [](const FocalTverskyLoss &self) { return self.getGamma(); });
    loss.def_prop_ro("smooth", [](const FocalTverskyLoss &self) { return self.getSmooth(); });
    loss.doc() = focalTverskyLossDoc;
}

}  // namespace Kavo::PythonBindings
