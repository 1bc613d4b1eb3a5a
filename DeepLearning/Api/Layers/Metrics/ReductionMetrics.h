/*
 * Declares the reduction metrics and the builders that create them. The four single-input metrics
 * are generated by one macro over a common base class and a common builder template, so each
 * supplies only a name, an aggregation and a reduction op. WeightedMean is written out separately
 * because it takes a second input, which it keeps in the base class's labels slot. Builder setters
 * check each tensor alone, and build() checks that the required ones are present before the metric
 * joins the network.
 */
#pragma once

// Metrics that summarise one tensor per batch over every element of its valid rows: Mean, Sum,
// Min and Max (values only), and WeightedMean (values and weights of equal shape). Values and
// weights are fp8_e4m3, fp8_e5m2, fp16, bf16 or fp32; the arithmetic and the result are fp32.

#include <optional>
#include <string>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Metrics/Metric.h"
#include "DeepLearning/Implementation/Expression/ExprOp.h"
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDataTypes.h"

namespace KavoImplementation {
class CustomMetric;
}

namespace Kavo {

// Mean, Sum, Min and Max differ only in their reduction, type name and aggregation.
class UnaryReductionMetric : public Metric {
   public:
    // Returning false lowers the required connection count to one and keeps the labels slot out of
    // connection lookup and input listing.
    bool requiresLabels() const override { return false; }
    nlohmann::json architectureJson() const override;
    virtual Tensor getValues() const { return getFeatureInput().value(); }

   protected:
    // Expects a non-null network and an initialized tensor with at least one dimension; it also
    // adds the metric to the network, so it should run once per metric.
    void initializeUnaryReductionMetric(Network *network, Tensor values);
    // The stamped metric: the reduction of `op` over the values, masked by batch validity.
    std::shared_ptr<KavoImplementation::Layer> stampUnaryReductionMetric(KavoImplementation::ExprOp op) const;
};

// Builder shared by the single-input metrics. MetricClass must provide TYPE_NAME, a default
// constructor and an initialize(network, values) that this template can reach, which the macro
// arranges through a friend declaration.
template <typename MetricClass>
class UnaryReductionMetricBuilder {
   public:
    // The network and values may be set in either order, but both must be present here. The metric
    // is returned by value after it has been added to the network.
    virtual MetricClass build() {
        KAVO_CHECK(_network.has_value());
        KAVO_CHECK(_values.has_value());
        MetricClass metric;
        metric.initialize(_network.value(), _values.value());
        return metric;
    }
    virtual UnaryReductionMetricBuilder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual UnaryReductionMetricBuilder &values(Tensor values) {
        // A second call fails instead of silently replacing the first tensor.
        KAVO_CHECK(!this->_values.has_value());
        KAVO_CHECK(values.isInitialized());
        KAVO_CHECK(!values.getDimensions().empty());
        // The type is checked here so that a bad tensor is reported at the setter;
        // initializeUnaryReductionMetric checks it again.
        validateReductionMetricDataType(MetricClass::TYPE_NAME, "values", values.getDataType());
        _values = values;
        return *this;
    }

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _values;
};

// Generates one complete metric class. The class name is also turned into the TYPE_NAME string,
// which serves as the layer type, the name passed to data type validation and the source of the
// loader key, so a rename reaches saved descriptions too. Initialize stays private so that
// construction goes through the builder.
#define KAVO_UNARY_REDUCTION_METRIC(ClassName, Aggregation, Operation)                                               \
    class ClassName : public UnaryReductionMetric {                                                                  \
       public:                                                                                                       \
        using Builder = UnaryReductionMetricBuilder<ClassName>;                                                      \
        static constexpr const char *TYPE_NAME = #ClassName;                                                         \
                                                                                                                     \
        ClassName() = default;                                                                                       \
        ~ClassName() override = default;                                                                             \
        KAVO_LAYER_COPY_OPERATIONS(ClassName)                                                                        \
                                                                                                                     \
        std::string getLayerType() const override { return TYPE_NAME; }                                              \
        MetricAggregation getAggregation() const override { return MetricAggregation::Aggregation; }                 \
        std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override {                     \
            return stampUnaryReductionMetric(KavoImplementation::ExprOp::Operation);                                 \
        }                                                                                                            \
                                                                                                                     \
       private:                                                                                                      \
        friend class UnaryReductionMetricBuilder<ClassName>;                                                         \
        void initialize(Network *network, Tensor values) { initializeUnaryReductionMetric(network, values); }        \
    };

// The aggregation must suit the reduction. Batch means are weighted by example count: a mean of 2
// over three examples and a mean of 6 over one combine to (2*3 + 6*1) / 4 = 3, not 4. Sums add up,
// and minima and maxima combine by taking the extreme again.
KAVO_UNARY_REDUCTION_METRIC(Mean, MEAN_BY_EXAMPLE, REDUCE_MEAN)
KAVO_UNARY_REDUCTION_METRIC(Sum, SUM, REDUCE_SUM)
KAVO_UNARY_REDUCTION_METRIC(Min, MIN, REDUCE_MIN)
KAVO_UNARY_REDUCTION_METRIC(Max, MAX, REDUCE_MAX)

#undef KAVO_UNARY_REDUCTION_METRIC

// sum(values * weights) / sum(weights) over the valid rows of the batch.
class WeightedMean : public Metric {
   public:
    class Builder;
    static constexpr const char *TYPE_NAME = "WeightedMean";

    WeightedMean() = default;
    KAVO_LAYER_COPY_OPERATIONS(WeightedMean)

    std::string getLayerType() const override { return TYPE_NAME; }
    // Each batch contributes its numerator and denominator, so the epoch value is the weighted
    // mean over every valid example of the epoch.
    MetricAggregation getAggregation() const override { return MetricAggregation::RATIO; }
    // Here the "labels" are the weights: returning true makes them a required second input at
    // LABELS_CONNECTION.
    bool requiresLabels() const override { return true; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;

    Tensor getValues() const { return getFeatureInput().value(); }
    // Values 2 and 4 with weights 1 and 3 give (2*1 + 4*3) / (1 + 3) = 3.5.
    Tensor getWeights() const { return _labelsTensor; }
};

// Setters may be called in any order, since the checks that compare values with weights wait until
// build().
class WeightedMean::Builder {
   public:
    virtual WeightedMean build();
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &values(Tensor values) {
        KAVO_CHECK(!this->_values.has_value());
        KAVO_CHECK(values.isInitialized());
        KAVO_CHECK(!values.getDimensions().empty());
        validateReductionMetricDataType(TYPE_NAME, "values", values.getDataType());
        _values = values;
        return *this;
    }
    virtual Builder &weights(Tensor weights) {
        KAVO_CHECK(!this->_weights.has_value());
        KAVO_CHECK(weights.isInitialized());
        // Rejects a tensor without dimensions; whether the shape equals that of the values is not
        // yet known here.
        KAVO_CHECK(!weights.getDimensions().empty());
        validateReductionMetricDataType(TYPE_NAME, "weights", weights.getDataType());
        _weights = weights;
        return *this;
    }

   private:
    // Held as a pointer, so the network must still exist when build() runs.
    std::optional<Network *> _network;
    std::optional<Tensor> _values;
    std::optional<Tensor> _weights;
};

}  // namespace Kavo
