#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "DeepLearning/Api/Training/Trainer.h"

namespace Kavo {

// What the fits of a trainer change, shared by its copies.
struct TrainingFitState {
    // One fit at a time.
    std::mutex fitMutex;
    // Guards the fields below, which other threads may read while a fit runs.
    mutable std::mutex mutex;
    std::shared_ptr<const TrainingData> trainingData;
    std::shared_ptr<PlacedNetwork> placed;
    uint32_t placedBatchSize = 0;
    uint64_t completedEpochs = 0;
    double elapsedSeconds = 0.0;
    // Fresh initialisations so far (restarts), each drawn from its own seed.
    uint64_t initializations = 0;
};

// Thrown inside a fit when its run was cancelled by another thread.
struct TrainingCancelled {};

// One fit of a trainer (see Trainer.h for what an epoch does). The result's identity fields are
// the caller's; run() fills the rest, or throws.
void runTrainingFit(const Trainer &trainer,
                    TrainingFitState &state,
                    const TrainerFitOptions &options,
                    const TrainingRunControl &control,
                    TrainingRunResult &result);

}  // namespace Kavo
