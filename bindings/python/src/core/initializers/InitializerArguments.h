#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>

#include "DeepLearning/Api/Initializers/Initializer.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// A kavo.initializers.Initializer of any class, or None (an empty handle). The handle keeps the
// Python object alive and releases it with the interpreter lock from whichever thread drops the
// last copy. Anything else gives no value.
std::optional<std::shared_ptr<Initializer>> loadInitializerArgument(nb::handle object);

}  // namespace Kavo::PythonBindings
