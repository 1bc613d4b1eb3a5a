/*
 * Turns Python objects received by the bindings into C++ values and gives unfit ones a TypeError
 * of uniform wording. Number and DataType loaders go through castNumber and tryConvert, while
 * container, string and tensor loaders check the Python type first; on a mismatch both groups end
 * in raiseArgumentTypeError. Variants that take a display name and an argument name build their
 * context with keywordContext and then share the same paths. Loaders that return an optional
 * report failure in their result, so a caller can try something else. The helpers at the end wrap
 * C API calls and take ownership of the new references. Everything here needs the GIL held.
 */
#include "core/support/ArgumentCasting.h"

#include <nanobind/stl/string.h>

#include <sstream>

namespace Kavo::PythonBindings {

std::string pythonTypeName(nb::handle object) {
    if (!object.is_valid())
        return "<invalid>";
    PyTypeObject *type = Py_TYPE(object.ptr());
    // Bound classes are shown by their public module name ("kavo.Tensor"), not by the
    // extension's internal one.
    if (nb::type_check(nb::handle(reinterpret_cast<PyObject *>(type)))) {
        // The None defaults keep a class without these attributes from raising here, which would
        // replace the argument error being built.
        nb::handle typeHandle(reinterpret_cast<PyObject *>(type));
        nb::object module = nb::getattr(typeHandle, "__module__", nb::none());
        nb::object qualname = nb::getattr(typeHandle, "__qualname__", nb::none());
        // Both parts must be str before the cast to std::string; otherwise the name falls back to
        // tp_name.
        if (nb::isinstance<nb::str>(module) && nb::isinstance<nb::str>(qualname))
            return nb::cast<std::string>(module) + "." + nb::cast<std::string>(qualname);
    }
    if (type->tp_name == nullptr)
        return "<unknown>";
    // tp_name is dotted for many extension types ("numpy.ndarray") and bare for builtins ("int").
    return type->tp_name;
}

void raiseArgumentTypeError(std::string_view context, std::string_view expected, nb::handle received) {
    std::string message;
    // The fixed pieces take 17 characters, so 32 leaves 15 for the type name; a longer name only
    // makes the string grow.
    message.reserve(context.size() + expected.size() + 32);
    message.append(context).append(": expected ").append(expected).append(", got ").append(pythonTypeName(received));
    throw nb::type_error(message.c_str());
}

std::string keywordContext(std::string_view displayName, std::string_view argumentName) {
    std::string context;
    // The fixed text around the two names is 14 characters long, so the reserved 16 avoids a
    // second allocation.
    context.reserve(displayName.size() + argumentName.size() + 16);
    context.append(displayName).append("() argument '").append(argumentName).append("'");
    return context;
}

namespace {

// One conversion through the binding library's caster; a pending Python error raised by a failed
// conversion attempt is cleared so that the argument error replaces it.
template <typename T>
bool tryConvert(nb::handle object, T &out, bool convert) {
    if (!object.is_valid())
        return false;
    // The strict attempt comes first, so an exact match never goes through an implicit conversion.
    // The second attempt runs only if the caller allowed it.
    bool converted = nb::try_cast<T>(object, out, false);
    if (!converted && convert)
        converted = nb::try_cast<T>(object, out, true);
    // This clears any pending error, whoever set it, so do not call this function while an earlier
    // Python error still has to propagate.
    if (PyErr_Occurred())
        PyErr_Clear();
    return converted;
}

// Serves DataType as well as numbers, since T only needs a default value and a caster.
// raiseArgumentTypeError does not return, so the initial T{} is never handed out after a failed
// conversion.
template <typename T>
T castNumber(nb::handle object, std::string_view context, std::string_view expected, bool convert) {
    T value{};
    if (!tryConvert(object, value, convert))
        raiseArgumentTypeError(context, expected, object);
    return value;
}

}  // namespace

// The caster checks the range: 2147483648 does not fit int32_t and raises the argument error
// instead of wrapping round.
int32_t castInt32Argument(nb::handle object, std::string_view context, std::string_view expected, bool convert) {
    return castNumber<int32_t>(object, context, expected, convert);
}

int64_t castInt64Argument(nb::handle object, std::string_view context, std::string_view expected, bool convert) {
    return castNumber<int64_t>(object, context, expected, convert);
}

uint64_t castUInt64Argument(nb::handle object, std::string_view context, std::string_view expected, bool convert) {
    return castNumber<uint64_t>(object, context, expected, convert);
}

// With convert false an int such as 1 is refused and 1.0 is needed; with convert true both give
// 1.0.
double castDoubleArgument(nb::handle object, std::string_view context, std::string_view expected, bool convert) {
    return castNumber<double>(object, context, expected, convert);
}

// Compares identity with the two singletons, so 1, 0 and numpy booleans raise. No return follows
// the raise because it is declared noreturn.
bool castBoolArgument(nb::handle object, std::string_view context, std::string_view expected) {
    if (object.is(Py_True))
        return true;
    if (object.is(Py_False))
        return false;
    raiseArgumentTypeError(context, expected, object);
}

DataType loadDataTypeArgument(nb::handle object, std::string_view context, std::string_view expected, bool convert) {
    return castNumber<DataType>(object, context, expected, convert);
}

std::optional<std::string> loadString(nb::handle object) {
    if (!object.is_valid() || !PyUnicode_Check(object.ptr()))
        return std::nullopt;
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
    // Encoding fails for a str holding a lone surrogate such as U+D800. The error is cleared
    // because the empty result already reports the failure.
    if (text == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    // The buffer belongs to the Python str, so it is copied. Passing the size keeps embedded null
    // characters, which would otherwise end the text early.
    return std::string(text, static_cast<size_t>(size));
}

// A str with no UTF-8 form is refused just like an object of another type.
std::string castStringArgument(nb::handle object, std::string_view context, std::string_view expected) {
    std::optional<std::string> text = loadString(object);
    if (!text)
        raiseArgumentTypeError(context, expected, object);
    return *text;
}

// Returns the same object with one more reference, not a copy. The check covers only the sequence
// protocol, so reading the items can still fail later.
nb::object castSequenceArgument(nb::handle object, std::string_view context, std::string_view expected) {
    if (!object.is_valid() || !PySequence_Check(object.ptr()))
        raiseArgumentTypeError(context, expected, object);
    return nb::borrow(object);
}

nb::dict castDictArgument(nb::handle object, std::string_view context, std::string_view expected) {
    if (!object.is_valid() || !PyDict_Check(object.ptr()))
        raiseArgumentTypeError(context, expected, object);
    return nb::borrow<nb::dict>(object);
}

// Tuples and other sequences are refused. The result is the caller's own list, so changes made
// through it are visible in Python.
nb::list loadListArgument(nb::handle object, std::string_view context, std::string_view expected) {
    if (!object.is_valid() || !PyList_Check(object.ptr()))
        raiseArgumentTypeError(context, expected, object);
    return nb::borrow<nb::list>(object);
}

// The isinstance test comes first so that a mismatch gets the argument error rather than
// nanobind's cast error. The return by value copies the wrapped Tensor object.
Tensor castTensorArgument(nb::handle object, std::string_view context, std::string_view expected) {
    if (!object.is_valid() || !nb::isinstance<Tensor>(object))
        raiseArgumentTypeError(context, expected, object);
    return nb::cast<const Tensor &>(object);
}

RaggedTensor castRaggedTensorArgument(nb::handle object, std::string_view context, std::string_view expected) {
    if (!object.is_valid() || !nb::isinstance<RaggedTensor>(object))
        raiseArgumentTypeError(context, expected, object);
    return nb::cast<const RaggedTensor &>(object);
}

uint64_t castUnsignedArgument(nb::handle object,
                              std::string_view displayName,
                              std::string_view argumentName,
                              std::string_view expected) {
    return castUInt64Argument(object, keywordContext(displayName, argumentName), expected, false);
}

nb::list castListArgument(nb::handle object,
                          std::string_view displayName,
                          std::string_view argumentName,
                          std::string_view expected) {
    return loadListArgument(object, keywordContext(displayName, argumentName), expected);
}

// str and bytes are excluded although they are sequences: an empty str would pass as an empty
// vector, and the bytes of values 1 and 2 would pass as [1, 2].
std::optional<std::vector<uint64_t>> loadUInt64Sequence(nb::handle object) {
    if (!object.is_valid() || !PySequence_Check(object.ptr()) || PyUnicode_Check(object.ptr()) ||
        PyBytes_Check(object.ptr()))
        return std::nullopt;
    // The length may come from a Python __len__ that raises; that shows up as a negative size and
    // has to be caught before the cast to size_t.
    Py_ssize_t size = PySequence_Size(object.ptr());
    if (size < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::vector<uint64_t> values;
    values.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        // PySequence_GetItem returns a new reference, which steal takes over. It can be null even
        // within the measured size, for instance if the sequence shrinks during the loop.
        nb::object item = nb::steal(PySequence_GetItem(object.ptr(), i));
        if (!item.is_valid()) {
            PyErr_Clear();
            return std::nullopt;
        }
        uint64_t value = 0;
        // One bad element discards the whole result: for [2, -1, 5] the 2 is stored, -1 fails, and
        // the caller gets nothing rather than [2].
        if (!tryConvert(item, value, false))
            return std::nullopt;
        values.push_back(value);
    }
    return values;
}

std::vector<uint64_t> castUInt64SequenceArgument(nb::handle object,
                                                 std::string_view displayName,
                                                 std::string_view argumentName,
                                                 std::string_view expected) {
    std::optional<std::vector<uint64_t>> values = loadUInt64Sequence(object);
    if (!values)
        raiseArgumentTypeError(keywordContext(displayName, argumentName), expected, object);
    // The move takes the vector out of the local optional; returning *values directly would copy
    // it.
    return std::move(*values);
}

DataType castDataTypeArgument(nb::handle object,
                              std::string_view displayName,
                              std::string_view argumentName,
                              std::string_view expected) {
    return loadDataTypeArgument(object, keywordContext(displayName, argumentName), expected, false);
}

std::optional<DataType> castOptionalDataTypeArgument(nb::handle object,
                                                     std::string_view displayName,
                                                     std::string_view argumentName) {
    if (object.is_none())
        return std::nullopt;
    return castDataTypeArgument(object, displayName, argumentName, "kavo.DataType or None");
}

nb::object dataTypeToPython(DataType dataType) { return nb::cast(dataType); }

// Both -1 and 4294967296 lie outside uint32_t and raise the argument error.
uint32_t castUInt32Argument(nb::handle object, std::string_view context, std::string_view expected, bool convert) {
    return castNumber<uint32_t>(object, context, expected, convert);
}

// An empty result has two meanings, so callers must look at loaded: None gives empty with loaded
// true, and an unfit object gives empty with loaded false.
std::optional<uint64_t> loadOptionalUInt64(nb::handle object, bool convert, bool &loaded) {
    loaded = true;
    if (object.is_valid() && object.is_none())
        return std::nullopt;
    uint64_t value = 0;
    if (!tryConvert(object, value, convert)) {
        loaded = false;
        return std::nullopt;
    }
    return value;
}

// Tests for presence, not for the value, so a stored 0 becomes the int 0 and not None.
nb::object optionalUInt64ToPython(const std::optional<uint64_t> &value) {
    if (!value)
        return nb::none();
    return nb::int_(*value);
}

// nb::python_error takes over the pending Python error, so it may be thrown only after a C API
// call has failed, as here.
nb::object importPythonModule(const char *name) {
    PyObject *module = PyImport_ImportModule(name);
    if (module == nullptr)
        throw nb::python_error();
    return nb::steal(module);
}

nb::object resolveAttribute(nb::handle object, const char *name) {
    PyObject *value = PyObject_GetAttrString(object.ptr(), name);
    if (value == nullptr)
        throw nb::python_error();
    return nb::steal(value);
}

// The name object is held in a local so that its reference outlives the call and is released on
// the error path too.
nb::object callMethodWithOneArgument(nb::handle object, const char *name, nb::handle argument) {
    nb::object methodName = nb::steal(PyUnicode_FromString(name));
    if (!methodName.is_valid())
        throw nb::python_error();
    PyObject *result = PyObject_CallMethodOneArg(object.ptr(), methodName.ptr(), argument.ptr());
    if (result == nullptr)
        throw nb::python_error();
    return nb::steal(result);
}

}  // namespace Kavo::PythonBindings
