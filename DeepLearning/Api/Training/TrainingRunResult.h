#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "DeepLearning/Api/Training/TrainingStatistics.h"

namespace Kavo {

enum class TrainingRunStatus : int32_t {
    NOT_STARTED = 0,
    RUNNING = 1,
    COMPLETED = 2,
    FAILED = 3,
    CANCELLED = 4,
    INTERRUPTED = 5,
    OOM = 6,
    STARTING = 7,
    WAITING_TO_START = 8,
    WAITING_FOR_MEMORY = 9,
};

enum class TrainingRunCompletionReason : int32_t { COMPLETED = 0, EARLY_COMPLETED = 1 };

// "not_started", "running", ... ; "unknown" for any other value.
const char *trainingRunStatusName(TrainingRunStatus status);
// "completed", "early_completed"; "unknown" for any other value.
const char *trainingRunCompletionReasonName(TrainingRunCompletionReason reason);

// How one fit ended. A trainer fitted alone records its network's name as the run name and
// weight 1; the exception fields are empty unless an exception ended the run.
struct TrainingRunResult {
    std::string runName;
    std::optional<std::string> ensembleGroup;
    double ensembleWeight = 1.0;
    TrainingRunStatus status = TrainingRunStatus::NOT_STARTED;
    TrainingRunCompletionReason completionReason = TrainingRunCompletionReason::COMPLETED;
    std::optional<uint64_t> completedEpoch;
    std::optional<uint64_t> selectedEpoch;
    std::optional<uint64_t> bestEpoch;
    std::optional<double> bestScore;
    std::optional<double> latestScore;
    std::optional<TrainingModelSelectionContext> bestModelSelection;
    std::optional<std::string> savedModelDirectory;
    std::optional<std::string> savedModelNetworkName;
    std::optional<TrainingStatsSnapshot> finalTrainingStats;
    std::optional<TrainingStatsSnapshot> finalValidationStats;
    std::map<std::string, TrainingStatsSnapshot> finalValidationStatsByPopulation;
    std::optional<TrainingStatsSnapshot> finalTestStats;
    std::string exceptionType;
    std::string exceptionMessage;
};

}  // namespace Kavo
