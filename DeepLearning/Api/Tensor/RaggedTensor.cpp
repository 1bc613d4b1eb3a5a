/*
 * Stores rows of varying length as one packed values tensor plus a one-dimensional offsets tensor
 * with one entry more than there are rows. The constructors either take both tensors or allocate
 * them from sizes, and all of them end in construct, which checks the pair and derives the batch
 * size and limits. withValues then swaps the values while keeping the row layout.
 */
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <limits>

namespace Kavo {

// The 0 stands for no stated limit per row; the constructors that take a limit therefore refuse 0.
RaggedTensor::RaggedTensor(Tensor values, Tensor offsets) { construct(std::move(values), std::move(offsets), 0); }

RaggedTensor::RaggedTensor(Tensor values, Tensor offsets, uint64_t maxValuesPerRow) {
    KAVO_CHECK(maxValuesPerRow > 0);
    construct(std::move(values), std::move(offsets), maxValuesPerRow);
}

RaggedTensor::RaggedTensor(DataType valuesDataType,
                           const std::vector<uint64_t> &trailingDimensions,
                           uint64_t batchSize,
                           uint64_t maxTotalValues,
                           DataType offsetsDataType) {
    // Keeps batchSize + 1 below from wrapping around to 0 offsets.
    KAVO_CHECK(batchSize < std::numeric_limits<uint64_t>::max());
    std::vector<uint64_t> valueDimensions{maxTotalValues};
    valueDimensions.insert(valueDimensions.end(), trailingDimensions.begin(), trailingDimensions.end());
    construct(Tensor(valuesDataType, valueDimensions), Tensor(offsetsDataType, {batchSize + 1}), 0);
}

RaggedTensor::RaggedTensor(DataType valuesDataType,
                           const std::vector<uint64_t> &trailingDimensions,
                           uint64_t batchSize,
                           uint64_t maxTotalValues,
                           uint64_t maxValuesPerRow,
                           DataType offsetsDataType) {
    KAVO_CHECK(maxValuesPerRow > 0);
    KAVO_CHECK(batchSize < std::numeric_limits<uint64_t>::max());
    // The packed count comes first: maxTotalValues 100 with trailing dimensions {8} gives values
    // of shape [100, 8], and batchSize 4 gives 5 offsets.
    std::vector<uint64_t> valueDimensions{maxTotalValues};
    valueDimensions.insert(valueDimensions.end(), trailingDimensions.begin(), trailingDimensions.end());
    construct(Tensor(valuesDataType, valueDimensions), Tensor(offsetsDataType, {batchSize + 1}), maxValuesPerRow);
}

void RaggedTensor::construct(Tensor values, Tensor offsets, uint64_t maxValuesPerRow) {
    KAVO_CHECK(values.isInitialized());
    KAVO_CHECK(offsets.isInitialized());
    const std::vector<uint64_t> valueDimensions = values.getDimensions();
    const std::vector<uint64_t> offsetDimensions = offsets.getDimensions();
    const DataType offsetsDataType = offsets.getDataType();
    KAVO_CHECK(KavoImplementation::isStorageDataType(values.getDataType()));
    KAVO_CHECK(offsetsDataType == DataType::UINT32 || offsetsDataType == DataType::UINT64);
    KAVO_CHECK(valueDimensions.size() >= 1);
    KAVO_CHECK(offsetDimensions.size() == 1);
    // Five offsets mean 4 rows. The test avoids wrapping below zero for an empty offsets tensor,
    // so lengths 0 and 1 both give 0 rows and fail the check below.
    const uint64_t batchSize = offsetDimensions[0] - (offsetDimensions[0] > 0 ? 1 : 0);
    const uint64_t maxTotalValues = valueDimensions[0];
    KAVO_CHECK(batchSize > 0);
    KAVO_CHECK(maxTotalValues > 0);
    // uint32 offsets must be able to address every packed value.
    KAVO_CHECK(offsetsDataType == DataType::UINT64 || maxTotalValues <= std::numeric_limits<uint32_t>::max());
    // A limit of 0, meaning none, passes this as well.
    KAVO_CHECK(maxValuesPerRow <= maxTotalValues);

    _values = std::move(values);
    _offsets = std::move(offsets);
    _batchSize = batchSize;
    _maxTotalValues = maxTotalValues;
    _maxValuesPerRow = maxValuesPerRow;
    // Drawn from the counter that Tensor owns, so ragged tensors and whatever else draws from it
    // share one sequence of ids.
    _id = Tensor::nextId.fetch_add(1);
    _initialized = true;
}

// Offsets, batch size and limits carry over, so the first dimension must stay the same, while the
// trailing ones may differ: [100, 8] can be replaced by [100, 16]. The result gets its own id.
RaggedTensor RaggedTensor::withValues(const Tensor &values) const {
    KAVO_CHECK_TEXT(_initialized, "initialized");
    KAVO_CHECK(values.isInitialized());
    KAVO_CHECK(values.getDimensions().size() >= 1 && values.getDimensions()[0] == _maxTotalValues);
    RaggedTensor ragged(*this);
    ragged._values = values;
    ragged._id = Tensor::nextId.fetch_add(1);
    return ragged;
}

std::vector<uint64_t> RaggedTensor::getTrailingDimensions() const {
    std::vector<uint64_t> dimensions = getValues().getDimensions();
    // Drops the packed dimension: [100, 8] gives [8] and [100] gives an empty list. Stepping past
    // the first entry relies on values having at least one dimension, which construct and
    // withValues check.
    return std::vector<uint64_t>(dimensions.begin() + 1, dimensions.end());
}

}  // namespace Kavo
