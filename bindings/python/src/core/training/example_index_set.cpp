// kavo.data ExampleIndexRange and ExampleIndexSet, and the conversion of Python index arguments.

#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "core/training/IndexArguments.h"
#include "core/training/TrainingBinders.h"

namespace Kavo::PythonBindings {

// Converts Python index arguments to C++ row indices and binds the range and set types that hold
// them. Index input goes through castIndexArray, which uses numpy to normalise it,
// importInt64Array to view it, and a final loop to reject negatives and copy the values. A set is
// backed either by ranges or by single indices, and castExampleIndexSetArgument accepts a ready
// set or anything castIndexArray can read. Failures surface as Python TypeError, ValueError or
// IndexError.
Int64ArrayView importInt64Array(nb::handle object, const std::string &context, const std::string &expected) {
    Int64ArrayView view;
    // The false argument turns off implicit conversion, so the object must already match the array
    // type.
    if (!object.is_valid() || !nb::try_cast(object, view.array, false)) {
        // A failed cast may leave a Python error pending, which has to be cleared before a new one
        // is raised.
        if (PyErr_Occurred())
            PyErr_Clear();
        raiseArgumentTypeError(context, expected, object);
    }
    return view;
}

std::vector<uint64_t> castIndexArray(nb::handle object, const std::string &context) {
    nb::object numpy = importPythonModule("numpy");
    nb::object contiguous;
    try {
        nb::object array = callMethodWithOneArgument(numpy, "asarray", object);
        const int32_t rank = castInt32Argument(resolveAttribute(array, "ndim"), context + " ndim", "int", true);
        const uint64_t size = castUInt64Argument(resolveAttribute(array, "size"), context + " size", "int", true);
        // An empty list has to return before the dtype test: numpy gives [] the type float64,
        // which would be refused as non-integer. Only one-dimensional empties take this path.
        if (rank == 1 && size == 0)
            return {};
        nb::object isInteger = resolveAttribute(numpy, "issubdtype")(resolveAttribute(array, "dtype"),
                                                                     resolveAttribute(numpy, "integer"));
        // Rejects floats and also booleans, which numpy does not count as integers, so a mask is
        // not read as rows 0 and 1. This nb::type_error is not an nb::python_error, so the catch
        // below does not replace its message.
        if (!castBoolArgument(isInteger, context + " dtype check", "bool"))
            throw nb::type_error((context + " must be an integer index array").c_str());
        // Gives one element type and no gaps, which the plain pointer loop below needs. An
        // unsigned value above the int64 range wraps: 2^64 - 1 becomes -1 and is then caught as
        // negative.
        contiguous = resolveAttribute(numpy, "ascontiguousarray")(array, resolveAttribute(numpy, "int64"));
    } catch (nb::python_error &) {
        throw nb::type_error((context + " must be a one-dimensional integer index array").c_str());
    }
    Int64ArrayView view = importInt64Array(contiguous, context, "a one-dimensional integer index array");
    if (view.rank() != 1)
        throw nb::value_error((context + " must be one-dimensional").c_str());
    std::vector<uint64_t> indices;
    indices.reserve(view.size());
    const int64_t *values = view.data();
    for (size_t i = 0; i < view.size(); ++i) {
        // Negative values do not count from the end here, unlike in __getitem__. Order and
        // duplicates are kept: [3, 1, 3] stays as it is.
        if (values[i] < 0)
            throw nb::value_error((context + " contains a negative row index").c_str());
        indices.push_back(static_cast<uint64_t>(values[i]));
    }
    return indices;
}

// A ready set is returned as a copy without going through numpy, so one backed by ranges is not
// expanded into single indices.
ExampleIndexSet castExampleIndexSetArgument(nb::handle object, const std::string &context) {
    if (nb::isinstance<ExampleIndexSet>(object))
        return nb::cast<const ExampleIndexSet &>(object);
    return ExampleIndexSet(castIndexArray(object, context));
}

void bind_example_index_sets(nb::module_ &training) {
    nb::class_<ExampleIndexRange> range(training, "ExampleIndexRange");
    setPublicModule(range, "kavo.data");
    range.def(nb::new_([](uint64_t start, uint64_t count, uint64_t stride) {
                  if (count == 0)
                      throw nb::value_error("ExampleIndexRange count must be >= 1");
                  if (stride == 0)
                      throw nb::value_error("ExampleIndexRange stride must be >= 1");
                  ExampleIndexRange candidate{start, count, stride};
                  // The result is discarded, so the call matters only for what it may throw before
                  // the range reaches Python. It follows the zero checks, so count and stride are
                  // at least 1 by then.
                  candidate.last();
                  return std::make_shared<ExampleIndexRange>(candidate);
              }),
              nb::arg("start"), nb::arg("count"), nb::arg("stride") = 1);
    range.def_prop_ro("start", [](const ExampleIndexRange &self) { return self.start; });
    range.def_prop_ro("count", [](const ExampleIndexRange &self) { return self.count; });
    range.def_prop_ro("stride", [](const ExampleIndexRange &self) { return self.stride; });
    range.def("__eq__", [](const ExampleIndexRange &self, const ExampleIndexRange &other) { return self == other; },
              nb::arg("other"));

    nb::class_<ExampleIndexSet> set(training, "ExampleIndexSet");
    setPublicModule(set, "kavo.data");
    set.def_static(
        "from_indices",
        [](nb::handle indices) { return ExampleIndexSet(castIndexArray(indices, "ExampleIndexSet indices")); },
        nb::arg("indices"));
    set.def_static(
        "from_ranges",
        [](nb::iterable ranges) {
            std::vector<ExampleIndexRange> copies;
            // Each item is checked and then copied, so the set does not depend on the Python range
            // objects afterwards.
            for (nb::handle item : ranges) {
                if (!nb::isinstance<ExampleIndexRange>(item))
                    raiseArgumentTypeError("ExampleIndexSet ranges", "kavo.data.ExampleIndexRange", item);
                copies.push_back(nb::cast<const ExampleIndexRange &>(item));
            }
            return ExampleIndexSet(std::move(copies));
        },
        nb::arg("ranges"));
    set.def_static("contiguous", &ExampleIndexSet::contiguous, nb::arg("start"), nb::arg("count"));
    set.def_static("strided", &ExampleIndexSet::strided, nb::arg("start"), nb::arg("count"), nb::arg("stride"));
    set.def("__len__", [](const ExampleIndexSet &self) { return self.size(); });
    set.def(
        "__getitem__",
        [](const ExampleIndexSet &self, int64_t index) {
            const int64_t size = static_cast<int64_t>(self.size());
            // Python-style negative positions: with size 5, index -2 becomes 3, while -6 becomes
            // -1 and fails the next test.
            if (index < 0)
                index += size;
            // IndexError is also the signal that ends Python's fallback iteration over
            // __getitem__, which is what a for loop uses here because no __iter__ is bound.
            if (index < 0 || index >= size)
                throw nb::index_error();
            return self.at(static_cast<uint64_t>(index));
        },
        nb::arg("index"));
    // Expands the set on each read, so a large range-backed set costs a full list every time;
    // len() and indexing avoid that.
    set.def_prop_ro("indices", [](const ExampleIndexSet &self) { return self.materialize(); });
    // Asks for the ranges only when the set is backed by them and otherwise returns an empty list,
    // so is_range_backed is the property to test for the kind of set.
    set.def_prop_ro("ranges", [](const ExampleIndexSet &self) {
        return self.isRangeBacked() ? self.getRanges() : std::vector<ExampleIndexRange>();
    });
    set.def_prop_ro("is_range_backed", [](const ExampleIndexSet &self) { return self.isRangeBacked(); });
    set.def("__eq__", [](const ExampleIndexSet &self, const ExampleIndexSet &other) { return self == other; },
            nb::arg("other"));
}

}  // namespace Kavo::PythonBindings
