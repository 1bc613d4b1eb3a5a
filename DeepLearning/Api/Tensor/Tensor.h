#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/Check.h"

namespace Kavo {

using KavoImplementation::DataType;

// A logical tensor of a network under construction: identity, element type and dimensions
// without the batch dimension. It owns no memory; stamped networks find their physical tensors
// through its id. Copies keep the id and compare equal.
class Tensor {
   public:
    Tensor() = default;
    Tensor(DataType dataType, std::vector<uint64_t> dimensions);
    virtual ~Tensor() = default;

    uint64_t getId() const {
        KAVO_CHECK_TEXT(_initialized, "initialized");
        return _id;
    }
    uint64_t getOriginalId() const { return _originalId; }
    DataType getDataType() const {
        KAVO_CHECK_TEXT(_initialized, "initialized");
        return _dataType;
    }
    std::vector<uint64_t> getDimensions() const {
        KAVO_CHECK_TEXT(_initialized, "initialized");
        return _dimensions;
    }
    bool isInitialized() const { return _initialized; }

    uint64_t getTotalNumElements() const;
    float getBytesPerElement() const { return KavoImplementation::TensorDescriptor::getElementSizeInBytes(getDataType()); }
    uint64_t getTotalSizeInBytes() const;
    static std::string version() { return "1.0.0"; }

    nlohmann::json architectureJson() const;

    bool operator==(const Tensor &other) const { return _id == other._id; }
    bool operator!=(const Tensor &other) const { return _id != other._id; }
    bool operator<(const Tensor &other) const { return _id < other._id; }

    // Process-wide identity counter shared by every API tensor.
    static std::atomic<uint64_t> nextId;

   protected:
    uint64_t _id = 0;
    uint64_t _originalId = 0;
    DataType _dataType = DataType::FP32;
    std::vector<uint64_t> _dimensions;
    bool _initialized = false;
};

// The descriptor text of an API tensor's type and dimensions, for messages about tensor formats.
std::string describeTensor(const Tensor &tensor);

}  // namespace Kavo
