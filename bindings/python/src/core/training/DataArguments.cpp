/*
 * Turns Python arguments into C++ values for the dataset bindings and raises a Python exception
 * naming the argument when an object does not fit. Path arguments go through Python's own os
 * functions before they become a string, and the required path form is a thin wrapper over the
 * optional one. The element size serves callers that turn an element count into a byte count.
 * Nothing here keeps state between calls.
 */
#include "core/training/DataArguments.h"

#include "core/support/ArgumentCasting.h"
#include "core/training/FieldLayouts.h"

namespace Kavo::PythonBindings {

nb::object castIterableArgument(nb::handle object, std::string_view context, std::string_view expected) {
    // The validity test comes first because Py_TYPE would read through a null pointer. The
    // sequence test admits classes that define only __getitem__, whose tp_iter is null.
    if (!object.is_valid() || (Py_TYPE(object.ptr())->tp_iter == nullptr && !PySequence_Check(object.ptr())))
        raiseArgumentTypeError(context, expected, object);
    return nb::borrow(object);
}

std::optional<uint64_t> castOptionalUInt64Argument(nb::handle object, std::string_view name) {
    if (object.is_valid() && object.is_none())
        return std::nullopt;
    return castUInt64Argument(object, name, "int or None", false);
}

std::optional<std::string> castOptionalPathArgument(nb::handle object, std::string_view name) {
    if (object.is_none())
        return std::nullopt;
    nb::object text;
    try {
        nb::object os = importPythonModule("os");
        text = callMethodWithOneArgument(os, "fspath", object);
    } catch (nb::python_error &) {
        // Any refusal of os.fspath (or of importing os) becomes the argument's own message.
        throw nb::type_error((std::string(name) + " must be str, bytes, os.PathLike, or None").c_str());
    }
    // os.fspath may return bytes as well as str. This step sits outside the try block, so an error
    // from fsdecode keeps its own type.
    if (PyBytes_Check(text.ptr()))
        text = callMethodWithOneArgument(importPythonModule("os"), "fsdecode", text);
    std::string path = castStringArgument(text, name, "str");
    // os.fspath returns an empty str unchanged, so emptiness has to be tested here.
    if (path.empty())
        throw nb::value_error((std::string(name) + " must not be empty").c_str());
    return path;
}

std::string castPathArgument(nb::handle object, std::string_view name) {
    std::optional<std::string> path = castOptionalPathArgument(object, name);
    // An empty optional can only mean None, since other refusals have already thrown.
    if (!path)
        throw nb::type_error((std::string(name) + " must be str, bytes, or os.PathLike").c_str());
    return *path;
}

uint64_t storageElementSize(KavoImplementation::DataType dataType) {
    using KavoImplementation::DataType;
    switch (dataType) {
        case DataType::INT8:
        case DataType::UINT8:
        case DataType::BOOLEAN:
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2: return 1;
        case DataType::FP16:
        case DataType::BF16:
        case DataType::INT16:
        case DataType::UINT16: return 2;
        case DataType::FP32:
        case DataType::INT32:
        case DataType::UINT32: return 4;
        case DataType::FP64:
        case DataType::INT64:
        case DataType::UINT64: return 8;
        case DataType::TF32:
            throw nb::value_error("kavo.DataType.tf32 is compute-only and cannot be used as a stored dataset dtype");
    }
    // Reached only by a value the switch does not list, because each case returns or throws.
    throw nb::value_error("Unsupported Kavo dataset storage dtype");
}

std::pair<nb::object, nb::object> castRaggedBatchArgument(nb::handle object, std::string_view label,
                                                          std::string_view expected) {
    if (!object.is_valid() || !nb::isinstance<PythonRaggedBatch>(object))
        raiseArgumentTypeError(label, expected, object);
    const PythonRaggedBatch &batch = nb::cast<const PythonRaggedBatch &>(object);
    return {batch.values, batch.offsets};
}

}  // namespace Kavo::PythonBindings

namespace Kavo::PythonBindings {

std::string fieldNameFromKey(nb::handle key, const std::string &context) {
    std::string name = castStringArgument(key, context + " key", "str");
    if (name.empty())
        throw nb::value_error((context + " tensor names must be non-empty").c_str());
    return name;
}

}  // namespace Kavo::PythonBindings
