#pragma once

// Argument conversions shared by the data and training classes. Each raises the argument
// TypeError "<context>: expected <expected>, got <type name>" unless it says otherwise.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// The object itself when its type can be iterated or is a sequence (a str passes); it is not
// iterated here.
nb::object castIterableArgument(nb::handle object, std::string_view context, std::string_view expected);

// None gives nothing; otherwise an exact int from 0 to 2^64 - 1, else
// TypeError "<name>: expected int or None, got <type name>".
std::optional<uint64_t> castOptionalUInt64Argument(nb::handle object, std::string_view name);

// A file-system path argument as a non-empty text: str, bytes (decoded by os.fsdecode) or
// os.PathLike. TypeError "<name> must be str, bytes, os.PathLike, or None" for any other object,
// ValueError "<name> must not be empty". The optional form gives nothing for None; the required
// form raises TypeError "<name> must be str, bytes, or os.PathLike" for it.
std::optional<std::string> castOptionalPathArgument(nb::handle object, std::string_view name);
std::string castPathArgument(nb::handle object, std::string_view name);

// Bytes per element of a stored dataset type; ValueError for tf32 and unknown values.
uint64_t storageElementSize(KavoImplementation::DataType dataType);

// The values and offsets of a kavo.data.RaggedBatch; otherwise
// TypeError "<label>: expected <expected>, got <type name>".
std::pair<nb::object, nb::object> castRaggedBatchArgument(nb::handle object, std::string_view label,
                                                          std::string_view expected = "kavo.data.RaggedBatch");

}  // namespace Kavo::PythonBindings

namespace Kavo::PythonBindings {

// A dict key as a field name: a str (TypeError "<context> key: expected str, got <type name>"),
// non-empty (ValueError "<context> tensor names must be non-empty").
std::string fieldNameFromKey(nb::handle key, const std::string &context);

}  // namespace Kavo::PythonBindings
