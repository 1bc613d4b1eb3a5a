#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

namespace KavoImplementation {

// The devices of this process: the CPU and a number of virtual GPUs served by host memory.
// The number of virtual GPUs (default 4) and each one's memory budget (default 8192 MiB) may be
// set through KAVO_VIRTUAL_GPUS and KAVO_VIRTUAL_GPU_MEMORY_MB, read once at first use.
class DeviceRegistry {
   public:
    static DeviceRegistry &instance();

    int32_t getNumGpus() const { return static_cast<int32_t>(_gpus.size()); }
    bool isValidPlacement(const TensorPlacement &placement) const;
    // Throws std::invalid_argument naming the placement when it is not a device of this process.
    void requireValidPlacement(const TensorPlacement &placement) const;

    uint64_t getGpuMemoryBudgetBytes(int32_t gpuNum) const;
    uint64_t getBytesInUse(const TensorPlacement &placement) const;

    // Accounting used by DeviceMemory; reserve throws std::runtime_error when the budget would be exceeded.
    void reserve(const TensorPlacement &placement, uint64_t bytes);
    void release(const TensorPlacement &placement, uint64_t bytes) noexcept;

    std::string getGpuName(int32_t gpuNum) const;

   private:
    DeviceRegistry();

    struct Gpu {
        uint64_t budgetBytes;
        std::atomic<uint64_t> bytesInUse{0};
    };
    std::vector<Gpu> _gpus;
    std::atomic<uint64_t> _cpuBytesInUse{0};
};

}  // namespace KavoImplementation
