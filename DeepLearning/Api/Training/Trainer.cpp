/*
 * Builds trainers from checked settings and runs their fits, cancellable runs and model saves.
 * Builder collects the settings and build() validates them, then hands the trainer a fresh
 * TrainingFitState that holds the recipe, the latest placement and the counts. fit and fitRun pass
 * that state to runTrainingFit and then save the placement it left there. Two locks guard the
 * state: fitMutex is held for a whole fit including its save, while mutex is taken briefly around
 * single fields, so the getters answer during a fit. Where both are needed, fitMutex is taken
 * first.
 */
#include "DeepLearning/Api/Training/Trainer.h"

#include <cmath>
#include <filesystem>
#include <new>
#include <stdexcept>

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Training/ExceptionDescription.h"
#include "DeepLearning/Api/Training/TrainingProgram.h"
#include "DeepLearning/Api/Training/TrainingLoop.h"

namespace Kavo {
namespace {

// An exception_ptr cannot be inspected directly, so it is rethrown here to test its type. Failures
// of other types are recognised by their message text.
bool isOutOfMemory(const ExceptionDescription &description, const std::exception_ptr &exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::bad_alloc &) {
        return true;
    } catch (...) {
    }
    // The search is case-sensitive: "GPU out of memory" does not contain "Out of memory", so both
    // spellings are looked for.
    return description.message.find("Out of memory") != std::string::npos ||
           description.message.find("GPU out of memory") != std::string::npos;
}

// The save that ends a fit refuses an existing directory without save_model_overwrite: refused
// before the fit trains, in the trainer's own terms (an earlier fit's save is the usual cause).
void refuseExistingSaveDirectory(const std::optional<std::string> &directory, bool overwrite) {
    if (!directory || overwrite)
        return;
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // existing. The error_code overload keeps a failed lookup from throwing here.
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(*directory, error)))
        return;
    throw std::runtime_error("Trainer: save_model_dir " + *directory +
                             " already exists (every fit saves the trained network there); pass save_model_overwrite=True "
                             "to the Trainer to replace it, or choose another save_model_dir.");
}

void refuseReleasedNetwork(const std::shared_ptr<Network> &network) {
    if (network == nullptr)
        throw std::runtime_error("Trainer: this trainer's network was released by the garbage collector; build a new Trainer.");
}

}  // namespace

// ---------------------------------------------------------------- Builder

Trainer::Builder &Trainer::Builder::network(std::shared_ptr<Network> network) {
    // May stay unset when the training program's phases name the network; build() then takes it
    // from them.
    _network = std::move(network);
    return *this;
}
Trainer::Builder &Trainer::Builder::trainingData(std::shared_ptr<const TrainingData> trainingData) {
    _trainingData = std::move(trainingData);
    return *this;
}
Trainer::Builder &Trainer::Builder::inputBindings(DatasetInputBindings inputBindings) {
    _inputBindings = std::move(inputBindings);
    return *this;
}
Trainer::Builder &Trainer::Builder::optimizer(std::shared_ptr<Optimizer> optimizer) {
    _optimizer = std::move(optimizer);
    return *this;
}
Trainer::Builder &Trainer::Builder::trainingProgram(std::shared_ptr<TrainingProgram> trainingProgram) {
    // Without a program the fit makes up one step that updates every trainable parameter.
    _trainingProgram = std::move(trainingProgram);
    return *this;
}
Trainer::Builder &Trainer::Builder::maxInFlightBatches(uint64_t maxInFlightBatches) {
    _maxInFlightBatches = maxInFlightBatches;
    return *this;
}
Trainer::Builder &Trainer::Builder::statsIntervalSeconds(double seconds) {
    // Stored unchecked; build() refuses negative values and NaN.
    _statsIntervalSeconds = seconds;
    return *this;
}
Trainer::Builder &Trainer::Builder::statsStderrAlso(bool also) {
    _statsStderrAlso = also;
    return *this;
}
Trainer::Builder &Trainer::Builder::statsColor(TrainingStatsColor color) {
    _statsColor = color;
    return *this;
}
Trainer::Builder &Trainer::Builder::scalarTensorsToReport(std::set<std::string> names) {
    // Replaces the default set {"loss"} rather than adding to it, so a set without "loss" also
    // takes the loss off the statistics lines.
    _scalarTensorsToReport = std::move(names);
    return *this;
}
Trainer::Builder &Trainer::Builder::executor(std::shared_ptr<TrainingExecutor> executor) {
    // Left null, batches are prefetched; an executor decides through prefetchesBatches().
    _executor = std::move(executor);
    return *this;
}
Trainer::Builder &Trainer::Builder::saveModelDirectory(std::string directory) {
    // An empty string still counts as a given directory, and build() refuses it; not calling this
    // setter means that no save follows a fit.
    _saveModelDirectory = std::move(directory);
    return *this;
}
Trainer::Builder &Trainer::Builder::saveModelOverwrite(bool overwrite) {
    _saveModelOverwrite = overwrite;
    return *this;
}
Trainer::Builder &Trainer::Builder::modelSelectionScore(TrainingModelSelectionScore score) {
    _modelSelectionScore = std::move(score);
    return *this;
}

