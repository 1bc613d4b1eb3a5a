// kavo.losses.CategoricalCrossEntropy and kavo.losses.SparseCategoricalCrossEntropy.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// Exposes the dense and the sparse categorical cross-entropy to Python. Both constructors run the
// same checks on predictions, loss type and reported shape, then their own checks on labels, and
// only afterwards give a builder the network, so an argument refused here leaves the network
// untouched. Both finish alike: populateAndAdd fills a default-constructed loss, told whether
// labels are one-hot or indices, and that loss is copied into the Python object. The binders need
// Loss, LossShape and DataType registered first.
constexpr const char *categoricalCrossEntropyDoc = R"(
Dense categorical cross-entropy loss.

Parameters
----------
network : kavo.Network
    The network the loss is added to.
predictions : kavo.Tensor
    Logits whose final dimension is the class dimension.
labels : kavo.Tensor
    Dense class targets of the same dimensions (one-hot and soft labels are both supported).
loss_data_type : kavo.DataType, default kavo.DataType.fp32
    fp32 or fp16.
reported_loss_shape : kavo.losses.LossShape, default kavo.losses.LossShape.batch
    The shape of the reported loss tensor; it does not affect training.
loss_weight : float, optional
    Scales this loss's contribution to the training objective.

A softmax is applied internally, p_c = exp(z_c) / sum_j exp(z_j), and the loss of one example is
L = -sum_c y_c log(p_c). For integer class ids use SparseCategoricalCrossEntropy.
)";

constexpr const char *sparseCategoricalCrossEntropyDoc = R"(
Sparse categorical cross-entropy loss.

Parameters
----------
network : kavo.Network
    The network the loss is added to.
predictions : kavo.Tensor
    Logits whose final dimension is the class dimension.
labels : kavo.Tensor
    Integer class ids (uint8, uint16 or uint32) whose dimensions match the prediction prefix (the
    prediction dimensions without the last), or that prefix with a trailing singleton.
num_classes : int
    The number of classes, equal to the final prediction dimension.
loss_data_type : kavo.DataType, default kavo.DataType.fp32
    fp32 or fp16.
reported_loss_shape : kavo.losses.LossShape, default kavo.losses.LossShape.batch
    The shape of the reported loss tensor; it does not affect training.
loss_weight : float, optional
    Scales this loss's contribution to the training objective.
ignore_index : int, optional
    A label id that contributes zero loss and zero logits gradient.
mask : kavo.Tensor, optional
    A prefix-shaped bool, uint8, fp16 or fp32 mask whose entries greater than 0.5 are valid;
    masked entries contribute zero loss and zero gradient.

The loss is logits-native: logsumexp(logits) - logits[class_id], without materializing a softmax
or a per-class raw loss. The raw loss has the shape of the prediction prefix (predictions
[B, S, V] give raw loss [B, S]); the logits gradient is dense and equals
softmax(logits) - one_hot(class_id). Class ids outside [0, num_classes) are reported as errors.
)";

// Holds the checks that do not depend on the kind of labels. Callers rely on it having run first:
// after it returns, the predictions have a last dimension of at least two, so reading back() on
// their dimensions is valid.
void validateCrossEntropyArguments(const std::string &label, const Tensor &predictions, DataType lossDataType,
                                   Loss::LossShape reportedLossShape) {
    const std::vector<uint64_t> dimensions = predictions.getDimensions();
    // The empty test must stand first, since back() on an empty vector is undefined. Dimensions
    // [128, 2] pass; [128, 1] and [] are refused.
    if (dimensions.empty() || dimensions.back() < 2)
        throw nb::value_error((label + ": predictions must have at least one dimension and a final class dimension greater "
                                       "than one but predictions is " +
                               describeTensor(predictions))
                                  .c_str());
    if (lossDataType != DataType::FP16 && lossDataType != DataType::FP32)
        throw nb::value_error((label + ": loss_data_type must be fp16 or fp32").c_str());
    // Runs last, so a wrong loss type is reported before a wrong shape. It keeps values outside
    // the enum away from the switch in setReportedLossShape.
    validateReportedLossShape(reportedLossShape, label);
}

