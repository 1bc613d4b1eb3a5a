// Argument checks several loss families share.

#include "core/losses/LossFrame.h"
#include "core/losses/RegressionChecks.h"
#include "DeepLearning/Api/Layers/Loss/RegressionLossBuilder.h"

namespace Kavo::PythonBindings {

// The caller supplies the policy: which tensors the weights must differ from, which types are
// accepted and which tensor sets the shape. The text arguments only word the messages, so they
// must be kept in line with the predicate and the tensors passed beside them.
void checkExampleWeights(const std::string &context, const Tensor &exampleWeights, const std::vector<Tensor> &distinctFrom,
                         const std::string &distinctText, bool (*dataTypeAccepted)(DataType), const std::string &typesText,
                         const Tensor &reference, const std::string &referenceName) {
    for (const Tensor &other : distinctFrom)
        if (exampleWeights == other)
            throw nb::value_error((context + ": example_weights must be distinct from " + distinctText + ".").c_str());
    if (!dataTypeAccepted(exampleWeights.getDataType()))
        throw nb::value_error((context + ": example_weights must use " + typesText + " dtype.").c_str());
    const std::vector<uint64_t> dimensions = exampleWeights.getDimensions();
    // For a reference of [8, 8], weights of [1] give one factor per example and [8, 8] one per
    // element. Anything else, such as [8], is refused; there is no broadcasting.
    if (dimensions != std::vector<uint64_t>{1} && dimensions != reference.getDimensions())
        throw nb::value_error((context + ": example_weights dimensions must be [1] for per-example weights or match " + referenceName +
                               ". example_weights tensor is " + describeTensor(exampleWeights) + "; " + referenceName + " tensor is " +
                               describeTensor(reference) + ".")
                                  .c_str());
}

bool isHalfOrSingle(DataType dataType) { return dataType == DataType::FP16 || dataType == DataType::FP32; }

namespace {

// Used only in messages. The real test is isLossFloatDataType, so a change to the accepted types
// has to be made here as well.
constexpr const char *regressionFloatTypes = "fp8_e4m3, fp8_e5m2, fp16, bf16, or fp32";

// BOOLEAN is left out on purpose of the list, so the label check has to name it separately. A type
// not listed counts as non-integer.
bool isIntegerDataType(DataType dataType) {
    switch (dataType) {
        case DataType::INT8:
        case DataType::INT16:
        case DataType::INT32:
        case DataType::INT64:
        case DataType::UINT8:
        case DataType::UINT16:
        case DataType::UINT32:
        case DataType::UINT64: return true;
        default: return false;
    }
}

}  // namespace

void checkRegressionPredictionsDataType(const std::string &context, const Tensor &predictions) {
    if (!isLossFloatDataType(predictions.getDataType()))
        throw nb::value_error((context + ": predictions must use " + regressionFloatTypes + " dtype.").c_str());
}

// Wider than the predictions' check: labels may also be integers or booleans, such as class-like 0
// and 1 targets, and need not share the predictions' type.
void checkRegressionLabelsDataType(const std::string &context, const Tensor &labels) {
    const DataType dataType = labels.getDataType();
    if (!isLossFloatDataType(dataType) && !isIntegerDataType(dataType) && dataType != DataType::BOOLEAN)
        throw nb::value_error((context + ": labels must use a Kavo integer dtype, bool, " + regressionFloatTypes + ".").c_str());
}

// Applies the shared weight check with the regression rules: weights distinct from both inputs, a
// floating type, and a shape of [1] or that of the predictions.
void checkRegressionExampleWeights(const std::string &context, const Tensor &exampleWeights, const Tensor &predictions,
                                   const Tensor &labels) {
    checkExampleWeights(context, exampleWeights, {predictions, labels}, "predictions and labels", KavoImplementation::isLossFloatDataType,
                        regressionFloatTypes, predictions, "predictions");
}

// Returns the type to use rather than just checking it, so callers should pass on the result and
// not the optional they were given.
DataType resolveRegressionLossDataType(const std::string &context, DataType predictionsDataType, std::optional<DataType> lossDataType) {
    const DataType defaultDataType = defaultRegressionLossDataType(predictionsDataType);
    const DataType resolved = lossDataType.value_or(defaultDataType);
    // Tests the default and an explicit choice alike. The range is narrower than for predictions:
    // bf16 is refused as a loss type.
    if (!isHalfOrSingle(resolved))
        throw nb::value_error((context + ": loss_data_type must be fp16 or fp32.").c_str());
    return resolved;
}

// Tests the predictions for emptiness first; the equality check that follows then rules out empty
// labels too.
void checkRegressionDimensions(const std::string &context, const Tensor &predictions, const Tensor &labels) {
    if (predictions.getDimensions().empty())
        throw nb::value_error(
            (context + ": predictions must have at least one per-example dimension but predictions is " + describeTensor(predictions))
                .c_str());
    if (labels.getDimensions() != predictions.getDimensions())
        throw nb::value_error((context + ": labels dimensions " + describeTensor(labels) + " must match predictions dimensions " +
                               describeTensor(predictions))
                                  .c_str());
}

// Checks equality alone, so two tensors that both have no per-example dimension pass here, whereas
// checkRegressionDimensions refuses them.
void checkPredictionsAndLabelsDimensionsMatch(const std::string &context, const Tensor &predictions, const Tensor &labels) {
    if (predictions.getDimensions() != labels.getDimensions())
        throw nb::value_error((context + ": predictions and labels dimensions must match. predictions tensor is " +
                               describeTensor(predictions) + "; labels tensor is " + describeTensor(labels) + ".")
                                  .c_str());
}

}  // namespace Kavo::PythonBindings
