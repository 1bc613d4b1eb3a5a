/*
 * Keeps the current device as a thread-local number, so a swap on one thread leaves the others
 * unaffected.
 */
#include "DeepLearning/Implementation/Device/ScopedGpu.h"

#include "DeepLearning/Implementation/Device/DeviceRegistry.h"

namespace KavoImplementation {

namespace {
thread_local int32_t activeDevice = 0;
}

int32_t ScopedGpu::swapActiveDevice(int32_t gpuNum) {
    DeviceRegistry::instance().requireValidPlacement(
        TensorPlacement(TensorPlacement::MemDevices::GPU, gpuNum));
    // The ScopedGpu destructor hands this value back to restore the device.
    int32_t previous = activeDevice;
    activeDevice = gpuNum;
    return previous;
}

int32_t ScopedGpu::getActiveDevice() { return activeDevice; }

}  // namespace KavoImplementation
