#pragma once

// Converters of arguments that hand a framework object shared with its Python owner to the
// engine: None gives an empty handle; an instance of the class (or a subclass) gives a
// std::shared_ptr whose control block holds a reference to the Python object, dropped with the
// interpreter lock from whichever thread releases the last copy (and abandoned once the
// interpreter has ended). Anything else gives no value, so that the call is refused as an
// incompatible argument.
//
// Functions that take these arguments as typed std::shared_ptr parameters get exactly this
// conversion from the binding library; the functions below serve code that holds a handle.

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>

namespace Kavo {
class Network;
class Optimizer;
}  // namespace Kavo

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// A kavo.Network or None.
std::optional<std::shared_ptr<Kavo::Network>> loadNetworkArgument(nb::handle object);
// A kavo.optimizers.Optimizer of any class, or None.
std::optional<std::shared_ptr<Kavo::Optimizer>> loadOptimizerArgument(nb::handle object);

}  // namespace Kavo::PythonBindings
