#pragma once

// An expression-backed metric: a dynamic expression maps the batch's predictions and labels (and,
// when asked for, the batch-validity mask) to the batch value, and the metric runs it on its
// stream each batch. BinaryAccuracy, the reduction metrics, CategoricalAccuracy and LossMetric
// are stamped as such metrics, and so is Python's CustomMetric.
//
// The expression is prepared once the inputs are connected (at the latest when the metric is
// compiled), with the inputs bound by name:
//   predictionsName     the predictions (values), [batch, ...]
//   labelsName          the labels, [batch, ...]; absent when labelsName is empty
//   batchValidityName   the fp32 prefix mask [batch, 1, ..., 1] (the rank of the predictions):
//                       1 for the valid rows of the batch, 0 for the padding of a partial batch
// Its output named metricName is the batch value (one fp32 element); a RATIO metric's expression
// also writes the one-element fp32 outputs "__kavo_metric_aggregation_numerator" and
// "__kavo_metric_aggregation_denominator". Other outputs are computed and ignored.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Expression/DynamicExpression.h"
#include "DeepLearning/Implementation/Layers/Metric.h"

namespace KavoImplementation {

class CustomMetricPlans;

class CustomMetric : public Metric {
   public:
    CustomMetric(DynamicExpression expression,
                 std::string predictionsName,
                 std::string labelsName,
                 std::string metricName,
                 std::string displayName,
                 MetricAggregation aggregation,
                 std::optional<std::string> batchValidityInputName);
    ~CustomMetric() override;

    std::string getLayerType() const override { return "CustomMetric"; }
    bool requiresLabelsInput() const override { return !_labelsName.empty(); }
    bool consumesBatchValidity() const { return _batchValidityInputName.has_value(); }
    MetricAggregation getAggregation() const override { return _aggregation; }
    const std::string &getDisplayName() const { return _displayName; }
    const DynamicExpression &getExpression() const { return _expression; }

    void cleanup() override;
    std::optional<Tensor> createFeatureOutputTensor() override;
    // "<display name>: <value>", the value formatted as "%f".
    std::string toDisplayString(Tensor metricTensor) override;
    void computeMetric(Tensor labels, Tensor predictions, Tensor output, Stream stream, uint32_t validExampleCount) override;

    void preallocateMetricStatisticSlots(uint32_t numSlots) override;
    void setActiveMetricStatisticSlot(uint32_t slot) override;
    std::optional<MetricBatchStatisticTensors> getMetricBatchStatisticTensorsForSlot(uint32_t slot) const override;
    void extendMetricStatisticWritableEventForSlot(uint32_t slot, Event event) override;

   protected:
    void compileImpl() override;
    // The expression decides which shapes it accepts: the predictions and labels need not match.
    bool requiresMatchingInputDimensions() const override { return false; }

   private:
    // Prepares and stamps the expression once every input is connected; returns the metric output.
    Tensor ensurePrepared();
    std::string describe() const;

    DynamicExpression _expression;
    std::string _predictionsName;
    std::string _labelsName;
    std::string _metricName;
    std::string _displayName;
    MetricAggregation _aggregation;
    std::optional<std::string> _batchValidityInputName;
    std::unique_ptr<CustomMetricPlans> _plans;
};

}  // namespace KavoImplementation
