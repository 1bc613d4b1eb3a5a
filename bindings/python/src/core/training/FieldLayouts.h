#pragma once

// The field-layout records and chunk records behind kavo.data's TensorLayout, RaggedBatch, ...:
// immutable values filled by their Python constructors and read by DatasetLayout and the writer.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/Data/DatasetLayout.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;
using KavoImplementation::DataType;

struct PythonConstantPad {
    double value = 0.0;
};

struct PythonTensorLayout {
    std::vector<uint64_t> shape;
    DataType dataType = DataType::FP32;
};

struct PythonRaggedTensorLayout {
    std::vector<uint64_t> valueShape;
    DataType dataType = DataType::FP32;
};

struct PythonRaggedWindowedTensorLayout {
    std::string source;
    DataType indexType = DataType::INT64;
};

struct PythonWindowedTensorSourceLayout {
    std::vector<uint64_t> stepShape;
    DataType dataType = DataType::FP32;
    DataType keyType = DataType::UINT64;
};

struct PythonWindowedTensorLayout {
    std::vector<uint64_t> shape;
    std::string source;
    DataType indexType = DataType::INT32;
    double padValue = 0.0;
    std::optional<std::string> maskName;
    DatasetLayout::WindowedTensorReferenceMode referenceMode = DatasetLayout::WindowedTensorReferenceMode::INDEXED;
};

// Records holding Python objects are made, copied and dropped with the interpreter lock held.
struct PythonRaggedBatch {
    nb::object values;
    nb::object offsets;
};

struct PythonWindowedTensorChunk {
    nb::object key;
    nb::object start;
};

struct PythonRaggedWindowedTensorChunk {
    nb::object key;
    nb::object start;
    nb::object length;
};

struct PythonAffineWindowedTensorChunk {
    nb::object key;
    int64_t base = 0;
    int64_t stride = 1;
    int64_t fieldOffset = 0;
};

}  // namespace Kavo::PythonBindings

namespace Kavo::PythonBindings {

// A Python iterable of positive ints (never a str) as a dimension list; the non-empty form
// refuses an empty result. Errors name the context ("TensorLayout shape").
std::vector<uint64_t> parseShapeArgument(nb::handle value, const std::string &context);
std::vector<uint64_t> parseNonEmptyShapeArgument(nb::handle value, const std::string &context);

}  // namespace Kavo::PythonBindings
