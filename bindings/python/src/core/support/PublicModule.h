#pragma once

#include <nanobind/nanobind.h>

namespace Kavo::PythonBindings {

// Bound classes carry the public module name of the package ("kavo.layers"), not the
// extension's internal one.
inline void setPublicModule(nanobind::handle boundClass, const char *moduleName) {
    nanobind::setattr(boundClass, "__module__", nanobind::str(moduleName));
}

}  // namespace Kavo::PythonBindings
