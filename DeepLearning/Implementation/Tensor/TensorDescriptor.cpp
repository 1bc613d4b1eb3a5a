/*
 * Keeps a tensor's dimensions, element count and row-major strides in step, and answers questions
 * about element types. Construction and reshape check the dimensions first and derive the strides
 * afterwards. Those strides turn a flat index back into coordinates, while the opposite direction
 * recomputes the steps from the dimensions. Byte sizes combine the element count with a per-type
 * size table.
 */
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <sstream>

#include "Utilities/Common/CheckedArithmetic.h"

namespace KavoImplementation {

// Throws for an empty dimension list, a zero extent or an element count beyond 64 bits. A scalar
// therefore needs a dimension such as [1].
void TensorDescriptor::construct() {
    const std::vector<uint64_t> &dimensions = _dimensions;
    KAVO_CHECK(!dimensions.empty());
    bool overflowed = false;
    const uint64_t totalNumElements = productChecked(dimensions, overflowed);
    // KAVO_CHECK puts the text of its condition into the failure message, so this variable's name
    // is what a reader of the failure sees.
    bool elementCountFitsIn64Bits = !overflowed;
    KAVO_CHECK(elementCountFitsIn64Bits);
    KAVO_CHECK(totalNumElements > 0);
    _totalNumElements = totalNumElements;
    computeStrides();
}

// A stride is the number of elements skipped by one step along its axis, the product of the
// extents after it: dimensions [2 3 4] give strides [12 4 1].
void TensorDescriptor::computeStrides() {
    _strides.assign(_dimensions.size(), 1);
    // The index is signed so that the loop can end below 0; with a single dimension it starts at
    // -1 and the stride stays 1.
    for (int64_t i = static_cast<int64_t>(_dimensions.size()) - 2; i >= 0; --i)
        _strides[i] = _strides[i + 1] * _dimensions[i + 1];
}

// Walks from the last axis to the first, growing the step by each extent passed. In [2 3 4],
// element [1 2 3] gives 3 + 4 * 2 + 12 * 1 = 23, the last flat index.
uint64_t TensorDescriptor::getFlatIndex(const std::vector<uint64_t> &element) const {
    const std::vector<uint64_t> &dimensions = _dimensions;
    KAVO_CHECK(element.size() == dimensions.size());
    uint64_t flatIndex = 0;
    uint64_t stepSize = 1;
    for (int64_t d = static_cast<int64_t>(dimensions.size()) - 1; d >= 0; --d) {
        KAVO_CHECK(element[d] < dimensions[d]);
        flatIndex += stepSize * element[d];
        stepSize *= dimensions[d];
    }
    KAVO_CHECK(stepSize != 0);
    return flatIndex;
}

// Inverse of getFlatIndex: divides by each stride in turn and carries the remainder on. In [2 3
// 4], 23 / 12 gives 1 with 11 left, 11 / 4 gives 2 with 3 left, and the last axis takes 3.
std::vector<uint64_t> TensorDescriptor::getDimensionalIndex(uint64_t flatIndex) const {
    const uint64_t totalNumElements = _totalNumElements;
    KAVO_CHECK(flatIndex < totalNumElements);
    std::vector<uint64_t> index(_dimensions.size());
    uint64_t remainder = flatIndex;
    for (size_t axis = 0; axis < _dimensions.size(); ++axis) {
        index[axis] = remainder / _strides[axis];
        remainder -= index[axis] * _strides[axis];
    }
    return index;
}

void TensorDescriptor::reshape(const std::vector<uint64_t> &newDimensions) {
    KAVO_CHECK(!newDimensions.empty());
    bool overflowed = false;
    const uint64_t newTotalNumElements = productChecked(newDimensions, overflowed);
    // An overflowing product comes back as 0, which never equals a constructed descriptor's count.
    const uint64_t totalNumElements = _totalNumElements;
    KAVO_CHECK(newTotalNumElements == totalNumElements);
    // The element count is unchanged, so only the strides need deriving again: [2 3 4] reshaped to
    // [6 4] has strides [4 1].
    _dimensions = newDimensions;
    computeStrides();
}

float TensorDescriptor::getElementSizeInBytes(DataType dataType) {
    // Indexed by the enum value less 10, so the entries must follow DataType's numbering, and
    // isStorageDataType must admit only values that land on one of these 15 entries.
    static constexpr float sizes[] = {2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 1, 1, 1, 2};
    if (!isStorageDataType(dataType))
        KAVO_UNREACHABLE();
    return sizes[static_cast<int32_t>(dataType) - 10];
}

std::string TensorDescriptor::getElementTypeName(DataType dataType) {
    switch (dataType) {
        case DataType::FP16: return "fp16";
        case DataType::FP32: return "fp32";
        case DataType::FP64: return "fp64";
        case DataType::INT8: return "int8";
        case DataType::INT16: return "int16";
        case DataType::INT32: return "int32";
        case DataType::INT64: return "int64";
        case DataType::UINT8: return "uint8";
        case DataType::UINT16: return "uint16";
        case DataType::UINT32: return "uint32";
        case DataType::UINT64: return "uint64";
        case DataType::BOOLEAN: return "bool";
        case DataType::FP8_E4M3: return "fp8_e4m3";
        case DataType::FP8_E5M2: return "fp8_e5m2";
        case DataType::BF16: return "bf16";
        case DataType::TF32: return "tf32";
    }
    // Reached only by a value that matches no case above, since the switch has no default.
    KAVO_UNREACHABLE();
}

// BOOLEAN counts as integral. TF32 has no case here or in isSignedType, so asking about it throws,
// although getElementTypeName can name it.
bool TensorDescriptor::isIntegralType(DataType dataType) {
    switch (dataType) {
        case DataType::FP16:
        case DataType::FP32:
        case DataType::FP64:
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2:
        case DataType::BF16:
            return false;
        case DataType::INT8:
        case DataType::INT16:
        case DataType::INT32:
        case DataType::INT64:
        case DataType::UINT8:
        case DataType::UINT16:
        case DataType::UINT32:
        case DataType::UINT64:
        case DataType::BOOLEAN:
            return true;
        default:
            KAVO_UNREACHABLE();
    }
}

// Floating-point types count as signed, so a true result alone does not mean a signed integer.
bool TensorDescriptor::isSignedType(DataType dataType) {
    switch (dataType) {
        case DataType::FP16:
        case DataType::FP32:
        case DataType::FP64:
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2:
        case DataType::BF16:
        case DataType::INT8:
        case DataType::INT16:
        case DataType::INT32:
        case DataType::INT64:
            return true;
        case DataType::UINT8:
        case DataType::UINT16:
        case DataType::UINT32:
        case DataType::UINT64:
        case DataType::BOOLEAN:
            return false;
        default:
            KAVO_UNREACHABLE();
    }
}

uint64_t TensorDescriptor::getArraySizeInBytes(uint64_t numElements, DataType dataType) {
    // The table holds whole numbers, so the cast from float loses nothing: 6 fp32 elements take 6
    // * 4 = 24 bytes.
    uint64_t elementSize = static_cast<uint64_t>(getElementSizeInBytes(dataType));
    bool overflowed = false;
    uint64_t bytes = multiplyChecked(numElements, elementSize, overflowed);
    bool byteCountFitsIn64Bits = !overflowed;
    KAVO_CHECK(byteCountFitsIn64Bits);
    return bytes;
}

std::string describeTensorDescriptor(const TensorDescriptor &descriptor) {
    std::ostringstream text;
    text << "DataType " << TensorDescriptor::getElementTypeName(descriptor.getDataType()) << "\nDimensions [";
    const std::vector<uint64_t> &dimensions = descriptor.getDimensions();
    for (size_t i = 0; i < dimensions.size(); ++i)
        text << (i == 0 ? "" : " ") << dimensions[i];
    text << "]\n";
    return text.str();
}

}  // namespace KavoImplementation
