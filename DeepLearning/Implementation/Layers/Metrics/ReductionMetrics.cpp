/*
 * Builds the reductions as dynamic expressions and wraps them in metric layers. Each builder runs
 * when an expression is stamped: it reads the rank of the values, replaces padded rows by a
 * neutral value, reduces over all axes and compiles the result for the stream's GPU. The layers
 * check their inputs and then leave tensor creation and compiling to CustomMetric. The input and
 * output names tie the two halves together, so a name used in a builder must match the one given
 * to the DynamicExpression and to the layer's constructor.
 */
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetrics.h"

#include <limits>
#include <stdexcept>

#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDataTypes.h"

namespace KavoImplementation {
namespace {

const char *const VALUES = "values";
const char *const WEIGHTS = "weights";

struct ReductionAxes {
    std::vector<uint64_t> axes;
    std::vector<uint64_t> squeeze;
};

// Every axis, squeezing all but the last, so that the result is one element of shape [1].
ReductionAxes allAxes(size_t rank) {
    ReductionAxes result;
    for (uint64_t axis = 0; axis < rank; ++axis) {
        result.axes.push_back(axis);
        // For rank 3 this gives axes {0, 1, 2} and squeeze {0, 1}, so [8, 4, 2] reduces to [1].
        // Rank 1 squeezes nothing.
        if (axis + 1 < rank)
            result.squeeze.push_back(axis);
    }
    return result;
}

const Tensor &findInput(const NamedTensors &inputs, const char *name, const char *message) {
    auto it = inputs.find(name);
    if (it == inputs.end())
        throw std::invalid_argument(message);
    return it->second;
}

// Turns symbolic outputs into a build the caller can stamp: the equation is compiled for the GPU
// of the given stream, the inputs are passed on unchanged, and the requested outputs become the
// preallocated ones.
DynamicExpressionBuild compiledBuild(const Outputs &outputs, const NamedTensors &inputs, const NamedTensors &requested,
                                     const Stream &stream) {
    ExpressionDefinition definition = ExpressionDefinition::fromOutputs(outputs);
    DynamicExpressionBuild build;
    build.equation = std::make_shared<FusedEquation>(FusedEquation::compile(definition.getOutputs(), stream.getGpuNum()));
    build.stampInputs = inputs;
    build.preallocatedOutputs = requested;
    return build;
}

// Selection is needed because an infinity times a mask of 0 is NaN, which would then spread
// through a sum.
Expression validValues(const Expression &values, const Expression &mask, double padding) {
    return Expression::where(mask.greaterThan(0.0), values, padding);
}

}  // namespace

namespace ReductionMetricDetail {

DynamicExpression makeUnaryReductionExpression(ExprOp op) {
    // The op is captured by value, since the builder runs after this function has returned. The
    // rank is known only then, so one expression serves values of different ranks.
    auto builder = [op](const NamedTensors &inputs, const NamedTensors &outputs, Stream &stream) {
        const Tensor &values = findInput(inputs, VALUES, "Reduction metric expression requires a values input.");
        const std::vector<uint64_t> valueDims = values.getDimensions();
        // Without dimensions there would be no axis to reduce.
        KAVO_CHECK(!valueDims.empty());
        validateReductionMetricDataType("reduction metric", VALUES, values.getDataType());

        const ReductionAxes reduce = allAxes(valueDims.size());
        const Expression v = Expression::input(VALUES, DataType::FP32, DataType::FP32);
        const Expression m = Expression::input(BATCH_VALIDITY_MASK_NAME, DataType::FP32, DataType::FP32);
        // The largest finite float cannot win a minimum against a smaller value, nor its negative
        // a maximum against a larger one. For a maximum over -3 and -5 plus a padded row, the
        // result stays -3. If no row is valid, the padding value itself is the result.
        const double largest = std::numeric_limits<float>::max();
        Expression result;
        switch (op) {
            case ExprOp::REDUCE_SUM:
                result = validValues(v, m, 0.0).reduce_sum(reduce.axes, reduce.squeeze, DataType::FP32);
                break;
            case ExprOp::REDUCE_MIN:
                result = validValues(v, m, largest).reduce_min(reduce.axes, reduce.squeeze, DataType::FP32);
                break;
            case ExprOp::REDUCE_MAX:
                result = validValues(v, m, -largest).reduce_max(reduce.axes, reduce.squeeze, DataType::FP32);
                break;
            // Values of shape [4, 3] with mask 1, 1, 0, 0 give a count of 2 and 3 elements per
            // example, so the sum is divided by 6. The mask is reduced over the same axes as the
            // values, and its sum counts rows only if it holds one element per row.
            case ExprOp::REDUCE_MEAN: {
                double elementsPerExample = 1.0;
                // Starts at 1 because axis 0 is the batch, which the mask sum accounts for.
                for (size_t i = 1; i < valueDims.size(); ++i)
                    elementsPerExample *= static_cast<double>(valueDims[i]);
                const Expression total = validValues(v, m, 0.0).reduce_sum(reduce.axes, reduce.squeeze, DataType::FP32);
                const Expression count = m.reduce_sum(reduce.axes, reduce.squeeze, DataType::FP32);
                result = total / (count * Expression::constantScalar(elementsPerExample));
                break;
            }
            default:
                throw std::invalid_argument("Unsupported reduction metric op.");
        }
        return compiledBuild(Expression::outputs({{"metric", result}}), inputs, outputs, stream);
    };
    return DynamicExpression({VALUES, BATCH_VALIDITY_MASK_NAME}, {"metric"}, builder);
}

// The presence check comes first because the later ones read the tensor through value().
void validateValuesInput(const std::optional<Tensor> &featureInput) {
    KAVO_CHECK(featureInput.has_value());
    KAVO_CHECK(featureInput.value().isInitialized());
    KAVO_CHECK(featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    KAVO_CHECK(!featureInput.value().getDescriptor().getDimensions().empty());
    validateReductionMetricDataType("reduction metric", VALUES, featureInput.value().getDataType());
}

UnaryReductionMetric::UnaryReductionMetric(DynamicExpression expression, std::string displayName, MetricAggregation aggregation)
    : CustomMetric(std::move(expression), VALUES, "", "metric", std::move(displayName), aggregation, BATCH_VALIDITY_MASK_NAME) {}

std::optional<Tensor> UnaryReductionMetric::createFeatureOutputTensor() {
    if (isInferenceOnly())
        return std::nullopt;
    // Rejects an unsuitable input before the base class creates the output for it.
    validateValuesInput(_featureInput);
    return CustomMetric::createFeatureOutputTensor();
}

void UnaryReductionMetric::compileImpl() {
    // An inference-only metric skips the input check but still goes through the base compile step.
    if (!isInferenceOnly())
        validateValuesInput(_featureInput);
    CustomMetric::compileImpl();
}

}  // namespace ReductionMetricDetail

namespace {

// Outputs the quotient for the batch together with both of its parts, so that batches can be
// combined by weight. Parts 6 / 2 and 4 / 8 combine to 10 / 10 = 1, while averaging the batch
// results 3 and 0.5 would give 1.75.
DynamicExpression makeWeightedMeanExpression() {
    auto builder = [](const NamedTensors &inputs, const NamedTensors &outputs, Stream &stream) {
        const Tensor &values = findInput(inputs, VALUES, "Weighted mean metric expression requires a values input.");
        const ReductionAxes reduce = allAxes(values.getDimensions().size());
        const Expression v = Expression::input(VALUES, DataType::FP32, DataType::FP32);
        const Expression w = Expression::input(WEIGHTS, DataType::FP32, DataType::FP32);
        const Expression m = Expression::input(BATCH_VALIDITY_MASK_NAME, DataType::FP32, DataType::FP32);
        // The mask is applied to the finished product, so a non-finite value or weight in a padded
        // row is dropped either way. Values 2, 4, 100 with weights 1, 3, 5 and mask 1, 1, 0 give
        // 14 here, 4 below and a metric of 3.5.
        const Expression numerator = validValues(v * w, m, 0.0).reduce_sum(reduce.axes, reduce.squeeze, DataType::FP32);
        const Expression denominator = validValues(w, m, 0.0).reduce_sum(reduce.axes, reduce.squeeze, DataType::FP32);
        return compiledBuild(Expression::outputs({{"metric", numerator / denominator},
                                                  {METRIC_AGGREGATION_NUMERATOR_NAME, numerator},
                                                  {METRIC_AGGREGATION_DENOMINATOR_NAME, denominator}}),
                             inputs, outputs, stream);
    };
    return DynamicExpression({VALUES, WEIGHTS, BATCH_VALIDITY_MASK_NAME},
                             {"metric", METRIC_AGGREGATION_NUMERATOR_NAME, METRIC_AGGREGATION_DENOMINATOR_NAME}, builder);
}

}  // namespace

// The weights travel in the base class's labels slot, which is why validateInputs reads them from
// _labelsInput. RATIO belongs with the numerator and denominator outputs of the expression.
WeightedMean::WeightedMean()
    : CustomMetric(makeWeightedMeanExpression(), VALUES, WEIGHTS, "metric", "WeightedMean", MetricAggregation::RATIO,
                   BATCH_VALIDITY_MASK_NAME) {}

void WeightedMean::validateInputs() const {
    // Has to run first, since the comparisons below read _featureInput without checking that it is
    // present.
    ReductionMetricDetail::validateValuesInput(_featureInput);
    const std::optional<Tensor> &weightsInput = _labelsInput;
    KAVO_CHECK(weightsInput.has_value());
    KAVO_CHECK(weightsInput.value().getPlacement() == _featureInput.value().getPlacement());
    // Weights are per element, so their shape has to equal that of the values; a single weight per
    // row is not accepted for values with more elements.
    KAVO_CHECK(weightsInput.value().getDimensions() == _featureInput.value().getDimensions());
    validateReductionMetricDataType("reduction metric", WEIGHTS, weightsInput.value().getDataType());
}

std::optional<Tensor> WeightedMean::createFeatureOutputTensor() {
    validateInputs();
    return CustomMetric::createFeatureOutputTensor();
}

void WeightedMean::compileImpl() {
    validateInputs();
    CustomMetric::compileImpl();
}

}  // namespace KavoImplementation
