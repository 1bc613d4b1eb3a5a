#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "DeepLearning/Api/Data/DeviceDatasetStorageReport.h"
#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

namespace Kavo {

// The sessions a fit reads a recipe through, from the dataset itself or from a copy of it held
// in the memory of the device the model was placed on, as the recipe's access policy asks.
struct DeviceDatasetSessions {
    std::shared_ptr<BatchSession> session;
    DeviceDatasetStorageReport report;
    // A session over another validation population, from the same source as `session`.
    std::function<std::shared_ptr<BatchSession>(const std::string &)> openValidation;
};

// OFF reads the dataset itself. BEST_EFFORT holds a copy on the device when it fits in the memory
// left after the model's placement, else reads the dataset itself. STRICT always holds a copy
// (an out-of-memory error when it does not fit); STRICT_WINDOWED_ONLY is strict for datasets
// with windowed fields and reads every other dataset itself. Copies are shared by every fit of
// the process that reads the same dataset on the same device while any of them is alive.
DeviceDatasetSessions openDeviceDatasetSessions(const TrainingData &data,
                                                uint64_t queueDepth,
                                                const FieldRequirements &requirements,
                                                const KavoImplementation::TensorPlacement &modelPlacement);

}  // namespace Kavo
