#pragma once

#include <cstdint>
#include <string_view>

namespace Kavo {

// How strictly a dataset is held in device memory during training.
enum class DeviceDatasetStorage : int32_t { OFF = 0, BEST_EFFORT = 1, STRICT = 2, STRICT_WINDOWED_ONLY = 3 };

// Whether the window sources of windowed fields are cached on the device.
enum class WindowedDeviceCache : int32_t { OFF = 0, AUTO = 1, REQUIRED = 2 };

struct DatasetAccessPolicy {
    DeviceDatasetStorage deviceStorage = DeviceDatasetStorage::BEST_EFFORT;
    WindowedDeviceCache windowedDeviceCache = WindowedDeviceCache::AUTO;

    bool operator==(const DatasetAccessPolicy &other) const = default;
};

// The member of a lower-case name ("best_effort") or of its upper-case member name
// ("BEST_EFFORT"); std::runtime_error listing the accepted names otherwise.
DeviceDatasetStorage deviceDatasetStorageFromName(std::string_view name);
WindowedDeviceCache windowedDeviceCacheFromName(std::string_view name);

const char *deviceDatasetStorageName(DeviceDatasetStorage storage);
const char *windowedDeviceCacheName(WindowedDeviceCache cache);

}  // namespace Kavo
