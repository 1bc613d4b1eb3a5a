/*
 * Maps run statuses and completion reasons to fixed lowercase names; these are string literals, so
 * callers never free them, and the status names serve as the keys of the statusCounts maps.
 */
#include "DeepLearning/Api/Training/TrainingRunResult.h"

namespace Kavo {

const char *trainingRunStatusName(TrainingRunStatus status) {
    switch (status) {
        case TrainingRunStatus::NOT_STARTED: return "not_started";
        case TrainingRunStatus::RUNNING: return "running";
        case TrainingRunStatus::COMPLETED: return "completed";
        case TrainingRunStatus::FAILED: return "failed";
        case TrainingRunStatus::CANCELLED: return "cancelled";
        case TrainingRunStatus::INTERRUPTED: return "interrupted";
        case TrainingRunStatus::OOM: return "oom";
        case TrainingRunStatus::STARTING: return "starting";
        case TrainingRunStatus::WAITING_TO_START: return "waiting_to_start";
        case TrainingRunStatus::WAITING_FOR_MEMORY: return "waiting_for_memory";
    }
    // Reached only by a number cast to the enum that matches no enumerator; without a default
    // label, compilers can warn when a new status lacks a case.
    return "unknown";
}

const char *trainingRunCompletionReasonName(TrainingRunCompletionReason reason) {
    switch (reason) {
        case TrainingRunCompletionReason::COMPLETED: return "completed";
        case TrainingRunCompletionReason::EARLY_COMPLETED: return "early_completed";
    }
    return "unknown";
}

}  // namespace Kavo
