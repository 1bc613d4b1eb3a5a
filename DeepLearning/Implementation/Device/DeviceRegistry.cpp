#include "DeepLearning/Implementation/Device/DeviceRegistry.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace KavoImplementation {
namespace {

constexpr int32_t defaultVirtualGpus = 4;
constexpr uint64_t defaultGpuMemoryMiB = 8192;
constexpr int32_t maxVirtualGpus = 64;

// A positive integer setting, or the default when unset or malformed.
uint64_t readPositiveSetting(const char *name, uint64_t defaultValue, uint64_t maxValue) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return defaultValue;
    char *end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || value == 0 || value > maxValue)
        return defaultValue;
    return value;
}

}  // namespace

DeviceRegistry &DeviceRegistry::instance() {
    // Deliberately leaked: stream workers may free device memory while the process exits.
    static DeviceRegistry *registry = new DeviceRegistry;
    return *registry;
}

DeviceRegistry::DeviceRegistry()
    : _gpus(readPositiveSetting("KAVO_VIRTUAL_GPUS", defaultVirtualGpus, maxVirtualGpus)) {
    uint64_t budgetMiB = readPositiveSetting("KAVO_VIRTUAL_GPU_MEMORY_MB", defaultGpuMemoryMiB, uint64_t(1) << 30);
    for (Gpu &gpu : _gpus)
        gpu.budgetBytes = budgetMiB << 20;
}

bool DeviceRegistry::isValidPlacement(const TensorPlacement &placement) const {
    switch (placement.getMemDevice()) {
        case TensorPlacement::MemDevices::CPU:
            return placement.getDeviceNum() == 0;
        case TensorPlacement::MemDevices::GPU:
            return placement.getDeviceNum() >= 0 && placement.getDeviceNum() < getNumGpus();
        default:
            return false;
    }
}

void DeviceRegistry::requireValidPlacement(const TensorPlacement &placement) const {
    if (isValidPlacement(placement))
        return;
    if (placement.getMemDevice() == TensorPlacement::MemDevices::GPU)
        throw std::invalid_argument("GPU " + std::to_string(placement.getDeviceNum()) + " does not exist: this machine has " +
                                    std::to_string(getNumGpus()) + " GPUs (numbered 0 to " +
                                    std::to_string(getNumGpus() - 1) + ").");
    throw std::invalid_argument("Invalid tensor placement: the device must be the CPU or a GPU.");
}

uint64_t DeviceRegistry::getGpuMemoryBudgetBytes(int32_t gpuNum) const {
    requireValidPlacement(TensorPlacement(TensorPlacement::MemDevices::GPU, gpuNum));
    return _gpus[gpuNum].budgetBytes;
}

uint64_t DeviceRegistry::getBytesInUse(const TensorPlacement &placement) const {
    requireValidPlacement(placement);
    if (placement.getMemDevice() == TensorPlacement::MemDevices::CPU)
        return _cpuBytesInUse.load();
    return _gpus[placement.getDeviceNum()].bytesInUse.load();
}

void DeviceRegistry::reserve(const TensorPlacement &placement, uint64_t bytes) {
    requireValidPlacement(placement);
    if (placement.getMemDevice() == TensorPlacement::MemDevices::CPU) {
        _cpuBytesInUse.fetch_add(bytes);
        return;
    }
    Gpu &gpu = _gpus[placement.getDeviceNum()];
    uint64_t inUse = gpu.bytesInUse.load();
    while (true) {
        if (bytes > gpu.budgetBytes || inUse > gpu.budgetBytes - bytes)
            throw std::runtime_error("Out of memory on " + placement.toString() + ": cannot allocate " + std::to_string(bytes) +
                                     " bytes with " + std::to_string(inUse) + " of " + std::to_string(gpu.budgetBytes) +
                                     " bytes in use.");
        if (gpu.bytesInUse.compare_exchange_weak(inUse, inUse + bytes))
            return;
    }
}

void DeviceRegistry::release(const TensorPlacement &placement, uint64_t bytes) noexcept {
    if (placement.getMemDevice() == TensorPlacement::MemDevices::CPU)
        _cpuBytesInUse.fetch_sub(bytes);
    else
        _gpus[placement.getDeviceNum()].bytesInUse.fetch_sub(bytes);
}

std::string DeviceRegistry::getGpuName(int32_t gpuNum) const {
    requireValidPlacement(TensorPlacement(TensorPlacement::MemDevices::GPU, gpuNum));
    return "Kavo Virtual GPU " + std::to_string(gpuNum);
}

}  // namespace KavoImplementation
