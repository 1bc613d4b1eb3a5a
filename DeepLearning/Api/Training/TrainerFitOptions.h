#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "DeepLearning/Api/Training/TrainingPolicies.h"

namespace Kavo {

// One fit of a trainer.
//
// Model selection: every checkBestModelEveryEpochs epochs (counted by the trainer's completed
// epochs), from the epoch firstModelSelectionEpoch on, the model is scored and the best one is
// remembered; at the end of the fit the best model's parameters are restored. An interval of 0
// checks every epoch when the trainer has a model-selection score, and never otherwise.
struct TrainerFitOptions {
    uint32_t epochs = 1;
    uint32_t checkBestModelEveryEpochs = 0;
    uint64_t firstModelSelectionEpoch = 0;
    std::optional<uint64_t> maxTrainingBatchesPerEpoch;
    std::vector<TrainingRestartPolicy> restartConditions;
    std::vector<TrainingEarlyCompletionPolicy> earlyCompletionPolicies;
};

}  // namespace Kavo
