/*
 * Opens a training session that reads batches from the dataset, and fills a report with what the
 * access policy requested and why device storage is off. Validation sessions are not opened here
 * but on demand, through a callback.
 */
#include "DeepLearning/Implementation/Training/DeviceDatasetStorage.h"

#include "DeepLearning/Api/Data/NamedDataset.h"

namespace KavoImplementation {

DeviceDatasetSessions openDeviceDatasetSessions(const Kavo::TrainingData &data,
                                                uint64_t queueDepth,
                                                const Kavo::FieldRequirements &requirements,
                                                const TensorPlacement &modelPlacement) {
    DeviceDatasetSessions sessions;
    sessions.report.requested = data.getAccessPolicy().deviceStorage;
    sessions.report.examples = data.getDataset()->getNumExamples();
    sessions.report.windowedDeviceCache.requested = data.getAccessPolicy().windowedDeviceCache;
    sessions.report.reason = "device dataset storage is off: batches are read from the dataset";
    sessions.session = data.openSession(queueDepth, requirements);
    // The callback keeps only the address of data, so the caller's TrainingData must outlive every
    // use of openValidation; the queue depth and requirements are copied.
    const Kavo::TrainingData *recipe = &data;
    sessions.openValidation = [recipe, queueDepth, requirements](const std::string &population) {
        return recipe->openValidationSession(population, queueDepth, requirements);
    };
    return sessions;
}

}  // namespace KavoImplementation
