#pragma once

// The per-family binders bind_losses calls; each registers its classes in the given module.

#include <nanobind/nanobind.h>

namespace Kavo::PythonBindings {

namespace nb = nanobind;

void bind_binary_cross_entropy(nb::module_ &losses);
void bind_categorical_cross_entropy(nb::module_ &losses);
void bind_sparse_categorical_cross_entropy(nb::module_ &losses);

}  // namespace Kavo::PythonBindings
