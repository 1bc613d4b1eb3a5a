// kavo.metrics.CustomMetric: a metric defined by a kavo.physical.DynamicExpression.

#include "core/metrics/MetricBinders.h"
#include "core/physical/DynamicExpressionBridge.h"
#include "core/support/PythonHolders.h"
#include "core/support/PublicModule.h"
#include "core/support/StrictEnums.h"
#include "DeepLearning/Api/Layers/Metrics/CustomMetric.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/string.h>

namespace Kavo::PythonBindings {

namespace {

// Builds a custom metric inside the memory of its own Python object. The construct function takes
// the raw Python handle, fills a builder from the arguments, creates the C++ value in place and
// marks the instance ready. It then ties the Python object to the network's lifetime. The handle
// is needed this early because the expression's builder callable must be attached to an owner
// before the C++ metric exists.
constexpr const char *customMetricDoc = R"(
Expression-backed custom metric.

Parameters
----------
network : kavo.Network
expression : kavo.physical.DynamicExpression
predictions : kavo.Tensor
labels : kavo.Tensor
aggregation : kavo.MetricAggregation
    Declares how the metric's scalar batch result combines across an epoch. A RATIO expression
    must also emit fp32 scalar outputs named by kavo.METRIC_AGGREGATION_NUMERATOR_NAME and
    kavo.METRIC_AGGREGATION_DENOMINATOR_NAME: internal sufficient statistics that do not become
    public network outputs.
predictions_name : str, default "predictions"
labels_name : str, default "labels"
metric_name : str, default "metric"
display_name : str, default "Metric"
uses_batch_validity : bool, default False
    The expression consumes runtime batch validity, which the framework supplies through the
    reserved "__kavo_batch_validity_mask" fp32 prefix-mask input (shape [batch, 1, ...] of the
    predictions' rank: 1 for the valid rows, 0 for the padding of a partial batch), so that
    invalid tail rows can be excluded from batch-coupled computation.
)";

// Receives self as a bare handle and not as a CustomMetric pointer, since withBuilderOwnedBy and
// keepAliveWithNetwork both work on the Python object. Until the placement new below has run, the
// instance is raw storage and must not be read as a CustomMetric.
void construct(nb::handle self, Network &network, const KavoImplementation::DynamicExpression &expression, const Tensor &predictions,
               const Tensor &labels, MetricAggregation aggregation, const std::string &predictionsName, const std::string &labelsName,
               const std::string &metricName, const std::string &displayName, bool usesBatchValidity) {
    CustomMetric::Builder builder;
    builder.network(network);
    // The metric object owns a Python builder callable (the network keeps the object alive).
    builder.expression(withBuilderOwnedBy(expression, self, OWNED_CALLABLE_ATTRIBUTE));
    builder.predictions(predictions);
    builder.labels(labels);
    builder.aggregation(aggregation);
    builder.predictionsName(predictionsName);
    builder.labelsName(labelsName);
    builder.metricName(metricName);
    builder.displayName(displayName);
    // The builder switch takes no argument and can only turn the feature on, so false means
    // leaving the builder as it was.
    if (usesBatchValidity)
        builder.usesBatchValidity();
    // nanobind has already allocated the storage, so the value is constructed in place. If build()
    // throws, the ready mark below is not reached and no destructor runs on unconstructed memory.
    new (nb::inst_ptr<CustomMetric>(self)) CustomMetric(builder.build());
    // Must follow the placement new: from here on nanobind treats the instance as a live
    // CustomMetric and destroys it with the Python object.
    nb::inst_mark_ready(self);
    // nb::find returns the Python object that already wraps this Network, which exists because the
    // reference was converted from a Python argument.
    keepAliveWithNetwork(nb::find(&network), self);
}

}  // namespace

void bind_custom_metric(nb::module_ &metrics) {
    // By default nanobind instances have neither an attribute dictionary nor weak reference
    // support, so both are requested here.
    nb::class_<CustomMetric, Metric> cls(metrics, "CustomMetric", customMetricDoc, nb::dynamic_attr(), nb::is_weak_referenceable());
    setPublicModule(cls, "kavo.metrics");
    // The aggregation has no default, so a caller has to state how batch results combine. The
    // names and defaults repeat those in customMetricDoc by hand, and a change to one needs the
    // same change in the other.
    cls.def("__init__", &construct, nb::arg("network"), nb::arg("expression"), nb::arg("predictions"), nb::arg("labels"),
            nb::arg("aggregation"), nb::arg("predictions_name") = "predictions", nb::arg("labels_name") = "labels",
            nb::arg("metric_name") = "metric", nb::arg("display_name") = "Metric", nb::arg("uses_batch_validity") = false,
            "Construct an expression-backed CustomMetric.");
    cls.def_prop_ro("predictions_name", [](const CustomMetric &self) { return self.getPredictionsName(); });
    cls.def_prop_ro("labels_name", [](const CustomMetric &self) { return self.getLabelsName(); });
    cls.def_prop_ro("metric_name", [](const CustomMetric &self) { return self.getMetricName(); });
    cls.def_prop_ro("display_name", [](const CustomMetric &self) { return self.getDisplayName(); });
    cls.def_prop_ro("uses_batch_validity", [](const CustomMetric &self) { return self.getUsesBatchValidity(); });
}

}  // namespace Kavo::PythonBindings
