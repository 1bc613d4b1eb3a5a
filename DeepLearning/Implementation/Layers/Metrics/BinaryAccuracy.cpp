/*
 * Builds the accuracy of a two-class classifier as an expression and guards the tensors it is
 * applied to. The expression turns each prediction into 0 or 1, compares it with the label, and
 * averages the matches over the rows that the validity mask keeps. Both overrides run the same
 * checks before handing over to CustomMetric, which binds the inputs, stamps the plan and runs it
 * for each batch.
 */
#include "DeepLearning/Implementation/Layers/Metrics/BinaryAccuracy.h"

#include "DeepLearning/Implementation/Layers/Metrics/MetricAggregation.h"

namespace KavoImplementation {

void validateBinaryAccuracyInputs(const std::optional<Tensor> &featureInput, const std::optional<Tensor> &labelsInput) {
    KAVO_CHECK(featureInput.has_value());
    KAVO_CHECK(labelsInput.has_value());
    KAVO_CHECK(labelsInput.value().isInitialized());
    KAVO_CHECK(labelsInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    KAVO_CHECK(featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    KAVO_CHECK(labelsInput.value().getPlacement().getDeviceNum() == featureInput.value().getPlacement().getDeviceNum());
    // Equal shapes of [batch, 1] let prediction, label and mask line up row by row in the
    // expression without broadcasting.
    const std::vector<uint64_t> labelDimensions = labelsInput.value().getDescriptor().getDimensions();
    const std::vector<uint64_t> featureInputDimensions = featureInput.value().getDescriptor().getDimensions();
    KAVO_CHECK(labelDimensions.size() == 2);
    KAVO_CHECK(labelDimensions[1] == 1);
    KAVO_CHECK(featureInputDimensions == labelDimensions);
    const DataType predictionsDataType = featureInput.value().getDescriptor().getDataType();
    const DataType labelsDataType = labelsInput.value().getDescriptor().getDataType();
    KAVO_CHECK(predictionsDataType == DataType::FP16 || predictionsDataType == DataType::FP32);
    KAVO_CHECK(labelsDataType == DataType::UINT8 || labelsDataType == DataType::UINT16 || labelsDataType == DataType::UINT32 ||
               labelsDataType == DataType::INT8 || labelsDataType == DataType::INT16 || labelsDataType == DataType::INT32 ||
               labelsDataType == DataType::FP16 || labelsDataType == DataType::FP32);
}

DynamicExpression BinaryAccuracy::makeExpression() {
    const Expression p = Expression::input("predictions", DataType::FP32, DataType::FP32);
    const Expression y = Expression::input("labels", DataType::FP32, DataType::FP32);
    const Expression m = Expression::input(BATCH_VALIDITY_MASK_NAME, DataType::FP32, DataType::FP32);
    // The threshold is inclusive: a prediction of exactly 0.5 counts as class 1. A label other
    // than 0 or 1 can never equal the result.
    const Expression predicted = Expression::where(p.greaterEqual(0.5), 1.0, 0.0);
    const Expression correct = Expression::where(predicted.equal(y), 1.0, 0.0);
    // Summing over both axes and squeezing axis 0 leaves the shape [1]. With predictions 0.5, 0.2,
    // 0.9, 0.7, labels 1, 0, 0, 1 and mask 1, 1, 1, 0, the matches are 1, 1, 0, 1, so the value is
    // 2 / 3.
    const Expression numerator = (correct * m).reduce_sum({0, 1}, {0}, DataType::FP32);
    const Expression denominator = m.reduce_sum({0, 1}, {0}, DataType::FP32);
    Outputs outputs = Expression::outputs({{"metric", numerator / denominator}});
    return DynamicExpression::fromExpressionDefinition(ExpressionDefinition::fromOutputs(outputs));
}

std::optional<Tensor> BinaryAccuracy::createFeatureOutputTensor() {
    validateBinaryAccuracyInputs(_featureInput, _labelsInput);
    return CustomMetric::createFeatureOutputTensor();
}

void BinaryAccuracy::compileImpl() {
    // The base class may stamp the plan for the first time here, so the checks can't rely on
    // createFeatureOutputTensor having run.
    validateBinaryAccuracyInputs(_featureInput, _labelsInput);
    CustomMetric::compileImpl();
}

}  // namespace KavoImplementation
