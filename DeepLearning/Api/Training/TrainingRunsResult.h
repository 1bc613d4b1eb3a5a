#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DeepLearning/Api/Training/TrainingRunResult.h"

namespace Kavo {

struct TrainingEnsembleMemberResult {
    std::string runName;
    double weight = 1.0;
    TrainingRunStatus status = TrainingRunStatus::NOT_STARTED;
    std::optional<double> finalTrainingLoss;
    std::optional<double> finalValidationLoss;
    std::optional<double> finalTestLoss;
    std::map<std::string, double> finalTestMetrics;
};

// A value of an ensemble: the weighted mean, over its successful members, of what each member
// reported on the training and on the test population.
struct TrainingNamedMetricResult {
    std::string name;
    std::optional<double> trainValue;
    std::optional<double> testValue;

    bool hasValue() const { return trainValue.has_value() || testValue.has_value(); }
};

struct TrainingRunInputSignature {
    std::string inputName;
    std::vector<uint64_t> dimensions;
    std::string dataType;
    bool dimensionsIncludeBatch = false;
};

struct TrainingRunOutputSignature {
    std::string outputName;
    std::vector<uint64_t> dimensions;
    std::string dataType;
};

// The runs of one ensemble group. The ensemble losses and metrics are weighted means over the
// members that completed (weights as given to the runs); named metrics are every metric the
// members reported, graph metrics the reports asked for the group or its runs.
struct TrainingEnsembleResult {
    std::string ensembleGroup;
    std::vector<TrainingEnsembleMemberResult> members;
    std::vector<TrainingRunInputSignature> inputSignature;
    std::vector<TrainingRunOutputSignature> outputSignature;
    std::optional<double> ensembleTrainingLoss;
    std::optional<double> ensembleTestLoss;
    std::vector<TrainingNamedMetricResult> namedMetrics;
    std::vector<TrainingNamedMetricResult> graphMetrics;
    // The report names the graph metrics were asked by.
    std::vector<std::string> reportNames;
    // 0: every member must succeed.
    uint64_t minSuccessfulModels = 0;

    bool allCompleted() const;
    bool anyFailed() const;
    bool hasEnoughSuccessfulModels() const;
    uint64_t successfulModels() const;
    // The weights of the members that completed.
    double totalWeight() const;
    std::map<std::string, uint64_t> statusCounts() const;
};

struct TrainingRunsResult {
    std::vector<TrainingRunResult> runs;
    std::vector<TrainingEnsembleResult> ensembles;

    // std::out_of_range past the end; std::invalid_argument for an unknown name or group.
    const TrainingRunResult &at(uint64_t position) const;
    const TrainingRunResult &at(std::string_view runName) const;
    const TrainingEnsembleResult &ensemble(std::string_view ensembleGroup) const;
    bool allCompleted() const;
    bool anyFailed() const;
    bool anyCancelled() const;
    std::map<std::string, uint64_t> statusCounts() const;

    // Writes the ensemble's description (members, weights, their saved model directories, the
    // aggregation of their outputs, the signatures) to ensemble.json in a new directory at path,
    // atomically, and returns the directory's path. Every member that completed must have saved
    // its model (its trainer's save_model_dir). Aggregations: "auto" (weighted_mean),
    // "weighted_mean", "mean".
    std::string saveEnsemble(std::string_view ensembleGroup, const std::string &path, std::string aggregation,
                             bool overwrite) const;
};

// failed, interrupted and oom runs count as failed.
bool isFailedStatus(TrainingRunStatus status);

}  // namespace Kavo
