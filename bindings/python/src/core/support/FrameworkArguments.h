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

#include <string_view>

namespace Kavo {
class Activation;
class Network;
class Optimizer;
}  // namespace Kavo

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// A kavo.Network or None.
std::optional<std::shared_ptr<Kavo::Network>> loadNetworkArgument(nb::handle object);
// A kavo.optimizers.Optimizer of any class, or None.
std::optional<std::shared_ptr<Kavo::Optimizer>> loadOptimizerArgument(nb::handle object);
// A kavo.activations.Activation of any class, or None.
std::optional<std::shared_ptr<Kavo::Activation>> loadActivationArgument(nb::handle object);
// A kavo.activations.Activation (None gives an empty handle); anything else raises
// TypeError("<function>() argument '<argument>': expected <expected>, got <type name>").
std::shared_ptr<Kavo::Activation> castActivationArgument(nb::handle object,
                                                         std::string_view function,
                                                         std::string_view argument,
                                                         std::string_view expected);

}  // namespace Kavo::PythonBindings
