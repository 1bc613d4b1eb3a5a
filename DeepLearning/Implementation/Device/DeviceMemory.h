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
    // The memory is zero-filled so that no stale data is ever observed.
    DeviceMemory(TensorPlacement placement, uint64_t bytes, uint32_t alignmentBytes);
    ~DeviceMemory();
    DeviceMemory(const DeviceMemory &) = delete;
    DeviceMemory &operator=(const DeviceMemory &) = delete;

    void *data() const { return _data; }
    uint64_t size() const { return _bytes; }
    const TensorPlacement &placement() const { return _placement; }

   private:
    TensorPlacement _placement;
    uint64_t _bytes;
    uint64_t _reservedBytes;
    void *_data;
};

}  // namespace KavoImplementation