// A template so that the builders of both losses can use it; it performs no checks and expects
// validated tensors.
template <class Builder>
void setCommon(Builder &builder, Network &network, const Tensor &predictions, const Tensor &labels) {
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
}

// Builds the dense loss, where labels hold one value per class.
void constructCategorical(CategoricalCrossEntropy *self, Network &network, const Tensor &predictions, const Tensor &labels,
                          DataType lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    const std::string label = "CategoricalCrossEntropy instance";
    validateCrossEntropyArguments(label, predictions, lossDataType, reportedLossShape);
    // The class dimension takes part in the comparison: predictions [16, 10] need labels [16, 10].
    // Labels [16] holding class ids are refused here and belong to the sparse loss.
    if (labels.getDimensions() != predictions.getDimensions())
        throw nb::value_error((label + ": dense labels dimensions " + dimensionsToString(labels.getDimensions()) +
                               " must match predictions dimensions " + dimensionsToString(predictions.getDimensions()))
                                  .c_str());
    CategoricalCrossEntropy::Builder builder;
    setCommon(builder, network, predictions, labels);
    builder.lossDataType(lossDataType);
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    CategoricalCrossEntropy loss;
    // ONE_HOT selects dense labels, soft ones included. The last argument is the place for a class
    // count, which the sparse constructor fills and this one leaves empty.
    builder.populateAndAdd(loss, Loss::LabelType::ONE_HOT, std::nullopt);
    // self is raw storage, so populateAndAdd cannot fill it directly; the local loss is completed
    // first and then copy-constructed into it.
    new (self) CategoricalCrossEntropy(loss);
}

