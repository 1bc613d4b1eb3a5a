#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "DeepLearning/Api/Data/DeviceDatasetStorageReport.h"

namespace Kavo {

// The phase of training a set of figures belongs to.
enum class TrainingEventPhase : int32_t { UNKNOWN = 0, TRAIN = 1, VALIDATE = 2, TEST = 3 };

// The training loop's picture of its progress at one moment.
struct TrainingStatsSnapshot {
    std::string networkName;
    std::string datasetName;
    TrainingEventPhase phase = TrainingEventPhase::UNKNOWN;
    std::string validationPopulation;
    bool isDefaultValidationPopulation = false;
    uint64_t epoch = 0;
    uint64_t epochs = 0;
    uint64_t step = 0;
    uint64_t stepInEpoch = 0;
    uint64_t stepsPerEpoch = 0;
    uint64_t batchSize = 0;
    uint64_t validExamplesInBatch = 0;
    uint64_t samplesProcessedInEpoch = 0;
    uint64_t samplesProcessed = 0;
    uint64_t inFlightBatches = 0;
    double elapsedSeconds = 0.0;
    double samplesPerSecond = 0.0;
    double batchesPerSecond = 0.0;
    uint64_t floatingPointOperationsPerBatch = 0;
    double floatingPointOperationsPerSecond = 0.0;
    std::optional<double> loss;
    std::optional<double> accuracy;
    std::optional<double> learningRate;
    std::optional<double> momentum;
    // Each loss layer's batch-averaged loss (before its loss weight), by the loss's name.
    std::unordered_map<std::string, double> losses;
    // Reported scalar values by name.
    std::unordered_map<std::string, double> metrics;
    // Examples each metric value was averaged over, by metric name (how per-batch values combine).
    std::unordered_map<std::string, double> metricWeights;
    DeviceDatasetStorageReport deviceDatasetStorage;
};

// One phase's figures as model selection sees them.
struct TrainingPhaseStatistics {
    std::optional<double> loss;
    std::unordered_map<std::string, double> losses;
    std::unordered_map<std::string, double> metrics;
};

// What a model-selection score is computed from after an epoch's evaluation.
struct TrainingModelSelectionContext {
    uint64_t epoch = 0;
    TrainingPhaseStatistics train;
    TrainingPhaseStatistics validate;
    std::map<std::string, TrainingPhaseStatistics> validations;
    std::string defaultValidationPopulation;
    TrainingPhaseStatistics test;
};

// Scores a model after an evaluation; higher scores are better. An empty result means that this
// evaluation has no score. The anchor keeps whatever the function needs alive.
struct TrainingModelSelectionScore {
    class CallbackLifetimeAnchor {
       public:
        virtual ~CallbackLifetimeAnchor() = default;
    };

    std::function<std::optional<double>(const TrainingModelSelectionContext &)> function;
    std::shared_ptr<CallbackLifetimeAnchor> anchor;

    bool empty() const { return !function; }
};

}  // namespace Kavo
