/*
 * Checks a numpy array's type, memory layout and dtype through its Python attributes, then reads
 * its address and sizes into plain C++ values. inspectNumpyArray matches the dtype by name in a
 * fixed table, then by equality with the dtype built from the matching scalar type. Python errors
 * raised on the way travel on as nb::python_error, while refusals carry the caller's label.
 * Everything here calls into the interpreter, so the lock must be held throughout.
 */
#include "core/training/NumpyArrayInspection.h"

#include <stdexcept>

#include "core/support/ArgumentCasting.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

namespace Kavo::PythonBindings {
namespace {

using KavoImplementation::DataType;

// name is compared with dtype.name; module and attribute locate the scalar type from which the
// reference dtype is built. The two spellings differ only for bool, whose scalar type is bool_.
struct CanonicalDtype {
    const char *name;
    DataType dataType;
    const char *module;
    const char *attribute;
};

constexpr CanonicalDtype CANONICAL_DTYPES[] = {
    {"bool", DataType::BOOLEAN, "numpy", "bool_"},
    {"int8", DataType::INT8, "numpy", "int8"},
    {"uint8", DataType::UINT8, "numpy", "uint8"},
    {"int16", DataType::INT16, "numpy", "int16"},
    {"uint16", DataType::UINT16, "numpy", "uint16"},
    {"int32", DataType::INT32, "numpy", "int32"},
    {"uint32", DataType::UINT32, "numpy", "uint32"},
    {"int64", DataType::INT64, "numpy", "int64"},
    {"uint64", DataType::UINT64, "numpy", "uint64"},
    {"float16", DataType::FP16, "numpy", "float16"},
    {"float32", DataType::FP32, "numpy", "float32"},
    {"float64", DataType::FP64, "numpy", "float64"},
    {"bfloat16", DataType::BF16, "ml_dtypes", "bfloat16"},
    {"float8_e4m3fn", DataType::FP8_E4M3, "ml_dtypes", "float8_e4m3fn"},
    {"float8_e5m2", DataType::FP8_E5M2, "ml_dtypes", "float8_e5m2"},
};

bool isInstance(nb::handle object, nb::handle type) {
    int result = PyObject_IsInstance(object.ptr(), type.ptr());
    if (result < 0)
        throw nb::python_error();
    return result == 1;
}

bool isTrue(nb::handle object) {
    int result = PyObject_IsTrue(object.ptr());
    if (result < 0)
        throw nb::python_error();
    return result == 1;
}

// A failed conversion may or may not leave a Python error set. A set error is passed on with its
// own text; otherwise a plain cast error is raised.
uint64_t toUInt64(nb::handle object) {
    uint64_t value = 0;
    if (!nb::try_cast(object, value, true)) {
        if (PyErr_Occurred())
            throw nb::python_error();
        throw nb::cast_error();
    }
    return value;
}

}  // namespace

NumpyArrayView inspectNumpyArray(nb::handle object, const std::string &label, DataType required, bool require) {
    nb::object numpy = importPythonModule("numpy");
    if (!isInstance(object, resolveAttribute(numpy, "ndarray")))
        throw nb::type_error((label + " must be a numpy.ndarray").c_str());
    if (!isTrue(resolveAttribute(resolveAttribute(object, "flags"), "c_contiguous")))
        throw nb::type_error((label + " must be a C-contiguous numpy.ndarray").c_str());

    nb::object dtype = resolveAttribute(object, "dtype");
    std::optional<std::string> name = loadString(resolveAttribute(dtype, "name"));
    const CanonicalDtype *recognised = nullptr;
    for (const CanonicalDtype &candidate : CANONICAL_DTYPES)
        if (name && *name == candidate.name) {
            recognised = &candidate;
            break;
        }
    bool canonical = false;
    // The name alone is not enough: a big-endian int32 array also reports "int32", yet on a
    // little-endian machine its dtype differs from numpy.int32, so it is refused. The module is
    // imported only after a name match, so ml_dtypes is not needed for plain numpy types.
    if (recognised != nullptr) {
        nb::object module = importPythonModule(recognised->module);
        nb::object expected = resolveAttribute(numpy, "dtype")(resolveAttribute(module, recognised->attribute));
        int equal = PyObject_RichCompareBool(dtype.ptr(), expected.ptr(), Py_EQ);
        if (equal < 0)
            throw nb::python_error();
        canonical = equal == 1;
    }
    if (!canonical)
        throw nb::type_error(
            (label + " must use a canonical NumPy/ml_dtypes representation of a storable Kavo dtype").c_str());
    // recognised cannot be null here, because canonical is set only after a table match.
    if (require && recognised->dataType != required) {
        // The element type names are the kavo.DataType member names.
        throw nb::type_error((label + " must have the canonical numpy dtype for kavo.DataType." +
                              KavoImplementation::TensorDescriptor::getElementTypeName(required))
                                 .c_str());
    }

    NumpyArrayView view;
    view.dataType = recognised->dataType;
    nb::object shape = resolveAttribute(object, "shape");
    if (!PyTuple_Check(shape.ptr()))
        throw nb::cast_error();
    for (nb::handle entry : nb::borrow<nb::tuple>(shape))
        view.shape.push_back(toUInt64(entry));
    // A zero-dimensional array has an empty shape but a size of 1, so callers that need a leading
    // dimension must test the shape.
    view.elementCount = toUInt64(resolveAttribute(object, "size"));
    view.data = static_cast<uintptr_t>(toUInt64(resolveAttribute(resolveAttribute(object, "ctypes"), "data")));
    return view;
}

}  // namespace Kavo::PythonBindings
