// The extension module _kavo: the module body fills the top-level namespace and creates every
// sub-module in a fixed order; each later step may rely on the classes registered before it.

#include "core/support/Binders.h"
#include "Utilities/Common/BuildInfo.h"
#include "Utilities/Simd/Simd.h"
#include "DeepLearning/Api/Layers/Metrics/MetricAggregation.h"

namespace nb = nanobind;
using namespace Kavo::PythonBindings;

NB_MODULE(_kavo, m) {
    m.doc() = "Kavo Python bindings";
    // A bad KAVO_SIMD fails the import with its message.
    Kavo::Simd::ensureConfigured();

    m.def("version", []() { return std::string(Kavo::frameworkVersion()); });
    m.def("git_version", []() { return std::string(Kavo::buildIdentifier()); });
    m.attr("__version__") = Kavo::frameworkVersion();
    m.attr("__git_version__") = Kavo::buildIdentifier();

    m.attr("BATCH_VALIDITY_MASK_NAME") = Kavo::BATCH_VALIDITY_MASK_NAME;
    m.attr("METRIC_AGGREGATION_NUMERATOR_NAME") = Kavo::METRIC_AGGREGATION_NUMERATOR_NAME;
    m.attr("METRIC_AGGREGATION_DENOMINATOR_NAME") = Kavo::METRIC_AGGREGATION_DENOMINATOR_NAME;

    bind_data_types(m);
    bind_tensor(m);
    bind_ragged_tensor(m);
    bind_parameter(m);
    bind_network(m);
    bind_placed_network(m);
    bind_infer_network_for_tensors(m);

    nb::module_ activations = m.def_submodule("activations");
    bind_activations(activations);

    nb::module_ initializers = m.def_submodule("initializers");
    initializers.doc() = "Kavo initializers";
    bind_initializers(initializers);

    nb::module_ layers = m.def_submodule("layers");
    bind_layers(layers);

    nb::module_ losses = m.def_submodule("losses");
    bind_losses(losses);

    nb::module_ metrics = m.def_submodule("metrics");
    bind_metrics(metrics);

    nb::module_ optimizers = m.def_submodule("optimizers");
    bind_optimizers(optimizers);

    nb::module_ training = m.def_submodule("training");
    bind_training(training);

    nb::module_ physical = m.def_submodule("physical");
    physical.doc() = "Kavo physical layer";
    bind_physical_tensors(physical);
    bind_physical_ragged_tensor(physical);
    bind_event(physical);
    bind_stream(physical);
    bind_machine_evaluator(physical);
    bind_scoped_gpu(physical);
    bind_physical_expressions(physical);
    bind_fused_equation(physical);
    bind_equation(physical);
    bind_dynamic_expression(physical);

    nb::module_ random = m.def_submodule("random");
    random.doc() = "Kavo random utilities";
    bind_random(random);

    bind_testing(m);
}
