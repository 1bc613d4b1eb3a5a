#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// What inspectNumpyArray found: the first element's address, the shape, the element count and
// the element type of the array. The caller keeps the array alive while it uses the address.
struct NumpyArrayView {
    uintptr_t data = 0;
    std::vector<uint64_t> shape;
    uint64_t elementCount = 0;
    KavoImplementation::DataType dataType = KavoImplementation::DataType::FP32;
};

// Accepts a C-contiguous numpy.ndarray whose dtype is the canonical numpy (or ml_dtypes) dtype of
// a storable kavo.DataType, of exactly `required` when require is true. Every message begins with
// the label. The array is neither copied nor converted.
NumpyArrayView inspectNumpyArray(nb::handle object,
                                 const std::string &label,
                                 KavoImplementation::DataType required,
                                 bool require);

}  // namespace Kavo::PythonBindings
