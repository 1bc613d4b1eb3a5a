/*
 * Checks a logical tensor's shape once, at construction, and answers size, JSON and text queries
 * from it afterwards. Ids come from one atomic counter, so tensors can be constructed on several
 * threads without sharing an id.
 */
#include "DeepLearning/Api/Tensor/Tensor.h"

#include <nlohmann/json.hpp>

#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {

// Starts at 1, which keeps 0 for default-constructed tensors.
std::atomic<uint64_t> Tensor::nextId{1};

Tensor::Tensor(DataType dataType, std::vector<uint64_t> shape)
    : _id(nextId.fetch_add(1)), _dataType(dataType), _dimensions(std::move(shape)), _initialized(true) {
    // A newly constructed tensor is its own original.
    _originalId = _id;
    const std::vector<uint64_t> &dimensions = _dimensions;
    // Starts at the second dimension, so [0, 8] is accepted as an empty tensor while [8, 0] fails.
    for (size_t i = 1; i < dimensions.size(); ++i)
        KAVO_CHECK(dimensions[i] != 0);
    bool overflowed = false;
    KavoImplementation::productChecked(_dimensions, overflowed);
    bool elementCountFitsIn64Bits = !overflowed;
    KAVO_CHECK(elementCountFitsIn64Bits);
}

uint64_t Tensor::getTotalNumElements() const {
    // The flag needs no look here, because the constructor refused shapes whose product overflows.
    bool overflowed = false;
    return KavoImplementation::productChecked(_dimensions, overflowed);
}

uint64_t Tensor::getTotalSizeInBytes() const {
    DataType dataType = getDataType();
    return KavoImplementation::TensorDescriptor::getArraySizeInBytes(getTotalNumElements(), dataType);
}

nlohmann::json Tensor::architectureJson() const {
    nlohmann::json j;
    j["id"] = getId();
    j["original_id"] = _originalId;
    j["data_type"] = KavoImplementation::TensorDescriptor::getElementTypeName(_dataType);
    j["dimensions"] = _dimensions;
    return j;
}

std::string describeTensor(const Tensor &tensor) {
    // Written directly rather than through a physical descriptor, which refuses zero extents.
    std::string text = "DataType " + KavoImplementation::TensorDescriptor::getElementTypeName(tensor.getDataType()) +
                       "\nDimensions [";
    const std::vector<uint64_t> dimensions = tensor.getDimensions();
    for (size_t i = 0; i < dimensions.size(); ++i)
        text += (i ? " " : "") + std::to_string(dimensions[i]);
    return text + "]\n";
}

}  // namespace Kavo
