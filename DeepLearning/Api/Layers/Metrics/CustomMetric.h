#pragma once

// A metric defined by a dynamic expression over the batch's predictions and labels (and, when it
// uses batch validity, the "__kavo_batch_validity_mask" prefix mask), with the aggregation that
// combines its batch values over an epoch. A RATIO expression also produces the fp32 scalars
// "__kavo_metric_aggregation_numerator" and "__kavo_metric_aggregation_denominator".
//
// The constructor checks the names against the expression as far as the expression declares
// them: declared inputs must be exactly the predictions and labels names (and the mask when the
// metric uses batch validity); declared outputs must include the metric name (and, for RATIO, the
// two ratio outputs). An expression made from a Python builder declares nothing; its build is
// checked when the metric is stamped.

#include <memory>
#include <optional>
#include <string>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Metrics/Metric.h"
#include "DeepLearning/Implementation/Expression/DynamicExpression.h"

namespace Kavo {

class CustomMetric : public Metric {
   public:
    class Builder;

    // Throws std::invalid_argument for names that the expression or each other contradict.
    CustomMetric(KavoImplementation::DynamicExpression expression,
                 Tensor predictions,
                 Tensor labels,
                 MetricAggregation aggregation,
                 std::string predictionsName,
                 std::string labelsName,
                 std::string metricName,
                 std::optional<Tensor> metricTensor,
                 std::string displayName,
                 bool usesBatchValidity);
    CustomMetric(const CustomMetric &) = default;
    CustomMetric &operator=(const CustomMetric &) = default;
    KAVO_LAYER_COPY_OPERATIONS(CustomMetric)

    std::string getLayerType() const override { return "CustomMetric"; }
    MetricAggregation getAggregation() const override { return aggregation; }
    bool requiresLabels() const override { return true; }
    // Saved with the expression's definition; a metric whose expression has none (a Python
    // builder) is saved without it, and loading it fails with a message saying so.
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    std::vector<KavoImplementation::CudaKernelSourceRecord> getCudaKernelSourceRecords() const override;
    std::vector<KavoImplementation::CudaKernelTrustedKeys> getCudaKernelOutOfBandKeys() const override;

    const KavoImplementation::DynamicExpression &getExpression() const { return expression; }
    const std::string &getPredictionsName() const { return predictionsName; }
    const std::string &getLabelsName() const { return labelsName; }
    const std::string &getMetricName() const { return metricName; }
    const std::string &getDisplayName() const { return displayName; }
    bool getUsesBatchValidity() const { return usesBatchValidity; }

   private:
    KavoImplementation::DynamicExpression expression;
    std::string predictionsName;
    std::string labelsName;
    std::string metricName;
    std::string displayName;
    MetricAggregation aggregation = MetricAggregation::MEAN_BY_EXAMPLE;
    bool usesBatchValidity = false;
};

class CustomMetric::Builder {
   public:
    virtual ~Builder() = default;
    virtual CustomMetric build();
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &expression(KavoImplementation::DynamicExpression expression) {
        KAVO_CHECK(this->_expr == nullptr);
        _expr = std::make_shared<KavoImplementation::DynamicExpression>(std::move(expression));
        return *this;
    }
    virtual Builder &predictions(Tensor predictions)
        KAVO_SET_ONCE(_predictions, predictions, KAVO_CHECK(predictions.isInitialized()))
    virtual Builder &labels(Tensor labels) KAVO_SET_ONCE(_labels, labels, KAVO_CHECK(labels.isInitialized()))
    virtual Builder &aggregation(MetricAggregation aggregation) KAVO_SET_ONCE(_aggregation, aggregation)
    virtual Builder &predictionsName(std::string name) KAVO_SET_ONCE(_predictionsName, std::move(name))
    virtual Builder &labelsName(std::string name) KAVO_SET_ONCE(_labelsName, std::move(name))
    virtual Builder &metricName(std::string name) KAVO_SET_ONCE(_metricName, std::move(name))
    virtual Builder &metricTensor(Tensor tensor)
        KAVO_SET_ONCE(_metricTensor, tensor, KAVO_CHECK(tensor.isInitialized()))
    virtual Builder &displayName(std::string name) KAVO_SET_ONCE(_displayName, std::move(name))
    virtual Builder &usesBatchValidity() {
        KAVO_CHECK(!_usesBatchValidity);
        _usesBatchValidity = true;
        return *this;
    }

   private:
    std::optional<Network *> _network;
    std::shared_ptr<KavoImplementation::DynamicExpression> _expr;
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
    std::optional<MetricAggregation> _aggregation;
    std::optional<Tensor> _metricTensor;
    std::optional<std::string> _predictionsName;
    std::optional<std::string> _labelsName;
    std::optional<std::string> _metricName;
    std::optional<std::string> _displayName;
    bool _usesBatchValidity = false;
};

}  // namespace Kavo
