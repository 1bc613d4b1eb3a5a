#pragma once

#include <cstdint>

namespace KavoImplementation {

// Makes a GPU the current device of the calling thread for the scope's lifetime. The current
// device is a property of each thread and starts as GPU 0.
class ScopedGpu {
   public:
    explicit ScopedGpu(int32_t gpuNum) : _gpuNum(gpuNum), _previousGpuNum(swapActiveDevice(gpuNum)) {}
    ~ScopedGpu() {
        if (_previousGpuNum != _gpuNum)
            swapActiveDevice(_previousGpuNum);
    }
    ScopedGpu(const ScopedGpu &) = delete;
    ScopedGpu &operator=(const ScopedGpu &) = delete;

    // Makes gpuNum current and returns the device that was current. An unknown GPU throws
    // std::invalid_argument and changes nothing.
    static int32_t swapActiveDevice(int32_t gpuNum);
    static int32_t getActiveDevice();

   private:
    int32_t _gpuNum;
    int32_t _previousGpuNum;
};

}  // namespace KavoImplementation
