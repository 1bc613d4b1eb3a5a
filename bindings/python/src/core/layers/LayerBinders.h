#pragma once

// The per-type binders that bind_layers calls, in its order. Each registers one class in the
// layers sub-module.

#include <nanobind/nanobind.h>

namespace Kavo::PythonBindings {

namespace nb = nanobind;

void bind_add(nb::module_ &layers);
void bind_network_input(nb::module_ &layers);
void bind_ragged_network_input(nb::module_ &layers);
void bind_network_output(nb::module_ &layers);
void bind_ragged_network_output(nb::module_ &layers);

}  // namespace Kavo::PythonBindings
