/*
 * Reports a regression loss as a metric, averaged over all elements of the valid rows. The
 * expression is built only when CustomMetric prepares it, because the axes to reduce and the
 * number of elements per row depend on the shape of the predictions. The constructor gives the
 * same names to the expression and to the base class, so the tensors bound by the base are found
 * by the builder. Shapes, types and placement are checked before either path that can trigger the
 * preparation.
 */
#include "DeepLearning/Implementation/Layers/Metrics/LossMetric.h"

#include "DeepLearning/Implementation/Layers/Loss/LossDataTypes.h"

namespace KavoImplementation {
namespace {

DynamicExpression makeLossMetricExpression(LossExpression::Formula formula,
                                           float epsilon,
                                           float maxMagnitude,
                                           const std::string &predictionsName,
                                           const std::string &labelsName,
                                           const std::string &metricName) {
    // Captures by value because the builder runs after this function has returned and its
    // reference parameters may be gone.
    auto builder = [=](const NamedTensors &inputs, const NamedTensors &outputs, Stream &stream) {
        const std::vector<uint64_t> &dimensions = inputs.at(predictionsName).getDimensions();
        std::vector<uint64_t> axes, squeeze;
        double elementsPerExample = 1.0;
        // Reduces every axis but keeps the last one as size 1, so the result is [1] for any rank.
        // A shape of [32, 5, 3] gives axes 0, 1, 2, squeezes 0 and 1, and counts 15 elements per
        // example; a shape of [32] squeezes nothing and counts 1.
        for (uint64_t axis = 0; axis < dimensions.size(); ++axis) {
            axes.push_back(axis);
            if (axis + 1 < dimensions.size())
                squeeze.push_back(axis);
            if (axis > 0)
                elementsPerExample *= static_cast<double>(dimensions[axis]);
        }
        const Expression p = Expression::input(predictionsName, DataType::FP32, DataType::FP32);
        const Expression y = Expression::input(labelsName, DataType::FP32, DataType::FP32);
        const Expression m = Expression::input(BATCH_VALIDITY_MASK_NAME, DataType::FP32, DataType::FP32);
        const Expression loss = LossExpression::elementLoss(formula, p, y, epsilon, maxMagnitude);
        // Padded rows are replaced, not multiplied: their loss may be anything, even NaN.
        const Expression total = Expression::where(m.greaterThan(0.0), loss, 0.0).reduce_sum(axes, squeeze, DataType::FP32);
        // The mask holds one entry per row, so this counts rows, not elements.
        const Expression count = m.reduce_sum(axes, squeeze, DataType::FP32);
        // Scaling by the row size turns the row count into an element count: 20 valid rows of 15
        // elements divide the total by 300.
        const Expression metric = total / (count * Expression::constantScalar(elementsPerExample));
        ExpressionDefinition definition = ExpressionDefinition::fromOutputs(Expression::outputs({{metricName, metric}}));
        DynamicExpressionBuild build;
        build.equation = std::make_shared<FusedEquation>(FusedEquation::compile(definition.getOutputs(), stream.getGpuNum()));
        // Inputs and preallocated outputs pass through unchanged, so the keys in these maps must
        // be the names used in the equation.
        build.stampInputs = inputs;
        build.preallocatedOutputs = outputs;
        return build;
    };
    return DynamicExpression({predictionsName, labelsName, BATCH_VALIDITY_MASK_NAME}, {metricName}, builder);
}

}  // namespace

// The names are copied, not moved, because the expression and the base both need them; only the
// display name has a single user.
LossMetric::LossMetric(LossExpression::Formula formula,
                       float epsilon,
                       float maxMagnitude,
                       std::string predictionsName,
                       std::string labelsName,
                       std::string metricName,
                       std::string displayName)
    : CustomMetric(makeLossMetricExpression(formula, epsilon, maxMagnitude, predictionsName, labelsName, metricName), predictionsName,
                   labelsName, metricName, std::move(displayName), MetricAggregation::MEAN_BY_EXAMPLE,
                   BATCH_VALIDITY_MASK_NAME) {}

void LossMetric::validateInputs() const {
    const std::optional<Tensor> &featureInput = _featureInput;
    const std::optional<Tensor> &labelsInput = _labelsInput;
    KAVO_CHECK(featureInput.has_value());
    KAVO_CHECK(labelsInput.has_value());
    KAVO_CHECK(featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    KAVO_CHECK(labelsInput.value().getPlacement() == featureInput.value().getPlacement());
    // The base class accepts differing shapes, but this loss subtracts the labels element by
    // element and counts elements from the predictions alone.
    KAVO_CHECK(labelsInput.value().getDimensions() == featureInput.value().getDimensions());
    KAVO_CHECK(isLossFloatDataType(featureInput.value().getDataType()));
    KAVO_CHECK(isLossFloatDataType(labelsInput.value().getDataType()));
}

std::optional<Tensor> LossMetric::createFeatureOutputTensor() {
    validateInputs();
    return CustomMetric::createFeatureOutputTensor();
}

void LossMetric::compileImpl() {
    // Checked again because compilation can be the first step to prepare the expression.
    validateInputs();
    CustomMetric::compileImpl();
}

}  // namespace KavoImplementation
