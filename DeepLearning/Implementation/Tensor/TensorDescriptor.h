#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Common/Check.h"

namespace KavoImplementation {

// Element type and row-major shape of a physical tensor (batch dimension included).
class TensorDescriptor {
   public:
    TensorDescriptor() = default;
    TensorDescriptor(DataType dataType, std::vector<uint64_t> dimensions)
        : _dataType(dataType), _dimensions(std::move(dimensions)) {
        construct();
    }

    DataType getDataType() const { return _dataType; }
    const std::vector<uint64_t> &getDimensions() const { return _dimensions; }
    uint32_t getNumDimensions() const { return static_cast<uint32_t>(_dimensions.size()); }
    uint64_t getTotalNumElements() const { return _totalNumElements; }
    const std::vector<uint64_t> &getStrides() const { return _strides; }
    uint64_t getArraySizeInBytes() const { return getArraySizeInBytes(_totalNumElements, _dataType); }

    // Row-major index of one element; one coordinate per dimension, each in bounds.
    uint64_t getFlatIndex(const std::vector<uint64_t> &element) const;
    std::vector<uint64_t> getDimensionalIndex(uint64_t flatIndex) const;
    uint64_t getDimensionStride(uint32_t axis) const {
        const std::vector<uint64_t> &dimensions = _dimensions;
        KAVO_CHECK(axis < dimensions.size());
        return _strides[axis];
    }
    // New extents with the same element count; a refused reshape changes nothing.
    void reshape(const std::vector<uint64_t> &newDimensions);

    static float getElementSizeInBytes(DataType dataType);
    static std::string getElementTypeName(DataType dataType);
    static bool isIntegralType(DataType dataType);
    static bool isSignedType(DataType dataType);
    static bool isBooleanType(DataType dataType) { return dataType == DataType::BOOLEAN; }
    // Bytes for numElements of dataType; the product is checked against 64-bit overflow.
    static uint64_t getArraySizeInBytes(uint64_t numElements, DataType dataType);

    bool operator==(const TensorDescriptor &other) const {
        return _dataType == other._dataType && _dimensions == other._dimensions;
    }
    bool operator!=(const TensorDescriptor &other) const { return !(*this == other); }

   private:
    void construct();
    void computeStrides();

    DataType _dataType = DataType::FP32;
    std::vector<uint64_t> _dimensions;
    uint64_t _totalNumElements = 0;
    std::vector<uint64_t> _strides;
};

// "DataType fp32\nDimensions [2 3]\n"
std::string describeTensorDescriptor(const TensorDescriptor &descriptor);

}  // namespace KavoImplementation