Trainer Trainer::Builder::build() const {
    if (_trainingData == nullptr)
        throw std::invalid_argument("Trainer requires training data.");
    // A local copy, because the program may supply the network and build() leaves the builder
    // unchanged.
    std::shared_ptr<Network> network = _network;
    if (_trainingProgram) {
        for (const std::shared_ptr<TrainingStep> &step : _trainingProgram->getSteps())
            for (const std::shared_ptr<TrainingPhase> &phase : step->getPhases()) {
                const std::shared_ptr<Network> &phaseNetwork = phase->getNetwork();
                // A phase without a network adds no constraint. Otherwise the first one found is
                // adopted when none was given, and later phases must point to the same object:
                // networks are compared by pointer, not by name.
                if (phaseNetwork == nullptr)
                    continue;
                if (network == nullptr)
                    network = phaseNetwork;
                else if (phaseNetwork != network)
                    throw std::invalid_argument("Trainer: training phase '" + phase->getName() + "' belongs to network '" +
                                                phaseNetwork->getNetworkName() + "', but the trainer trains network '" +
                                                network->getNetworkName() + "'; a trainer trains one network.");
            }
    }
    if (network == nullptr)
        throw std::invalid_argument("Trainer requires a network: give one, or a training program whose phases name it.");
    if (_maxInFlightBatches == 0)
        throw std::invalid_argument("Trainer max_in_flight_batches must be >= 1.");
    // The negated comparison also catches NaN, for which seconds < 0.0 would be false.
    if (!(_statsIntervalSeconds >= 0.0))
        throw std::invalid_argument("Trainer stats_interval_s must be >= 0.");
    if (_saveModelDirectory && _saveModelDirectory->empty())
        throw std::invalid_argument("Trainer save_model_dir must not be empty.");

    Trainer trainer;
    trainer._network = std::move(network);
    trainer._inputBindings = _inputBindings;
    trainer._optimizer = _optimizer;
    trainer._trainingProgram = _trainingProgram;
    trainer._maxInFlightBatches = _maxInFlightBatches;
    trainer._statsIntervalSeconds = _statsIntervalSeconds;
    trainer._statsStderrAlso = _statsStderrAlso;
    trainer._statsColor = _statsColor;
    trainer._scalarTensorsToReport = _scalarTensorsToReport;
    trainer._executor = _executor;
    trainer._saveModelDirectory = _saveModelDirectory;
    trainer._saveModelOverwrite = _saveModelOverwrite;
    trainer._modelSelectionScore = _modelSelectionScore;
    // Each build() makes a new state, so two trainers from one builder have separate counts and
    // placements, though they share the network, optimizer and program objects.
    trainer._state = std::make_shared<TrainingFitState>();
    trainer._state->trainingData = _trainingData;
    return trainer;
}

// ---------------------------------------------------------------- Trainer

TrainingRunResult Trainer::fit(const TrainerFitOptions &options) {
    // Must come first, since the network's name is read below.
    refuseReleasedNetwork(_network);
    std::lock_guard<std::mutex> fitLock(_state->fitMutex);
    TrainingRunResult result;
    result.runName = _network->getNetworkName();
    // Checked under the fit lock, so a save by an earlier fit of this trainer has finished and is
    // seen.
    refuseExistingSaveDirectory(_saveModelDirectory, _saveModelOverwrite);
    result.status = TrainingRunStatus::RUNNING;
    runTrainingFit(*this, *_state, options, TrainingRunControl{}, result);
    if (_saveModelDirectory) {
        // saveModel would lock fitMutex again, and a std::mutex cannot be locked twice by one
        // thread. The result names the directory only after the save has succeeded.
        saveModelWhileFitting(*_saveModelDirectory, _saveModelOverwrite, true);
        result.savedModelDirectory = _saveModelDirectory;
        result.savedModelNetworkName = _network->getNetworkName();
    }
    return result;
}

