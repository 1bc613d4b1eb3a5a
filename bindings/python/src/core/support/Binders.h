#pragma once

// The binders the module body calls, in the order it calls them. Each registers its classes and
// functions in the module it is given.

#include <nanobind/nanobind.h>

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// Framework exceptions raise their Python exceptions with valid UTF-8 text (registered first).
void registerExceptionTranslation();

void bind_data_types(nb::module_ &kavo);
void bind_tensor(nb::module_ &kavo);
void bind_ragged_tensor(nb::module_ &kavo);
void bind_parameter(nb::module_ &kavo);
void bind_network(nb::module_ &kavo);
void bind_placed_network(nb::module_ &kavo);
void bind_infer_network_for_tensors(nb::module_ &kavo);

void bind_activations(nb::module_ &activations);
void bind_initializers(nb::module_ &initializers);
void bind_layers(nb::module_ &layers);
void bind_losses(nb::module_ &losses);
void bind_metrics(nb::module_ &metrics);
void bind_optimizers(nb::module_ &optimizers);
void bind_training(nb::module_ &training);

void bind_physical_tensors(nb::module_ &physical);
void bind_physical_ragged_tensor(nb::module_ &physical);
void bind_event(nb::module_ &physical);
void bind_stream(nb::module_ &physical);
void bind_machine_evaluator(nb::module_ &physical);
void bind_scoped_gpu(nb::module_ &physical);
void bind_physical_expressions(nb::module_ &physical);
void bind_fused_equation(nb::module_ &physical);
void bind_equation(nb::module_ &physical);
void bind_dynamic_expression(nb::module_ &physical);

void bind_random(nb::module_ &random);

// Private hooks for the test suite, registered last.
void bind_testing(nb::module_ &kavo);
void bind_optimizer_testing(nb::module_ &testing);
void bind_metric_testing(nb::module_ &testing);

}  // namespace Kavo::PythonBindings
