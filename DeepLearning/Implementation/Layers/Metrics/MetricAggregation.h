#pragma once

#include <cstdint>

namespace KavoImplementation {

// How a metric's per-batch statistics combine into an epoch result.
enum class MetricAggregation : int32_t { MEAN_BY_EXAMPLE = 0, SUM = 1, MIN = 2, MAX = 3, RATIO = 4 };

// Reserved field names of batches and ratio-aggregated metrics.
inline constexpr const char *BATCH_VALIDITY_MASK_NAME = "__kavo_batch_validity_mask";
inline constexpr const char *METRIC_AGGREGATION_NUMERATOR_NAME = "__kavo_metric_aggregation_numerator";
inline constexpr const char *METRIC_AGGREGATION_DENOMINATOR_NAME = "__kavo_metric_aggregation_denominator";

}  // namespace KavoImplementation