TrainingRunResult Trainer::fitRun(const TrainerFitOptions &options, const TrainingRunControl &control) {
    TrainingRunResult result;
    // Runs outside the try block, so it must cope with a released network: the name then stays as
    // the control gave it, and the check below records the failure.
    result.runName = control.runName.empty() && _network ? _network->getNetworkName() : control.runName;
    result.ensembleGroup = control.ensembleGroup;
    result.ensembleWeight = control.ensembleWeight;
    try {
        refuseReleasedNetwork(_network);
        std::lock_guard<std::mutex> fitLock(_state->fitMutex);
        // Looked at after the lock is taken, so a run cancelled while it waited for another fit
        // ends without training.
        if (control.cancelled && control.cancelled->load()) {
            result.status = TrainingRunStatus::CANCELLED;
            return result;
        }
        refuseExistingSaveDirectory(_saveModelDirectory, _saveModelOverwrite);
        result.status = TrainingRunStatus::RUNNING;
        runTrainingFit(*this, *_state, options, control, result);
        if (_saveModelDirectory) {
            // Still inside the try block: a failed save turns a completed run into a failed one,
            // with the statistics gathered so far left in the result.
            saveModelWhileFitting(*_saveModelDirectory, _saveModelOverwrite, true);
            result.savedModelDirectory = _saveModelDirectory;
            result.savedModelNetworkName = _network->getNetworkName();
        }
    } catch (const TrainingCancelled &) {
        result.status = TrainingRunStatus::CANCELLED;
    } catch (...) {
        const std::exception_ptr exception = std::current_exception();
        const ExceptionDescription description = describeException(exception);
        // The order decides: an interrupt is reported as such even if its message mentions memory.
        result.status = description.interrupted               ? TrainingRunStatus::INTERRUPTED
                        : isOutOfMemory(description, exception) ? TrainingRunStatus::OOM
                                                                : TrainingRunStatus::FAILED;
        result.exceptionType = description.type;
        result.exceptionMessage = description.message;
    }
    return result;
}

void Trainer::setTrainingData(std::shared_ptr<const TrainingData> trainingData) {
    if (trainingData == nullptr)
        throw std::invalid_argument("Trainer.set_data requires training data.");
    // Takes the short lock, not fitMutex: a running fit copied its recipe pointer at the start and
    // goes on with that one.
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->trainingData = std::move(trainingData);
}

void Trainer::releaseHandles() {
    // These three handles belong to this object alone, but the recipe lives in the shared state,
    // so copies of the trainer lose it too.
    _network.reset();
    _optimizer.reset();
    _trainingProgram.reset();
    std::shared_ptr<const TrainingData> released;
    {
        // The recipe is let go of after the lock: its last owner may release Python objects.
        std::lock_guard<std::mutex> lock(_state->mutex);
        released.swap(_state->trainingData);
    }
}

std::shared_ptr<const TrainingData> Trainer::getTrainingData() const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->trainingData;
}

std::shared_ptr<PlacedNetwork> Trainer::getPlacedNetwork() const {
    // During a fit this is already the placement being trained, as it is published before the
    // first batch.
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->placed;
}

uint64_t Trainer::getCompletedTrainingEpochs() const {
    // Rises after an epoch's training batches, before its evaluations; a restart sets it back to
    // the count at the start of the fit.
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->completedEpochs;
}

double Trainer::getCompletedTrainingElapsedSeconds() const {
    // Added to when a fit ends, whether it succeeds or throws, so a running fit's time is not in
    // it yet. The save after a fit is not counted.
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->elapsedSeconds;
}

void Trainer::saveModel(const std::string &directory, bool overwrite, bool saveOptimizerState) const {
    std::lock_guard<std::mutex> fitLock(_state->fitMutex);
    saveModelWhileFitting(directory, overwrite, saveOptimizerState);
}

// The caller must hold fitMutex, so that no fit changes the parameters while they are written. The
// local shared_ptr keeps the placement alive for the length of the save.
void Trainer::saveModelWhileFitting(const std::string &directory, bool overwrite, bool saveOptimizerState) const {
    if (directory.empty())
        throw std::invalid_argument("Trainer.save_model: the directory must not be empty.");
    std::shared_ptr<PlacedNetwork> placed = getPlacedNetwork();
    if (placed == nullptr)
        throw std::runtime_error("Trainer.save_model: the trainer has not been fitted yet, so there is no trained model to save.");
    placed->save(directory, overwrite, saveOptimizerState);
}

}  // namespace Kavo
