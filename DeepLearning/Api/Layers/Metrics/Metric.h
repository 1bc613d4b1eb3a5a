#pragma once

// Metrics: layers that summarise predictions (and labels, or weights) into one fp32 value per
// batch, never back-propagate, and declare how their batch results combine over an epoch.
//
// Graph side (this header): a metric consumes its first input as the layer's feature input (the
// predictions, or the values) and an optional second input (the labels; WeightedMean keeps its
// weights there), and produces one output tensor, the metric tensor: fp32, dimensions [1], with
// no batch dimension. Its outputs leave the network (no consumer is required), but a
// NetworkOutput may read the metric tensor to deliver the batch value.
//
// Connections: input connection i of the physical metric is the index of the tensor in
// getAllInputTensors(): PREDICTIONS_CONNECTION (0) for the feature input, LABELS_CONNECTION (1)
// for the labels; the metric tensor is output connection METRIC_CONNECTION (0).
//
// Statistics (physical side, DeepLearning/Implementation/Layers/Metric.h): each batch the stamped
// metric computes its value over the valid rows of the batch and, when statistic slots are
// preallocated, copies the batch's statistics into the active slot, where a trainer reads them and
// combines them by getAggregation() with KavoImplementation::MetricAccumulator.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/Metrics/MetricAggregation.h"

namespace Kavo {

using KavoImplementation::BATCH_VALIDITY_MASK_NAME;
using KavoImplementation::METRIC_AGGREGATION_DENOMINATOR_NAME;
using KavoImplementation::METRIC_AGGREGATION_NUMERATOR_NAME;
using KavoImplementation::MetricAggregation;

class Metric : public Layer {
   public:
    static constexpr int PREDICTIONS_CONNECTION = 0;
    static constexpr int LABELS_CONNECTION = 1;
    static constexpr int METRIC_CONNECTION = 0;
    // The "factory" of every metric's architecture description.
    static constexpr const char *FACTORY = "metric";

    Metric() = default;
    Metric(const Metric &) = default;
    Metric &operator=(const Metric &) = default;
    ~Metric() override = default;

    std::optional<Tensor> getFeatureOutput() const override { return getMetric(); }
    // The metric tensor once every input has been connected during the current traversal.
    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override;
    bool requiresAllInputsBeforeOutput() const override { return true; }
    void informThatInputConnectionMade(Tensor inputTensor) override;
    void resetGraphTraversalState() override { _numInputConnectionsMade = 0; }
    int getConnectionType(Tensor tensor) const override;
    bool outputTensorDimensionsIncludeBatch(Tensor outputTensor) const override;
    bool outputsLeaveNetwork() const override { return true; }
    std::vector<Tensor> getAllInputTensors() const override;
    std::vector<Tensor> getAllOutputTensors() const override { return {getFeatureOutput().value()}; }
    // One value per batch (not per example), plus the batch-validity mask of the stamp.
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override;
    // Version, type, factory, aggregation and the tensors.
    nlohmann::json architectureJson() const override;

    virtual MetricAggregation getAggregation() const = 0;
    virtual bool requiresLabels() const { return true; }
    virtual Tensor getPredictions() const { return getFeatureInput().value(); }
    virtual Tensor getLabels() const;
    virtual Tensor getMetric() const { return _metricTensor; }

    uint32_t requiredInputConnectionCount() const { return requiresLabels() ? 2 : 1; }

    // "MEAN_BY_EXAMPLE" ... "RATIO"; std::invalid_argument "Unknown MetricAggregation value." otherwise.
    static std::string aggregationName(MetricAggregation aggregation);
    static MetricAggregation aggregationFromName(const std::string &name);

   protected:
    // The base description every metric's architectureJson() starts from.
    nlohmann::json metricArchitectureJsonBase() const;

    Tensor _labelsTensor;
    Tensor _metricTensor;
    uint32_t _numInputConnectionsMade = 0;
};

}  // namespace Kavo
