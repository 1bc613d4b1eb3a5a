#pragma once

#include <cstdint>
#include <optional>

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

class Stream;

// What a row partition is, without its offsets' values.
struct RowPartitionDescriptor {
    DataType offsetsDataType = DataType::UINT32;
    uint64_t batchSize = 0;
    uint64_t maxTotalValues = 0;
    std::optional<uint64_t> maxValuesPerRow;

    bool operator==(const RowPartitionDescriptor &other) const = default;

    // Offsets are uint32 or uint64.
    static bool isValidOffsetsDataType(DataType dataType) { return dataType == DataType::UINT32 || dataType == DataType::UINT64; }
};

// The rows of a ragged batch: batchSize + 1 offsets (uint32 or uint64) into a packed values
// tensor of maxTotalValues rows, with an optional bound on each row's length. Ragged tensors of
// the same rows share one partition.
//
// Valid offsets start at 0, never decrease, end at most at maxTotalValues and, with a bound, grow
// by at most maxValuesPerRow per row. CPU offsets are checked when the partition is made. Offsets
// on a GPU are not read then (that would need the host to wait for the device): check them with
// enqueueValidation on the stream that wrote them, or with validateNow once that work has been
// synchronized. Offsets stay writable through their tensor, so code that indexes values with
// them checks them again where it uses them.
class RowPartitionRuntime {
   public:
    RowPartitionRuntime() = default;
    // Throws std::invalid_argument naming the first violation.
    RowPartitionRuntime(Tensor offsets, uint64_t maxTotalValues, std::optional<uint64_t> maxValuesPerRow = std::nullopt);

    const Tensor &getOffsets() const { return _offsets; }
    DataType getOffsetsDataType() const { return _descriptor.offsetsDataType; }
    uint64_t getBatchSize() const { return _descriptor.batchSize; }
    uint64_t getMaxTotalValues() const { return _descriptor.maxTotalValues; }
    bool hasMaxValuesPerRow() const { return _descriptor.maxValuesPerRow.has_value(); }
    uint64_t getMaxValuesPerRow() const {
        KAVO_CHECK(hasMaxValuesPerRow());
        return *_descriptor.maxValuesPerRow;
    }
    const RowPartitionDescriptor &getDescriptor() const { return _descriptor; }

    // Reads the offsets now, on the calling thread (memory of the virtual GPUs is host memory;
    // GPU offsets must have been synchronized by the caller). Throws std::invalid_argument.
    void validateNow() const;
    // Reads the offsets on the stream, after the work enqueued before; a violation is the
    // stream's failure, reported by its next synchronize.
    void enqueueValidation(Stream stream) const;

   private:
    Tensor _offsets;
    RowPartitionDescriptor _descriptor;
};

}  // namespace KavoImplementation
