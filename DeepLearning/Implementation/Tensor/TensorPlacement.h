/*
 * Identifies a memory location by device kind and number, and compares and prints it. The
 * constructor with arguments admits only CPU or GPU, whereas a default-constructed placement is
 * INVALID: it can be copied and compared, but toString throws for it.
 */
#pragma once

#include <cstdint>
#include <string>

#include "Utilities/Common/Check.h"

namespace KavoImplementation {

// Where a physical tensor lives: the CPU (device 0 only) or a GPU by number.
class TensorPlacement {
   public:
    enum class MemDevices : int32_t { INVALID = 0, CPU = 1, GPU = 2 };

    TensorPlacement() = default;
    // A GPU number is not compared with the devices present; Tensor's allocating constructor
    // passes the placement to DeviceRegistry::requireValidPlacement before it allocates.
    TensorPlacement(MemDevices memDevice, int32_t deviceNum = 0) : _memDevice(memDevice), _deviceNum(deviceNum) {
        KAVO_CHECK(memDevice == MemDevices::CPU || memDevice == MemDevices::GPU);
        if (memDevice == MemDevices::CPU)
            KAVO_CHECK(deviceNum == 0);
    }

    MemDevices getMemDevice() const { return _memDevice; }
    int32_t getDeviceNum() const { return _deviceNum; }

    std::string toString() const {
        const MemDevices memDevice = _memDevice;
        KAVO_CHECK(memDevice == MemDevices::CPU || memDevice == MemDevices::GPU);
        if (memDevice == MemDevices::CPU)
            return "CPU";
        return "GPU:" + std::to_string(_deviceNum);
    }

    bool operator==(const TensorPlacement &other) const {
        return _memDevice == other._memDevice && _deviceNum == other._deviceNum;
    }
    bool operator!=(const TensorPlacement &other) const { return !(*this == other); }

   private:
    MemDevices _memDevice = MemDevices::INVALID;
    int32_t _deviceNum = 0;
};

}  // namespace KavoImplementation
