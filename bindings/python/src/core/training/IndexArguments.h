#pragma once

// Example indices from Python: index sequences and numpy arrays to index lists, and the
// index-set arguments of the split manifest.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DeepLearning/Api/Data/ExampleIndexSet.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// A signed 64-bit C-contiguous host array imported without conversion; it keeps the array alive.
struct Int64ArrayView {
    nb::ndarray<const int64_t, nb::c_contig, nb::device::cpu> array;
    const int64_t *data() const { return array.data(); }
    size_t rank() const { return array.ndim(); }
    size_t size() const { return array.size(); }
};

// TypeError "<context>: expected <expected>, got <type name>" when the object is not such an array.
Int64ArrayView importInt64Array(nb::handle object, const std::string &context, const std::string &expected);

// Anything numpy.asarray turns into a one-dimensional integer array, as non-negative indices in
// the given order. Messages begin with the context.
std::vector<uint64_t> castIndexArray(nb::handle object, const std::string &context);

// A kavo.data.ExampleIndexSet (copied, sharing its storage) or an index array.
ExampleIndexSet castExampleIndexSetArgument(nb::handle object, const std::string &context);

}  // namespace Kavo::PythonBindings
