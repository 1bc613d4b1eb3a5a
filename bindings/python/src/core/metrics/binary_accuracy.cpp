// kavo.metrics.BinaryAccuracy.

#include "core/metrics/MetricBinders.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Metrics/BinaryAccuracy.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

void bind_binary_accuracy(nb::module_ &metrics) {
    // Metric is named as the base, so it has to be registered with nanobind before this binder
    // runs.
    nb::class_<BinaryAccuracy, Metric> cls(metrics, "BinaryAccuracy",
                                           "\nBinary Accuracy metric.\n\nParameters\n----------\nnetwork : kavo.Network\n"
                                           "predictions : kavo.Tensor\nlabels : kavo.Tensor\n");
    setPublicModule(cls, "kavo.metrics");
    cls.def(
        "__init__",
        [](BinaryAccuracy *self, Network &network, const Tensor &predictions, const Tensor &labels) {
            // No argument is checked on this side: shapes and dtypes go to the builder as they
            // are, unlike in CategoricalAccuracy.
            BinaryAccuracy::Builder builder;
            builder.network(network);
            builder.predictions(predictions);
            builder.labels(labels);
            // Constructs the metric in nanobind's preallocated storage. If build() throws, self
            // stays unconstructed and the exception goes on to nanobind.
            new (self) BinaryAccuracy(builder.build());
        },
        nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), "Construct a Binary Accuracy metric.");
}

}  // namespace Kavo::PythonBindings
