/*
 * Implements the graph-side behaviour that concrete metrics inherit: tracking connected inputs,
 * numbering connections, estimating memory and describing the layer as JSON. During a traversal
 * informThatInputConnectionMade advances a counter, and getOutputsFromInput releases the metric
 * tensor only when that counter reaches the required count. The counter must be reset through
 * resetGraphTraversalState before another traversal starts. Subclasses steer all of this through
 * requiresLabels() and getAggregation().
 */
#include "DeepLearning/Api/Layers/Metrics/Metric.h"

#include <stdexcept>

#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {

using KavoImplementation::addChecked;
using KavoImplementation::multiplyChecked;

std::vector<Tensor> Metric::getOutputsFromInput(Tensor inputTensor) {
    const Tensor &labelsTensor = _labelsTensor;
    KAVO_CHECK_TEXT(inputTensor == getFeatureInput().value() || (requiresLabels() && inputTensor == labelsTensor),
                    "inputTensor == getFeatureInput().value() || (requiresLabels() && inputTensor == labelsTensor)");
    // With labels required, the call after the first connection returns an empty list and the call
    // after the second returns the metric tensor, so the connection must be reported before
    // outputs are requested.
    if (_numInputConnectionsMade == requiredInputConnectionCount())
        return {_metricTensor};
    return {};
}

void Metric::informThatInputConnectionMade(Tensor inputTensor) {
    ++_numInputConnectionsMade;
    // Counting comes before the check, so a third connection on a two-input metric fails here, as
    // does a second traversal without a reset.
    KAVO_CHECK_TEXT(_numInputConnectionsMade <= requiredInputConnectionCount(),
                    "numInputConnectionsMade <= requiredInputConnectionCount()");
}

int Metric::getConnectionType(Tensor tensor) const {
    // Inputs are tested before the output, and predictions before labels. Predictions and the
    // metric tensor both map to 0, so a caller must already know which side it is asking about.
    if (_featureInput.has_value() && tensor == _featureInput.value())
        return PREDICTIONS_CONNECTION;
    if (requiresLabels() && _labelsTensor.isInitialized() && tensor == _labelsTensor)
        return LABELS_CONNECTION;
    if (_metricTensor.isInitialized() && tensor == _metricTensor)
        return METRIC_CONNECTION;
    KAVO_UNREACHABLE();
}

bool Metric::outputTensorDimensionsIncludeBatch(Tensor outputTensor) const {
    KAVO_CHECK(outputTensor == getMetric());
    return true;
}

std::vector<Tensor> Metric::getAllInputTensors() const {
    std::vector<Tensor> inputs;
    // Positions in this list are the input connection indices, so the feature input has to come
    // first.
    if (_featureInput.has_value())
        inputs.push_back(_featureInput.value());
    if (requiresLabels() && _labelsTensor.isInitialized())
        inputs.push_back(_labelsTensor);
    return inputs;
}

uint64_t Metric::getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const {
    bool overflowed = false;
    // The validity mask takes four bytes per example: a batch of 32 adds 128 bytes to the metric
    // tensor's own size.
    uint64_t maskBytes = multiplyChecked(batchSize, uint64_t{4}, overflowed);
    uint64_t bytes = addChecked(maskBytes, _metricTensor.isInitialized() ? _metricTensor.getTotalSizeInBytes() : 0, overflowed);
    // Saturating keeps an overflowed total from wrapping round to a small, plausible requirement.
    return overflowed ? UINT64_MAX : bytes;
}

Tensor Metric::getLabels() const {
    KAVO_CHECK(requiresLabels());
    return _labelsTensor;
}

std::string Metric::aggregationName(MetricAggregation aggregation) {
    switch (aggregation) {
        case MetricAggregation::MEAN_BY_EXAMPLE: return "MEAN_BY_EXAMPLE";
        case MetricAggregation::SUM: return "SUM";
        case MetricAggregation::MIN: return "MIN";
        case MetricAggregation::MAX: return "MAX";
        case MetricAggregation::RATIO: return "RATIO";
    }
    throw std::invalid_argument("Unknown MetricAggregation value.");
}

MetricAggregation Metric::aggregationFromName(const std::string &name) {
    // Searching through aggregationName keeps both directions in step, but a new enumerator must
    // be added to this list as well as to the switch.
    for (MetricAggregation aggregation : {MetricAggregation::MEAN_BY_EXAMPLE, MetricAggregation::SUM, MetricAggregation::MIN,
                                          MetricAggregation::MAX, MetricAggregation::RATIO})
        if (aggregationName(aggregation) == name)
            return aggregation;
    throw std::invalid_argument("Unknown MetricAggregation value.");
}

nlohmann::json Metric::metricArchitectureJsonBase() const {
    nlohmann::json j = architectureJsonBase();
    j["factory"] = FACTORY;
    j["aggregation"] = aggregationName(getAggregation());
    j["metric"] = _metricTensor.architectureJson();
    return j;
}

nlohmann::json Metric::architectureJson() const {
    nlohmann::json j = metricArchitectureJsonBase();
    j["predictions"] = getPredictions().architectureJson();
    if (requiresLabels())
        j["labels"] = _labelsTensor.architectureJson();
    return j;
}

}  // namespace Kavo
