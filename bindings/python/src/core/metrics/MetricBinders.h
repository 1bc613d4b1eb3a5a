#pragma once

// The per-family binders bind_metrics calls, in registration order; each registers its classes
// in the given module.

#include <nanobind/nanobind.h>

namespace Kavo::PythonBindings {

namespace nb = nanobind;

void bind_binary_accuracy(nb::module_ &metrics);
void bind_categorical_accuracy(nb::module_ &metrics);
void bind_custom_metric(nb::module_ &metrics);
void bind_reduction_metrics(nb::module_ &metrics);
void bind_loss_metric(nb::module_ &metrics);

}  // namespace Kavo::PythonBindings
