/*
 * Measures how often the highest-scoring class of a row is the labelled one, for labels given
 * either as class indices or as one-hot rows. The label form is fixed at construction, where it
 * selects the expression, and it is stored so that the input checks demand the matching shape and
 * type. Both overrides check the inputs first and then let CustomMetric prepare and run the
 * expression.
 */
#include "DeepLearning/Implementation/Layers/Metrics/CategoricalAccuracy.h"

#include "DeepLearning/Implementation/Layers/Loss/LossDataTypes.h"

namespace KavoImplementation {
namespace {

DynamicExpression makeCategoricalAccuracyExpression(bool oneHotLabels) {
    const Expression p = Expression::input("predictions", DataType::FP32, DataType::FP32);
    // Class indices are compared as integers (exactly); one-hot labels are read as fp32.
    const Expression y = oneHotLabels ? Expression::input("labels", DataType::FP32, DataType::FP32) : Expression::input("labels");
    const Expression m = Expression::input(BATCH_VALIDITY_MASK_NAME, DataType::FP32, DataType::FP32);
    // The class axis is reduced but not squeezed, so the result is [batch, 1] and lines up with
    // index labels and the mask. A row of 0.1, 0.7, 0.2 gives class 1.
    const Expression predictedClass = p.argmax({1}, {}, DataType::FP32);
    const Expression labelClass = oneHotLabels ? y.argmax({1}, {}, DataType::FP32) : y;
    const Expression correct = Expression::where(predictedClass.equal(labelClass), 1.0, 0.0);
    const Expression numerator = (correct * m).reduce_sum({0, 1}, {0}, DataType::FP32);
    const Expression denominator = m.reduce_sum({0, 1}, {0}, DataType::FP32);
    Outputs outputs = Expression::outputs({{"metric", numerator / denominator}});
    return DynamicExpression::fromExpressionDefinition(ExpressionDefinition::fromOutputs(outputs));
}

// One-hot entries are read as fp32 and only ranked, so signed and float types will do here, while
// index labels must be unsigned.
bool isOneHotLabelDataType(DataType dataType) {
    return isLossFloatDataType(dataType) || dataType == DataType::UINT8 || dataType == DataType::UINT16 ||
           dataType == DataType::UINT32 || dataType == DataType::INT8 || dataType == DataType::INT16 || dataType == DataType::INT32;
}

}  // namespace

// The input and output names passed to the base must equal those used inside the expression,
// because tensors are bound by name.
CategoricalAccuracy::CategoricalAccuracy(bool oneHotLabels, uint32_t numClasses)
    : CustomMetric(makeCategoricalAccuracyExpression(oneHotLabels), "predictions", "labels", "metric", "Accuracy",
                   MetricAggregation::MEAN_BY_EXAMPLE, BATCH_VALIDITY_MASK_NAME),
      _oneHotLabels(oneHotLabels),
      _numClasses(numClasses) {}

void CategoricalAccuracy::validateInputs() const {
    const std::optional<Tensor> &featureInput = _featureInput;
    const std::optional<Tensor> &labelsInput = _labelsInput;
    KAVO_CHECK(featureInput.has_value());
    KAVO_CHECK(labelsInput.has_value());
    KAVO_CHECK(featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    KAVO_CHECK(labelsInput.value().getPlacement() == featureInput.value().getPlacement());
    const std::vector<uint64_t> predictionDimensions = featureInput.value().getDimensions();
    const std::vector<uint64_t> labelDimensions = labelsInput.value().getDimensions();
    const uint64_t numClasses = _numClasses;
    // The expression itself never sees the class count; this check is what ties the width of the
    // predictions to it.
    KAVO_CHECK(predictionDimensions.size() == 2 && predictionDimensions[1] == numClasses);
    KAVO_CHECK(isLossFloatDataType(featureInput.value().getDataType()));
    const DataType labelsDataType = labelsInput.value().getDataType();
    // With a batch of 32 and 10 classes, one-hot labels must be [32, 10] and index labels [32, 1].
    if (_oneHotLabels) {
        KAVO_CHECK(labelDimensions == predictionDimensions);
        KAVO_CHECK(isOneHotLabelDataType(labelsDataType));
    } else {
        KAVO_CHECK(labelDimensions.size() == 2 && labelDimensions[0] == predictionDimensions[0] && labelDimensions[1] == 1);
        KAVO_CHECK(labelsDataType == DataType::UINT8 || labelsDataType == DataType::UINT16 || labelsDataType == DataType::UINT32);
    }
}

std::optional<Tensor> CategoricalAccuracy::createFeatureOutputTensor() {
    validateInputs();
    return CustomMetric::createFeatureOutputTensor();
}

void CategoricalAccuracy::compileImpl() {
    validateInputs();
    CustomMetric::compileImpl();
}

}  // namespace KavoImplementation
