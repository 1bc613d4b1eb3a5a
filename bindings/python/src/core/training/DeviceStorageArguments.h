#pragma once

// The device storage choices as arguments: a member of the enumeration, or its lower-case name as
// a str (parsed by the framework; its refusal becomes ValueError with the same text). Anything
// else raises TypeError "<name> must be a kavo.data.DeviceDatasetStorage value or one of: ...".

#include <nanobind/nanobind.h>

#include <string>

#include "DeepLearning/Api/Data/DatasetAccessPolicy.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

DeviceDatasetStorage loadDeviceDatasetStorageArgument(nb::handle object, const std::string &name);
WindowedDeviceCache loadWindowedDeviceCacheArgument(nb::handle object, const std::string &name);

}  // namespace Kavo::PythonBindings
