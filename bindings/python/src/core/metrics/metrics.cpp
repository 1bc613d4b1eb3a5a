// kavo.metrics: the Metric base, then every metric class in registration order.

#include "core/metrics/MetricBinders.h"
#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "core/support/StrictEnums.h"
#include "DeepLearning/Api/Layers/Metrics/Metric.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// Registers the shared Metric base and then each family of metrics on the same module. Metric has
// no constructor here, so Python code obtains instances through the derived classes.
void bindMetricBase(nb::module_ &metrics) {
    nb::class_<Metric> metric(metrics, "Metric");
    setPublicModule(metric, "kavo.metrics");
    metric.def("get_metric", [](const Metric &self) { return self.getMetric(); });
    metric.def_prop_ro("aggregation", [](const Metric &self) { return self.getAggregation(); });
    metric.def("get_feature_output", [](const Metric &self) { return self.getFeatureOutput(); });
}

}  // namespace

void bind_metrics(nb::module_ &metrics) {
    metrics.doc() = "Kavo metrics";
    // Has to come first: nanobind looks up the base type when a derived class is created, and
    // CustomMetric, LossMetric and the reduction metrics name Metric as their base.
    bindMetricBase(metrics);
    bind_binary_accuracy(metrics);
    bind_categorical_accuracy(metrics);
    bind_custom_metric(metrics);
    bind_reduction_metrics(metrics);
    bind_loss_metric(metrics);
}

}  // namespace Kavo::PythonBindings
