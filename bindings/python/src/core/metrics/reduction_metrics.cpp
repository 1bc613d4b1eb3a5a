// kavo.metrics.Mean, Sum, Min, Max and WeightedMean.

#include "core/metrics/MetricBinders.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Metrics/ReductionMetrics.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Binds metrics that reduce a tensor to one value. Those with a single input share one template,
// which needs from MetricClass a nested Builder with network and values setters, a build() result
// it can be constructed from and a getValues() getter. WeightedMean takes a second tensor and is
// therefore bound separately in the same pattern.
template <typename MetricClass>
void bindUnaryReduction(nb::module_ &metrics, const char *name, const char *doc) {
    nb::class_<MetricClass, Metric> cls(metrics, name);
    setPublicModule(cls, "kavo.metrics");
    cls.def(
        "__init__",
        [](MetricClass *self, Network &network, const Tensor &values) {
            typename MetricClass::Builder builder;
            builder.network(network);
            builder.values(values);
            // Constructs into the storage nanobind allocated for self. If build() throws, nothing
            // has been constructed there, and the exception travels on to Python.
            new (self) MetricClass(builder.build());
        },
        nb::arg("network"), nb::arg("values"), doc);
    cls.def_prop_ro("values", [](const MetricClass &self) { return self.getValues(); });
}

}  // namespace

void bind_reduction_metrics(nb::module_ &metrics) {
    // The template argument picks the C++ class while the string sets the Python name; the two are
    // paired by hand, so a new reduction needs both.
    bindUnaryReduction<Mean>(metrics, "Mean", "Construct a Mean metric over a values tensor.");
    bindUnaryReduction<Sum>(metrics, "Sum", "Construct a Sum metric over a values tensor.");
    bindUnaryReduction<Min>(metrics, "Min", "Construct a Min metric over a values tensor.");
    bindUnaryReduction<Max>(metrics, "Max", "Construct a Max metric over a values tensor.");

    // Written out because the template's constructor accepts one tensor and has no place for the
    // weights.
    nb::class_<WeightedMean, Metric> weightedMean(metrics, "WeightedMean");
    setPublicModule(weightedMean, "kavo.metrics");
    weightedMean.def(
        "__init__",
        [](WeightedMean *self, Network &network, const Tensor &values, const Tensor &weights) {
            WeightedMean::Builder builder;
            builder.network(network);
            builder.values(values);
            builder.weights(weights);
            // The builder has both tensors before build() runs, so any check that compares them
            // can happen there, ahead of construction.
            new (self) WeightedMean(builder.build());
        },
        nb::arg("network"), nb::arg("values"), nb::arg("weights"), "Construct a WeightedMean metric over values and weights tensors.");
    weightedMean.def_prop_ro("values", [](const WeightedMean &self) { return self.getValues(); });
    weightedMean.def_prop_ro("weights", [](const WeightedMean &self) { return self.getWeights(); });
}

}  // namespace Kavo::PythonBindings
