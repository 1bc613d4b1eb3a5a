/*
 * Checks that ragged-row offsets are well formed before a partition keeps them, and can repeat the
 * check on their values later. The constructor first tests what the tensor's type and shape
 * reveal, then reads the values only if they are in CPU memory. validateNow and enqueueValidation
 * run that same value check on the calling thread or on a stream, against the descriptor saved at
 * construction.
 */
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "DeepLearning/Implementation/Device/Stream.h"

namespace KavoImplementation {
namespace {

[[noreturn]] void refuse(const std::string &message) { throw std::invalid_argument("RaggedTensor: " + message); }

// Reads batchSize + 1 entries, so batchSize must come from the tensor's own length. With offsets
// 0, 3, 3, 7 the row lengths are 3, 0 and 4: the empty row passes, a bound of 3 refuses row 2, and
// maxTotalValues must be at least 7.
template <class Offset>
void checkOffsets(const Offset *offsets, const RowPartitionDescriptor &descriptor) {
    if (offsets[0] != 0)
        refuse("offsets must start at 0, but offsets[0] is " + std::to_string(offsets[0]) + ".");
    for (uint64_t row = 0; row < descriptor.batchSize; ++row) {
        const uint64_t begin = offsets[row];
        const uint64_t end = offsets[row + 1];
        if (end < begin)
            refuse("offsets must not decrease, but offsets[" + std::to_string(row + 1) + "] = " + std::to_string(end) +
                   " is less than offsets[" + std::to_string(row) + "] = " + std::to_string(begin) + ".");
        // The subtraction cannot wrap, because a decreasing pair was refused just above.
        if (descriptor.maxValuesPerRow && end - begin > *descriptor.maxValuesPerRow)
            refuse("row " + std::to_string(row) + " has " + std::to_string(end - begin) +
                   " values, more than max_values_per_row (" + std::to_string(*descriptor.maxValuesPerRow) + ").");
    }
    // The offsets are known not to decrease by now, so bounding the last one bounds them all.
    const uint64_t last = offsets[descriptor.batchSize];
    if (last > descriptor.maxTotalValues)
        refuse("the last offset (" + std::to_string(last) + ") exceeds the number of value rows (" +
               std::to_string(descriptor.maxTotalValues) + ").");
}

void checkOffsetsOf(const Tensor &offsets, const RowPartitionDescriptor &descriptor) {
    // Whatever is not UINT32 is read as 64-bit entries, which relies on the constructor admitting
    // only the two types.
    if (descriptor.offsetsDataType == DataType::UINT32)
        checkOffsets(offsets.getMemPtr<uint32_t>(), descriptor);
    else
        checkOffsets(offsets.getMemPtr<uint64_t>(), descriptor);
}

}  // namespace

RowPartitionRuntime::RowPartitionRuntime(Tensor offsets, uint64_t maxTotalValues, std::optional<uint64_t> maxValuesPerRow) {
    if (!offsets.isInitialized())
        refuse("the offsets tensor is uninitialized.");
    const DataType offsetsDataType = offsets.getDataType();
    if (offsetsDataType != DataType::UINT32 && offsetsDataType != DataType::UINT64)
        refuse("offsets must be uint32 or uint64, got " + TensorDescriptor::getElementTypeName(offsetsDataType) + ".");
    if (offsets.getDimensions().size() != 1)
        refuse("offsets must have one dimension (batch size + 1), got " +
               std::to_string(offsets.getDimensions().size()) + ".");
    if (offsets.getDimensions()[0] < 2)
        refuse("offsets need at least 2 entries (batch size + 1, with a batch of at least one row), got " +
               std::to_string(offsets.getDimensions()[0]) + ".");
    // An offset may equal maxTotalValues, so the count itself must fit: 4294967295 passes with
    // uint32 offsets and 4294967296 does not.
    if (offsetsDataType == DataType::UINT32 && maxTotalValues > std::numeric_limits<uint32_t>::max())
        refuse("uint32 offsets cannot address " + std::to_string(maxTotalValues) + " value rows; use uint64 offsets.");
    // With no value rows at all, every bound is refused, since none is both at least 1 and at most
    // 0.
    if (maxValuesPerRow && (*maxValuesPerRow == 0 || *maxValuesPerRow > maxTotalValues))
        refuse("max_values_per_row must be from 1 to the number of value rows (" + std::to_string(maxTotalValues) +
               "), got " + std::to_string(*maxValuesPerRow) + ".");

    RowPartitionDescriptor descriptor{offsetsDataType, offsets.getDimensions()[0] - 1, maxTotalValues, maxValuesPerRow};
    if (offsets.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU)
        checkOffsetsOf(offsets, descriptor);
    _offsets = std::move(offsets);
    _descriptor = descriptor;
}

void RowPartitionRuntime::validateNow() const {
    KAVO_CHECK(_offsets.isInitialized());
    checkOffsetsOf(_offsets, _descriptor);
}

void RowPartitionRuntime::enqueueValidation(Stream stream) const {
    KAVO_CHECK(_offsets.isInitialized());
    // The task captures its own tensor handle and descriptor, so the offsets' storage stays alive
    // even if this partition is destroyed before the stream gets to it.
    stream.enqueue([offsets = _offsets, descriptor = _descriptor] { checkOffsetsOf(offsets, descriptor); });
}

}  // namespace KavoImplementation
