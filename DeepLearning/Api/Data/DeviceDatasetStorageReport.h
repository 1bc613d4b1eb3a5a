#pragma once

#include <cstdint>
#include <string>

#include "DeepLearning/Api/Data/DatasetAccessPolicy.h"

namespace Kavo {

// What the trainer did about caching the window sources of windowed fields on the device.
struct WindowedDeviceCacheReport {
    WindowedDeviceCache requested = WindowedDeviceCache::AUTO;
    bool attempted = false;
    bool used = false;
    std::string reason;
    uint64_t eligibleSources = 0;
    uint64_t activeSources = 0;
    uint64_t eligibleSourceBytes = 0;
    uint64_t budgetBytes = 0;
    uint64_t maxAccessPolicyWindowBytes = 0;
    uint64_t activeUniqueBytes = 0;
    float hitRatio = 0.0f;
};

// What the trainer did about holding the dataset's examples in device memory.
struct DeviceDatasetStorageReport {
    DeviceDatasetStorage requested = DeviceDatasetStorage::OFF;
    bool attempted = false;
    bool used = false;
    std::string reason;
    uint64_t examples = 0;
    uint64_t requiredBytes = 0;
    uint64_t availableBytesAfterModelPlacement = 0;
    uint64_t residentBytes = 0;
    bool residentCacheHit = false;
    bool residentConstructionJoined = false;
    bool residentConstructionStarted = false;
    double materializationSeconds = 0.0;
    WindowedDeviceCacheReport windowedDeviceCache;
};

}  // namespace Kavo
