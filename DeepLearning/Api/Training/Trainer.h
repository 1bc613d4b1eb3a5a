#pragma once

// Trains one network on one training-data recipe.
//
// fit() places the network (one stamp, at the recipe's batch size; a later fit with another batch
// size places it again and carries the parameter values over), opens a batch session over the
// recipe (keeping buffers for at most max_in_flight_batches batches per population, and no more
// than fit in 256 MiB) and, per epoch:
//   - feeds the training batches (prefetched by a worker thread through the session's bounded
//     queues, unless the executor is synchronous) through the training program: per batch, every
//     compiled step runs a training pass per repeat, updating the step's parameters;
//   - evaluates every validation population and the test population (when the manifest has an
//     explicit one) with inference passes; padded examples of a partial batch are left out;
//   - scores the model (TrainerFitOptions), asks the early-completion policies whether to stop
//     and the restart policies whether to start over;
//   - prints a statistics line when stats_interval_s has passed since the last one (and after the
//     last epoch): epoch, batch, examples per second, the loss and the reported scalars.
// The loss of a batch is the training objective: the sum over the network's losses of the loss
// weight times the loss averaged over the batch's valid examples. Each loss is also reported
// alone (without its weight) under its layer type's snake-case name ("categorical_cross_entropy",
// then "categorical_cross_entropy_1" for a second one). Reported scalar names other than "loss"
// name network outputs: their values (averaged over the valid examples when the output has a
// batch dimension) are reported as metrics, as are the values of "accuracy" outputs.
//
// Without a training program every trainable parameter is updated in one pass per batch.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "DeepLearning/Api/Data/DatasetInputBindings.h"
#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Api/Training/TrainerFitOptions.h"
#include "DeepLearning/Api/Training/TrainingRunResult.h"
#include "DeepLearning/Api/Training/TrainingStatistics.h"

namespace Kavo {

class Network;
class Optimizer;
class PlacedNetwork;
class TrainingProgram;
struct TrainingFitState;

// How a trainer runs its batches. Without an executor the next training batches are prepared by
// a worker thread while the current one trains.
class TrainingExecutor {
   public:
    virtual ~TrainingExecutor() = default;
    virtual bool prefetchesBatches() const = 0;
};

// Runs everything on the thread that called fit, one batch after the other.
class DebugSynchronousTrainingExecutor : public TrainingExecutor {
   public:
    bool prefetchesBatches() const override { return false; }
};

enum class TrainingStatsColor : int32_t { AUTO = 0, NEVER = 1, ALWAYS = 2 };

// What a set of training runs adds to one trainer's fit.
struct TrainingRunControl {
    std::string runName;
    std::optional<std::string> ensembleGroup;
    double ensembleWeight = 1.0;
    // Set by another thread to stop the run after its current batch.
    const std::atomic<bool> *cancelled = nullptr;
    // Evaluated as the test population instead of the recipe's.
    std::shared_ptr<const TrainingData> testData;
    // Evaluate the training population with inference passes after the last epoch, so that the
    // final training statistics are those of the trained model.
    bool evaluateTrainingPopulation = false;
    // Names reported besides the trainer's scalars.
    std::set<std::string> reportNames;
    // Receives the statistics lines instead of standard output; may drop some.
    std::function<void(const std::string &)> statsSink;
};

class Trainer {
   public:
    class Builder;

    // The fit's outcome. Exceptions (from the network, the data or a callback) propagate after
    // the trainer's worker threads have stopped.
    TrainingRunResult fit(const TrainerFitOptions &options);
    // A fit as one run of a set: exceptions are recorded in the result (status failed, or oom for
    // an allocation failure) instead of propagating; a cancelled run ends with status cancelled.
    TrainingRunResult fitRun(const TrainerFitOptions &options, const TrainingRunControl &control);

    // Replaces the recipe for later fits; the model's parameters are kept.
    void setTrainingData(std::shared_ptr<const TrainingData> trainingData);
    // Writes the trained network (its description and parameter values, and with
    // saveOptimizerState the optimizers' state) to a directory. Waits for a running fit to end.
    void saveModel(const std::string &directory, bool overwrite, bool saveOptimizerState) const;

    uint64_t getCompletedTrainingEpochs() const;
    double getCompletedTrainingElapsedSeconds() const;

