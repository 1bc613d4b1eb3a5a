#pragma once

// Argument loaders for the expression language's bindings.

#include <nanobind/nanobind.h>

#include <optional>
#include <string_view>
#include <utility>

#include "DeepLearning/Implementation/Expression/Expression.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// True when the binding library's float conversion (with conversion enabled) accepts the object:
// floats, ints, bools and objects with __float__ or __index__.
bool isFloatConvertible(nb::handle object);

// The expression an argument holds; with `convert`, a number becomes a constant node. Anything else
// raises TypeError("<context>: expected <expected>, got <type name>").
KavoImplementation::Expression loadExpressionArgument(nb::handle object,
                                                      std::string_view context,
                                                      std::string_view expected,
                                                      bool convert);
// loadExpressionArgument without implicit conversion and with the expected name
// "kavo.physical.Expression".
KavoImplementation::Expression castExpressionArgument(nb::handle object, std::string_view context);

// None gives no value; otherwise a kavo.DataType member (no ints). Raises
// TypeError("<context>: expected kavo.DataType or None, got <type name>").
std::optional<KavoImplementation::DataType> loadOptionalDataTypeArgument(nb::handle object, std::string_view context);

// The axis list of reductions, squeeze and unsqueeze: None -> [], int -> [int], else a sequence.
std::vector<uint64_t> parseReductionAxes(nb::handle axis);
// The squeeze argument of reductions: None/False -> [], True -> [all], int -> [int], else a sequence.
std::vector<uint64_t> parseSqueezeAxes(nb::handle squeeze);

// A (values, indices) pair as a Python tuple of two new Expression objects.
nb::tuple expressionPairToTuple(std::pair<KavoImplementation::Expression, KavoImplementation::Expression> pair);

}  // namespace Kavo::PythonBindings
