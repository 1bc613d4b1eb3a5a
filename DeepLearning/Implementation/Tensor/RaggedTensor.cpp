/*
 * Builds a ragged tensor from packed values and a row partition, either made here from offsets or
 * shared by the caller; each constructor ends in construct, which checks that the two agree before
 * storing them.
 */
#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"

#include <stdexcept>

namespace KavoImplementation {
namespace {

// The number of value rows, checked before the partition is built from it.
uint64_t valueRowsOf(const Tensor &values) {
    if (!values.isInitialized())
        throw std::invalid_argument("RaggedTensor: the values tensor is uninitialized.");
    return values.getDimensions()[0];
}

}  // namespace

RaggedTensor::RaggedTensor(Tensor values, Tensor offsets) {
    // Read before the move below, because argument evaluation order is unspecified and values
    // could already be emptied.
    const uint64_t rows = valueRowsOf(values);
    construct(std::move(values), std::make_shared<const RowPartitionRuntime>(std::move(offsets), rows));
}

RaggedTensor::RaggedTensor(Tensor values, Tensor offsets, unsigned long maxValuesPerRow) {
    const uint64_t rows = valueRowsOf(values);
    construct(std::move(values),
              std::make_shared<const RowPartitionRuntime>(std::move(offsets), rows, uint64_t(maxValuesPerRow)));
}

RaggedTensor::RaggedTensor(Tensor values, std::shared_ptr<const RowPartitionRuntime> rowPartition) {
    construct(std::move(values), std::move(rowPartition));
}

void RaggedTensor::construct(Tensor values, std::shared_ptr<const RowPartitionRuntime> rowPartition) {
    // Checked again here because the shared-partition constructor arrives without having looked at
    // the values.
    const uint64_t rows = valueRowsOf(values);
    // The null test must come first, since the second operand dereferences the pointer.
    if (rowPartition == nullptr || !rowPartition->getOffsets().isInitialized())
        throw std::invalid_argument("RaggedTensor: the row partition is missing.");
    // Equality is required, not mere coverage: 10 value rows with a partition for 8 throw.
    if (rows != rowPartition->getMaxTotalValues())
        throw std::invalid_argument("RaggedTensor: the values have " + std::to_string(rows) +
                                    " rows but the row partition addresses " +
                                    std::to_string(rowPartition->getMaxTotalValues()) + ".");
    _values = std::move(values);
    _rowPartition = std::move(rowPartition);
    // The getters test this flag before dereferencing the partition, so it becomes true only once
    // both members are set.
    _initialized = true;
}

}  // namespace KavoImplementation
