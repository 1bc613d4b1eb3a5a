#pragma once

// Named-context argument loaders: every wrong argument raises
//   TypeError("<context>: expected <expected>, got <type name>")
// where the context names the call and the argument ("FullyConnected() argument 'activation'")
// or a place inside a container ("CustomLayer output_names item").

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Api/Tensor/Tensor.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;
using KavoImplementation::DataType;

// "<invalid>" without an object; otherwise the type's name ("int", "numpy.ndarray", "kavo.Tensor").
std::string pythonTypeName(nb::handle object);

[[noreturn]] void raiseArgumentTypeError(std::string_view context, std::string_view expected, nb::handle received);

// "<displayName>() argument '<argumentName>'"
std::string keywordContext(std::string_view displayName, std::string_view argumentName);

// Loaders with a caller-built context. `convert` admits the binding library's implicit conversions.
int32_t castInt32Argument(nb::handle object, std::string_view context, std::string_view expected, bool convert);
int64_t castInt64Argument(nb::handle object, std::string_view context, std::string_view expected, bool convert);
uint64_t castUInt64Argument(nb::handle object, std::string_view context, std::string_view expected, bool convert);
double castDoubleArgument(nb::handle object, std::string_view context, std::string_view expected, bool convert);
// Exactly True or False: no integers, no truthiness.
bool castBoolArgument(nb::handle object, std::string_view context, std::string_view expected);
DataType loadDataTypeArgument(nb::handle object, std::string_view context, std::string_view expected, bool convert);
std::string castStringArgument(nb::handle object, std::string_view context, std::string_view expected);
// Anything the interpreter regards as a sequence (a str too).
nb::object castSequenceArgument(nb::handle object, std::string_view context, std::string_view expected);
nb::dict castDictArgument(nb::handle object, std::string_view context, std::string_view expected);
nb::list loadListArgument(nb::handle object, std::string_view context, std::string_view expected);
Tensor castTensorArgument(nb::handle object, std::string_view context, std::string_view expected);
RaggedTensor castRaggedTensorArgument(nb::handle object, std::string_view context, std::string_view expected);

// Keyword loaders: the context is built from the call's display name and the argument name.
uint64_t castUnsignedArgument(nb::handle object,
                              std::string_view displayName,
                              std::string_view argumentName,
                              std::string_view expected);
nb::list castListArgument(nb::handle object,
                          std::string_view displayName,
                          std::string_view argumentName,
                          std::string_view expected);
std::vector<uint64_t> castUInt64SequenceArgument(nb::handle object,
                                                 std::string_view displayName,
                                                 std::string_view argumentName,
                                                 std::string_view expected);
DataType castDataTypeArgument(nb::handle object,
                              std::string_view displayName,
                              std::string_view argumentName,
                              std::string_view expected);
// None gives no value; anything else must be a kavo.DataType ("kavo.DataType or None").
std::optional<DataType> castOptionalDataTypeArgument(nb::handle object,
                                                     std::string_view displayName,
                                                     std::string_view argumentName);

// Conversion without raising: a Python str (or subclass) to UTF-8, or nothing.
std::optional<std::string> loadString(nb::handle object);
// A sequence of ints in [0, 2^64) to a vector, or nothing when any element is not.
std::optional<std::vector<uint64_t>> loadUInt64Sequence(nb::handle object);

// The kavo.DataType member of a data type.
nb::object dataTypeToPython(DataType dataType);

// An unsigned 32-bit integer under the rules of castInt32Argument; negative or too large values
// raise the argument error too.
uint32_t castUInt32Argument(nb::handle object, std::string_view context, std::string_view expected, bool convert);
// None gives nothing; an int from 0 to 2^64 - 1 (or, when converting, an object with an integer
// index) gives its value; anything else gives nothing and loaded false, without raising.
std::optional<uint64_t> loadOptionalUInt64(nb::handle object, bool convert, bool &loaded);
nb::object optionalUInt64ToPython(const std::optional<uint64_t> &value);

// The imported module; an import error propagates as the pending Python error.
nb::object importPythonModule(const char *name);
// object.name; a failed lookup propagates (normally AttributeError).
nb::object resolveAttribute(nb::handle object, const char *name);
// object.name(argument), by the method-call protocol; a Python error propagates.
nb::object callMethodWithOneArgument(nb::handle object, const char *name, nb::handle argument);

}  // namespace Kavo::PythonBindings
