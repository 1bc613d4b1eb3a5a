/*
 * Converts the two policy enums to and from text. The parsers keep no name table of their own:
 * they try each listed member and compare the given text with the name the enum-to-text function
 * returns for it, so a new member has to be added to the switch, to the parser's list and to its
 * error message.
 */
#include "DeepLearning/Api/Data/DatasetAccessPolicy.h"

#include <cctype>
#include <stdexcept>
#include <string>

namespace Kavo {
namespace {

// Exact lower-case match, or exact upper-case match of the same name.
bool namesMatch(std::string_view given, std::string_view lowerName) {
    if (given == lowerName)
        return true;
    if (given.size() != lowerName.size())
        return false;
    // toupper leaves '_' alone, so "BEST_EFFORT" matches "best_effort", while "Best_Effort" fails
    // at its second character. The cast to unsigned char is needed because toupper is undefined
    // for negative values.
    for (size_t i = 0; i < given.size(); ++i)
        if (given[i] != static_cast<char>(std::toupper(static_cast<unsigned char>(lowerName[i]))))
            return false;
    return true;
}

}  // namespace

const char *deviceDatasetStorageName(DeviceDatasetStorage storage) {
    switch (storage) {
        case DeviceDatasetStorage::OFF: return "off";
        case DeviceDatasetStorage::BEST_EFFORT: return "best_effort";
        case DeviceDatasetStorage::STRICT: return "strict";
        case DeviceDatasetStorage::STRICT_WINDOWED_ONLY: return "strict_windowed_only";
    }
    // Reached only by a value that is no member of the enum, such as one cast from an integer.
    return "unknown";
}

const char *windowedDeviceCacheName(WindowedDeviceCache cache) {
    switch (cache) {
        case WindowedDeviceCache::OFF: return "off";
        case WindowedDeviceCache::AUTO: return "auto";
        case WindowedDeviceCache::REQUIRED: return "required";
    }
    return "unknown";
}

DeviceDatasetStorage deviceDatasetStorageFromName(std::string_view name) {
    for (DeviceDatasetStorage storage : {DeviceDatasetStorage::OFF, DeviceDatasetStorage::BEST_EFFORT,
                                         DeviceDatasetStorage::STRICT, DeviceDatasetStorage::STRICT_WINDOWED_ONLY})
        if (namesMatch(name, deviceDatasetStorageName(storage)))
            return storage;
    throw std::runtime_error("Unknown device dataset storage '" + std::string(name) +
                             "'; expected one of: off, best_effort, strict, strict_windowed_only");
}

WindowedDeviceCache windowedDeviceCacheFromName(std::string_view name) {
    for (WindowedDeviceCache cache : {WindowedDeviceCache::OFF, WindowedDeviceCache::AUTO, WindowedDeviceCache::REQUIRED})
        if (namesMatch(name, windowedDeviceCacheName(cache)))
            return cache;
    throw std::runtime_error("Unknown windowed device cache '" + std::string(name) +
                             "'; expected one of: off, auto, required");
}

}  // namespace Kavo
