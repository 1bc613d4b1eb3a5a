#pragma once

// Stamped reduction metrics. Over the values v of the batch's valid rows (mask m):
//   Mean  sum(v) / (valid rows * elements per example)      Sum  sum(v)
//   Min   min(v)                                            Max  max(v)
//   WeightedMean  sum(v * w) / sum(w), with the numerator and the denominator as ratio statistics
// Padded rows are replaced (not multiplied) by the neutral value, so that a non-finite value in
// the padding of a partial batch cannot reach the result.

#include "DeepLearning/Implementation/Layers/Metrics/CustomMetric.h"

namespace KavoImplementation {

namespace ReductionMetricDetail {

// A dynamic expression over the inputs "values" and "__kavo_batch_validity_mask" whose builder
// compiles the reduction `op` (REDUCE_MEAN, REDUCE_SUM, REDUCE_MIN or REDUCE_MAX) for the rank of
// the values it is stamped with; its output is "metric".
DynamicExpression makeUnaryReductionExpression(ExprOp op);

// Checks the values input of a stamped reduction metric (on a GPU, a supported type).
void validateValuesInput(const std::optional<Tensor> &featureInput);

class UnaryReductionMetric : public CustomMetric {
   public:
    std::string getLayerType() const override { return "CustomMetric"; }
    // A metric placed for inference only makes no output and checks nothing.
    std::optional<Tensor> createFeatureOutputTensor() override;

   protected:
    UnaryReductionMetric(DynamicExpression expression, std::string displayName, MetricAggregation aggregation);
    void compileImpl() override;
};

}  // namespace ReductionMetricDetail

#define KAVO_STAMPED_REDUCTION_METRIC(ClassName)                                                                 \
    class ClassName : public ReductionMetricDetail::UnaryReductionMetric {                                       \
       public:                                                                                                   \
        ClassName(DynamicExpression expression, std::string displayName, MetricAggregation aggregation)          \
            : UnaryReductionMetric(std::move(expression), std::move(displayName), aggregation) {}                \
        std::string getLayerType() const override { return #ClassName; }                                         \
    };

KAVO_STAMPED_REDUCTION_METRIC(Mean)
KAVO_STAMPED_REDUCTION_METRIC(Sum)
KAVO_STAMPED_REDUCTION_METRIC(Min)
KAVO_STAMPED_REDUCTION_METRIC(Max)

#undef KAVO_STAMPED_REDUCTION_METRIC

class WeightedMean : public CustomMetric {
   public:
    WeightedMean();
    std::string getLayerType() const override { return "WeightedMean"; }
    std::optional<Tensor> createFeatureOutputTensor() override;

   protected:
    void compileImpl() override;

   private:
    void validateInputs() const;
};

}  // namespace KavoImplementation
