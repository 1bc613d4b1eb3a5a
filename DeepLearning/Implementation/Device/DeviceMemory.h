#pragma once

#include <cstdint>
#include <memory>

#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

namespace KavoImplementation {

// One block of device memory. GPU memory is host memory tagged with its device and counted
// against that device's budget; the block is returned to its device when the last owner goes.
class DeviceMemory {
   public:
    // Allocates `bytes` (at least one byte is reserved) aligned to max(alignmentBytes, 64).
    // The memory reads as zeros so that no stale data is ever observed: a large block is fresh
    // anonymous pages, which the kernel zeroes as they are first touched (by whichever thread
    // writes them first, instead of one memset pass on the allocating thread).
    // How new memory comes to read as zeros: cleared now, or (for a block that is written whole
    // before it is read, such as a batch buffer) fresh pages the kernel zeroes as the writer
    // first touches them, so that the allocating thread does no pass over it.
    enum class Zeroing : uint8_t { Now, OnFirstTouch };
    DeviceMemory(TensorPlacement placement, uint64_t bytes, uint32_t alignmentBytes, Zeroing zeroing = Zeroing::Now);
    ~DeviceMemory();
    DeviceMemory(const DeviceMemory &) = delete;
    DeviceMemory &operator=(const DeviceMemory &) = delete;

    void *data() const { return _data; }
    uint64_t size() const { return _bytes; }
    const TensorPlacement &placement() const { return _placement; }

    // Points every handle on this block at `memory` (of the same placement, at least size()
    // bytes, kept alive by the caller) until restoreOwnMemory(): a network input reads a batch
    // where it lies instead of copying it. Both calls need the block idle: no queued work may be
    // using it.
    void borrowMemory(void *memory) { _data = memory; }
    void restoreOwnMemory() { _data = _ownData; }

   private:
    TensorPlacement _placement;
    uint64_t _bytes;
    uint64_t _reservedBytes;
    void *_data;
    void *_ownData;
    bool _mapped;
};

}  // namespace KavoImplementation
