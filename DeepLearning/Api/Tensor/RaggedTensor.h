/*
 * Ties a packed values tensor and a row offsets tensor together under one id, without touching any
 * row data. The inline getters check the initialized flag before they answer, so a
 * default-constructed instance serves as a placeholder to assign to. Identity is the id alone:
 * comparisons ignore both tensors and the capacities.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "DeepLearning/Api/Tensor/Tensor.h"

namespace Kavo {

// A logical rank-1 ragged tensor: packed values [max_total_values, *trailing_dimensions] and row
// offsets [batch_size + 1] of type uint32 or uint64, with an optional maximum row length
// (0 means none was given).
class RaggedTensor {
   public:
    RaggedTensor() = default;
    RaggedTensor(Tensor values, Tensor offsets);
    RaggedTensor(Tensor values, Tensor offsets, uint64_t maxValuesPerRow);
    // With five arguments the type of the last one picks the overload: a DataType selects this
    // constructor and gives no maximum row length, while an integer selects the next one as
    // maxValuesPerRow.
    RaggedTensor(DataType valuesDataType,
                 const std::vector<uint64_t> &trailingDimensions,
                 uint64_t batchSize,
                 uint64_t maxTotalValues,
                 DataType offsetsDataType = DataType::UINT32);
    RaggedTensor(DataType valuesDataType,
                 const std::vector<uint64_t> &trailingDimensions,
                 uint64_t batchSize,
                 uint64_t maxTotalValues,
                 uint64_t maxValuesPerRow,
                 DataType offsetsDataType = DataType::UINT32);
    virtual ~RaggedTensor() = default;

    uint64_t getId() const {
        KAVO_CHECK_TEXT(_initialized, "initialized");
        return _id;
    }
    Tensor getValues() const {
        KAVO_CHECK_TEXT(_initialized, "initialized");
        return _values;
    }
    Tensor getOffsets() const {
        KAVO_CHECK_TEXT(_initialized, "initialized");
        return _offsets;
    }
    DataType getValuesDataType() const {
        KAVO_CHECK_TEXT(_initialized, "initialized");
        return _values.getDataType();
    }
    DataType getOffsetsDataType() const {
        KAVO_CHECK_TEXT(_initialized, "initialized");
        return _offsets.getDataType();
    }
    uint64_t getBatchSize() const {
        KAVO_CHECK_TEXT(_initialized, "initialized");
        return _batchSize;
    }
    uint64_t getMaxTotalValues() const {
        KAVO_CHECK_TEXT(_initialized, "initialized");
        return _maxTotalValues;
    }
    bool hasMaxValuesPerRow() const {
        KAVO_CHECK_TEXT(_initialized, "initialized");
        return _maxValuesPerRow != 0;
    }
    uint64_t getMaxValuesPerRow() const {
        // Fails on an uninitialized object, through the check inside hasMaxValuesPerRow(), and
        // also when no maximum was given, so ask hasMaxValuesPerRow() first.
        KAVO_CHECK(hasMaxValuesPerRow());
        return _maxValuesPerRow;
    }
    uint32_t getRaggedRank() const {
        KAVO_CHECK_TEXT(_initialized, "initialized");
        return 1;
    }
    std::vector<uint64_t> getTrailingDimensions() const;
    // The same row partition over other packed values (same capacity); a new ragged tensor.
    RaggedTensor withValues(const Tensor &values) const;
    bool isInitialized() const { return _initialized; }
    static std::string version() { return "1.1.0"; }

    // There is no initialized check here: default-constructed instances hold id 0 and so compare
    // equal to each other.
    bool operator==(const RaggedTensor &other) const { return _id == other._id; }
    bool operator!=(const RaggedTensor &other) const { return _id != other._id; }
    // Ordering by id lets ragged tensors serve as keys of ordered containers; it says nothing
    // about size or content.
    bool operator<(const RaggedTensor &other) const { return _id < other._id; }

   private:
    void construct(Tensor values, Tensor offsets, uint64_t maxValuesPerRow);

    uint64_t _id = 0;
    Tensor _values;
    Tensor _offsets;
    uint64_t _batchSize = 0;
    uint64_t _maxTotalValues = 0;
    uint64_t _maxValuesPerRow = 0;
    bool _initialized = false;
};

}  // namespace Kavo
