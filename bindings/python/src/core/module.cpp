// The extension module _kavo: the module body fills the top-level namespace and creates every
// sub-module in a fixed order; each later step may rely on the classes registered before it.

#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "Utilities/Common/BuildInfo.h"
#include "Utilities/Simd/Simd.h"
#include "DeepLearning/Implementation/Layers/Metrics/MetricAggregation.h"

namespace nb = nanobind;
using namespace Kavo::PythonBindings;

NB_MODULE(_kavo, m) {
    m.doc() = "Kavo Python bindings";
    registerExceptionTranslation();
    // A bad KAVO_SIMD fails the import with its message.
    KavoImplementation::Simd::ensureConfigured();

    m.def("version", []() { return std::string(KavoImplementation::frameworkVersion()); });
    m.def("git_version", []() { return std::string(KavoImplementation::buildIdentifier()); });
    m.attr("__version__") = KavoImplementation::frameworkVersion();
    m.attr("__git_version__") = KavoImplementation::buildIdentifier();

    m.attr("BATCH_VALIDITY_MASK_NAME") = KavoImplementation::BATCH_VALIDITY_MASK_NAME;
    m.attr("METRIC_AGGREGATION_NUMERATOR_NAME") = KavoImplementation::METRIC_AGGREGATION_NUMERATOR_NAME;
    m.attr("METRIC_AGGREGATION_DENOMINATOR_NAME") = KavoImplementation::METRIC_AGGREGATION_DENOMINATOR_NAME;

    usePublicModuleName(m, "kavo");
    bind_data_types(m);
    bind_tensor(m);
    bind_ragged_tensor(m);
    bind_parameter(m);
    bind_network(m);
    bind_placed_network(m);
    bind_infer_network_for_tensors(m);

    nb::module_ activations = defineSubmodule(m, "activations");
    usePublicModuleName(activations, "kavo.activations");
    bind_activations(activations);

    nb::module_ initializers = defineSubmodule(m, "initializers");
    usePublicModuleName(initializers, "kavo.initializers");
    initializers.doc() = "Kavo initializers";
    bind_initializers(initializers);

    nb::module_ layers = defineSubmodule(m, "layers");
    usePublicModuleName(layers, "kavo.layers");
    bind_layers(layers);

    nb::module_ losses = defineSubmodule(m, "losses");
    usePublicModuleName(losses, "kavo.losses");
    bind_losses(losses);

    nb::module_ metrics = defineSubmodule(m, "metrics");
    usePublicModuleName(metrics, "kavo.metrics");
    bind_metrics(metrics);

    nb::module_ optimizers = defineSubmodule(m, "optimizers");
    usePublicModuleName(optimizers, "kavo.optimizers");
    bind_optimizers(optimizers);

    // Data and training classes share this module; its binders give it the public name of the
    // classes they create next (kavo.data or kavo.training).
    nb::module_ training = defineSubmodule(m, "training");
    bind_training(training);

    nb::module_ physical = defineSubmodule(m, "physical");
    usePublicModuleName(physical, "kavo.physical");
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

    nb::module_ random = defineSubmodule(m, "random");
    usePublicModuleName(random, "kavo.random");
    random.doc() = "Kavo random utilities";
    bind_random(random);

    restoreModuleNames();
#ifdef KAVO_TEST_HOOKS
    bind_testing(m);
#endif
}