// Builds the sparse loss, where labels hold class ids. The order of checks matters: num_classes is
// proved positive before it is cast, and the prefix is taken only from dimensions known not to be
// empty.
void constructSparse(SparseCategoricalCrossEntropy *self, Network &network, const Tensor &predictions, const Tensor &labels,
                     int32_t numClasses, DataType lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight,
                     std::optional<int64_t> ignoreIndex, std::optional<Tensor> mask) {
    const std::string label = "SparseCategoricalCrossEntropy instance";
    validateCrossEntropyArguments(label, predictions, lossDataType, reportedLossShape);
    const std::vector<uint64_t> predictionDimensions = predictions.getDimensions();
    // Tested while still signed. A value of -1 gets this message rather than turning into a huge
    // unsigned number in the comparison below.
    if (numClasses < 2)
        throw nb::value_error(
            (label + ": num_classes must be greater than one. You passed num_classes == " + std::to_string(numClasses)).c_str());
    // num_classes repeats what the predictions already say, and a disagreement is an error rather
    // than a choice of one over the other: predictions [12, 64, 1000] need exactly 1000.
    if (predictionDimensions.back() != static_cast<uint64_t>(numClasses))
        throw nb::value_error((label + ": mismatch between num_classes " + std::to_string(numClasses) +
                               " and predictions final class dimension " + std::to_string(predictionDimensions.back()) +
                               ". Either set num_classes to match or fix your predictions tensor.")
                                  .c_str());
    // Used only in the error messages; the matching function takes the full prediction dimensions.
    // Predictions [12, 64, 1000] give [12, 64], and predictions [10] give the empty prefix [].
    const std::vector<uint64_t> prefix(predictionDimensions.begin(), predictionDimensions.end() - 1);
    // For predictions [12, 64, 1000], labels may be [12, 64] or [12, 64, 1].
    if (!CategoricalCrossEntropy::sparseLabelDimensionsMatchPredictionPrefix(labels.getDimensions(), predictionDimensions))
        throw nb::value_error((label + ": sparse labels dimensions " + dimensionsToString(labels.getDimensions()) +
                               " must match predictions prefix dimensions " + dimensionsToString(prefix) +
                               " or that prefix with a trailing singleton")
                                  .c_str());
    // Signed integer labels are refused even if all their values are positive, so the caller must
    // cast them.
    const DataType labelType = labels.getDataType();
    if (labelType != DataType::UINT8 && labelType != DataType::UINT16 && labelType != DataType::UINT32)
        throw nb::value_error((label + ": labels must use uint8, uint16, or uint32 dtype for sparse class ids").c_str());
    // One comparison covers both ends: -1 cast to uint64_t becomes 18446744073709551615, which
    // exceeds 4294967295 and is refused. The limit is the uint32 range and not num_classes, so an
    // ignore_index of 255 with 21 classes passes.
    if (ignoreIndex.has_value() && static_cast<uint64_t>(ignoreIndex.value()) > 4294967295ull)
        throw nb::value_error((label + ": ignore_index must be between 0 and UINT32_MAX").c_str());
    if (mask.has_value()) {
        // The mask follows the same dimension rule as the labels, but is compared with the
        // predictions and not with the labels: labels [12, 64] and a mask [12, 64, 1] may be
        // combined.
        if (!CategoricalCrossEntropy::sparseLabelDimensionsMatchPredictionPrefix(mask->getDimensions(), predictionDimensions))
            throw nb::value_error((label + ": mask dimensions " + dimensionsToString(mask->getDimensions()) +
                                   " must match predictions prefix dimensions " + dimensionsToString(prefix) +
                                   " or that prefix with a trailing singleton")
                                      .c_str());
        const DataType maskType = mask->getDataType();
        // Unlike labels, a mask may be boolean or floating point, but uint16 and uint32 are not
        // accepted.
        if (maskType != DataType::BOOLEAN && maskType != DataType::UINT8 && maskType != DataType::FP16 && maskType != DataType::FP32)
            throw nb::value_error((label + ": mask must use bool, uint8, fp16, or fp32 dtype").c_str());
    }
    SparseCategoricalCrossEntropy::Builder builder;
    setCommon(builder, network, predictions, labels);
    // The cast keeps the value, since num_classes is at least two by now.
    builder.numClasses(static_cast<uint32_t>(numClasses));
    builder.lossDataType(lossDataType);
    builder.lossWeight(lossWeight.value_or(1.0f));
    // Zero is a valid id to ignore, so presence is asked of the optional and not of its value.
    // Without one the setter is not called.
    if (ignoreIndex.has_value())
        builder.ignoreIndex(static_cast<uint32_t>(ignoreIndex.value()));
    if (mask.has_value())
        builder.mask(mask.value());
    setReportedLossShape(builder, reportedLossShape);
    SparseCategoricalCrossEntropy loss;
    // INDEX marks the labels as class ids. The class count is read back from the builder, so
    // numClasses must have been set before this call.
    builder.populateAndAdd(loss, Loss::LabelType::INDEX, builder.getNumClasses());
    new (self) SparseCategoricalCrossEntropy(loss);
}

}  // namespace

void bind_categorical_cross_entropy(nb::module_ &losses) {
    nb::class_<CategoricalCrossEntropy, Loss> loss(losses, "CategoricalCrossEntropy");
    setPublicModule(loss, "kavo.losses");
    loss.def("__init__", &constructCategorical, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"),
             nb::arg("loss_data_type") = DataType::FP32, nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), "Construct a dense/soft-label categorical cross-entropy loss.");
    loss.doc() = categoricalCrossEntropyDoc;
}

void bind_sparse_categorical_cross_entropy(nb::module_ &losses) {
    nb::class_<SparseCategoricalCrossEntropy, Loss> loss(losses, "SparseCategoricalCrossEntropy");
    setPublicModule(loss, "kavo.losses");
    // num_classes has no default and may be given by position, ahead of loss_data_type;
    // loss_weight, ignore_index and mask must be named.
    loss.def("__init__", &constructSparse, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("num_classes"),
             nb::arg("loss_data_type") = DataType::FP32, nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), nb::arg("ignore_index").none() = nb::none(),
             nb::arg("mask").none() = nb::none(), "Construct a sparse categorical cross-entropy loss.");
    loss.doc() = sparseCategoricalCrossEntropyDoc;
}

}  // namespace Kavo::PythonBindings
