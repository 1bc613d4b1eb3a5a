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
    // Zeros: the memory reads as zeros so that no stale data is ever observed; a large block is
    // fresh anonymous pages, which the kernel zeroes as they are first touched (by whichever thread
    // writes them first, instead of one memset pass on the allocating thread).
    // WrittenBeforeRead, for a block whose user writes all of it before reading any (a dense batch
    // buffer): from 64 KiB it is fresh pages, zeroed as the writer first touches them, or a freed
    // block of this kind and size kept for reuse (up to 128 MiB in all), holding what its last user
    // wrote. A training session's batch buffers go and come back with every fit: reusing them
    // saves faulting in every page again (5% of the CPU of a two-thread MLP epoch, on the loader).
    enum class Contents : uint8_t { Zeros, WrittenBeforeRead };
    DeviceMemory(TensorPlacement placement, uint64_t bytes, uint32_t alignmentBytes, Contents contents = Contents::Zeros);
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
    bool _keepable = false;
};

}  // namespace KavoImplementation
