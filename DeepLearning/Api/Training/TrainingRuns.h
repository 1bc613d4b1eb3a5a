#pragma once

// Several trainers fitted as one session: runs start in entry order on worker threads, at most
// getEffectiveMaxParallelRuns() at once, and share the process's compute pool. A run that fails
// (an exception, or an out-of-memory error) is recorded in its result; with the cancel_siblings
// policy the runs still going stop after their current batch and the runs not yet started do not
// start (both end cancelled). Restart conditions and early-completion rules apply to the runs
// they target (a run name, an ensemble group, or neither for all runs). Statistics lines of the
// runs are prefixed with the run's name and limited to maxSummaryLogsPerSecond lines per second
// over all runs (0 prints none).
//
// Ensembles: the runs of each ensemble group form one ensemble result, in ascending group order.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/Training/Trainer.h"
#include "DeepLearning/Api/Training/TrainingRunsResult.h"

namespace Kavo {

enum class TrainingRunsFailurePolicy : int32_t { CONTINUE = 0, CANCEL_SIBLINGS = 1 };

struct TrainingRunsSpec {
    std::string run_name;
    std::shared_ptr<Trainer> trainer;
    std::optional<std::string> ensemble_group;
    double ensemble_weight = 1.0;
};

struct TrainingRunsSessionOptions {
    std::vector<TrainingRestartPolicy> restart_conditions;
    std::vector<TrainingRunsEarlyCompletionRule> early_completion_rules;
    // Report names by run name or ensemble group: values each run reports (network outputs,
    // losses, or "loss") and each ensemble's graph metrics gather.
    std::map<std::string, std::vector<std::string>> reports;
    // Evaluated as every run's test population instead of its own recipe's.
    std::shared_ptr<const TrainingData> test_data;
    // Evaluate each run's training population with the trained model after its last epoch.
    bool evaluate_training_population = true;
};

class TrainingRuns {
   public:
    // std::invalid_argument for no runs, an empty or repeated run name, a missing trainer or one
    // trainer in two runs, a weight that is not finite and > 0, a negative or NaN log rate, a
    // parallelism cap of 0, or a minimum for an ensemble group no run has (or above its size).
    TrainingRuns(std::vector<TrainingRunsSpec> runs,
                 TrainingRunsFailurePolicy failurePolicy,
                 double maxSummaryLogsPerSecond,
                 std::optional<unsigned long> maxParallelRuns,
                 std::map<std::string, unsigned long> minSuccessfulModels);

    // std::invalid_argument for report or rule targets that name no run or ensemble group.
    TrainingRunsResult fit(const TrainerFitOptions &options, const TrainingRunsSessionOptions &sessionOptions);

    uint64_t getEffectiveMaxParallelRuns() const;
    const std::optional<unsigned long> &getMaxParallelRuns() const { return _maxParallelRuns; }
    // The reports of the latest fit.
    const std::map<std::string, std::vector<std::string>> &getReports() const { return _reports; }
    const std::vector<TrainingRunsSpec> &getRuns() const { return _runs; }
    TrainingRunsFailurePolicy getFailurePolicy() const { return _failurePolicy; }
    double getMaxSummaryLogsPerSecond() const { return _maxSummaryLogsPerSecond; }
    const std::map<std::string, unsigned long> &getMinSuccessfulModels() const { return _minSuccessfulModels; }
    // Drops every run entry (and the position of each run by name).
    void clearRuns();

   private:
    std::vector<TrainingRunsSpec> _runs;
    TrainingRunsFailurePolicy _failurePolicy;
    double _maxSummaryLogsPerSecond;
    std::optional<unsigned long> _maxParallelRuns;
    std::map<std::string, unsigned long> _minSuccessfulModels;
    std::map<std::string, std::vector<std::string>> _reports;
    // The position of each run by name.
    std::map<std::string, uint64_t> _runPositions;
};

}  // namespace Kavo