    const std::shared_ptr<Network> &getNetwork() const { return _network; }
    std::shared_ptr<const TrainingData> getTrainingData() const;
    const std::shared_ptr<TrainingProgram> &getTrainingProgram() const { return _trainingProgram; }
    const std::shared_ptr<Optimizer> &getOptimizer() const { return _optimizer; }
    const TrainingModelSelectionScore &getModelSelectionScore() const { return _modelSelectionScore; }
    // Lets go of what keeps the model-selection function's callable alive.
    void clearModelSelectionScoreAnchor() { _modelSelectionScore.anchor.reset(); }
    // For a garbage collector that breaks a reference cycle through the trainer: drops the handles
    // on the network, optimizer, training program and recipe. The trainer cannot fit afterwards.
    void releaseHandles();
    uint64_t getMaxInFlightBatches() const { return _maxInFlightBatches; }
    double getStatsIntervalSeconds() const { return _statsIntervalSeconds; }
    bool getStatsStderrAlso() const { return _statsStderrAlso; }
    TrainingStatsColor getStatsColor() const { return _statsColor; }
    const std::set<std::string> &getScalarTensorsToReport() const { return _scalarTensorsToReport; }
    const std::optional<std::string> &getSaveModelDirectory() const { return _saveModelDirectory; }
    bool getSaveModelOverwrite() const { return _saveModelOverwrite; }
    const std::optional<DatasetInputBindings> &getInputBindings() const { return _inputBindings; }
    const std::shared_ptr<TrainingExecutor> &getExecutor() const { return _executor; }
    // The placed network of the latest fit, or null before the first.
    std::shared_ptr<PlacedNetwork> getPlacedNetwork() const;

   private:
    Trainer() = default;
    // saveModel for a caller that holds the fit lock.
    void saveModelWhileFitting(const std::string &directory, bool overwrite, bool saveOptimizerState) const;

    std::shared_ptr<Network> _network;
    std::optional<DatasetInputBindings> _inputBindings;
    std::shared_ptr<Optimizer> _optimizer;
    std::shared_ptr<TrainingProgram> _trainingProgram;
    uint64_t _maxInFlightBatches = 32;
    double _statsIntervalSeconds = 10.0;
    bool _statsStderrAlso = false;
    TrainingStatsColor _statsColor = TrainingStatsColor::AUTO;
    std::set<std::string> _scalarTensorsToReport{"loss"};
    std::shared_ptr<TrainingExecutor> _executor;
    std::optional<std::string> _saveModelDirectory;
    bool _saveModelOverwrite = false;
    TrainingModelSelectionScore _modelSelectionScore;
    // What fits change: the recipe, the placed model, the counts. Copies of a trainer share it.
    std::shared_ptr<TrainingFitState> _state;
};

class Trainer::Builder {
   public:
    Builder &network(std::shared_ptr<Network> network);
    Builder &trainingData(std::shared_ptr<const TrainingData> trainingData);
    Builder &inputBindings(DatasetInputBindings inputBindings);
    Builder &optimizer(std::shared_ptr<Optimizer> optimizer);
    Builder &trainingProgram(std::shared_ptr<TrainingProgram> trainingProgram);
    Builder &maxInFlightBatches(uint64_t maxInFlightBatches);
    Builder &statsIntervalSeconds(double seconds);
    Builder &statsStderrAlso(bool also);
    Builder &statsColor(TrainingStatsColor color);
    Builder &scalarTensorsToReport(std::set<std::string> names);
    Builder &executor(std::shared_ptr<TrainingExecutor> executor);
    Builder &saveModelDirectory(std::string directory);
    Builder &saveModelOverwrite(bool overwrite);
    Builder &modelSelectionScore(TrainingModelSelectionScore score);

    // std::invalid_argument when there is no recipe, no network (given, or named by the program's
    // phases), phases of several networks, fewer than one batch in flight or a negative or NaN
    // statistics interval.
    Trainer build() const;

   private:
    std::shared_ptr<Network> _network;
    std::shared_ptr<const TrainingData> _trainingData;
    std::optional<DatasetInputBindings> _inputBindings;
    std::shared_ptr<Optimizer> _optimizer;
    std::shared_ptr<TrainingProgram> _trainingProgram;
    uint64_t _maxInFlightBatches = 32;
    double _statsIntervalSeconds = 10.0;
    bool _statsStderrAlso = false;
    TrainingStatsColor _statsColor = TrainingStatsColor::AUTO;
    std::set<std::string> _scalarTensorsToReport{"loss"};
    std::shared_ptr<TrainingExecutor> _executor;
    std::optional<std::string> _saveModelDirectory;
    bool _saveModelOverwrite = false;
    TrainingModelSelectionScore _modelSelectionScore;
};

}  // namespace Kavo
