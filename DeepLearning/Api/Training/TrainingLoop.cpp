/*
 * Runs one fit: it places the network, opens batch sessions, trains epoch by epoch, evaluates,
 * selects the best model, stops early or restarts, and fills the run result. runTrainingFit
 * creates a TrainingLoop for the fit and adds its duration to the shared TrainingFitState. Within
 * the loop, prepare() must run before the epochs, and its preparePlacement comes before
 * openSessions, which needs the feeds and the placement. Each batch then goes from a prefetcher
 * through a BatchFeed to the placed network, and PassFigureReader and FigureAverager turn the
 * outputs into statistics. State shared with other threads is touched under state.mutex in short
 * sections, never across a batch.
 */
#include "DeepLearning/Api/Training/TrainingLoop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "DeepLearning/Api/Data/NamedDataset.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Optimizers/OptimizerSerialization.h"
#include "DeepLearning/Api/Training/ExceptionDescription.h"
#include "DeepLearning/Api/Training/TrainingProgram.h"
#include "DeepLearning/Implementation/Data/DataTypeText.h"
#include "DeepLearning/Implementation/Device/Event.h"
#include "DeepLearning/Implementation/Expression/StampedExecutionPlan.h"
#include "DeepLearning/Implementation/Layers/BatchExampleError.h"
#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "DeepLearning/Api/Training/BatchFeed.h"
#include "DeepLearning/Api/Training/BatchPrefetcher.h"
#include "DeepLearning/Api/Training/DeviceDatasetStorage.h"
#include "DeepLearning/Api/Training/PassFigures.h"
#include "DeepLearning/Api/Training/StatsPrinter.h"
#include "Utilities/Random/Philox.h"

namespace Kavo {
namespace {

using KavoImplementation::BatchExampleError;
using KavoImplementation::Event;
using KavoImplementation::LogicalTensor;
using KavoImplementation::PhysicalParameter;
using KavoImplementation::StampedPlanTally;
using KavoImplementation::copyBytes;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot make a duration negative.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A layer names a failing example by its row in the batch; the user needs the dataset example
// the row holds, which the session that picked the batch recorded.
[[noreturn]] void throwNamingDatasetExample(const BatchExampleError &error, const Batch &datasetBatch, ExampleType split) {
    const char *splitName = split == ExampleType::TRAIN ? "training" : split == ExampleType::VALIDATE ? "validation" : "test";
    const std::string row = "example " + std::to_string(error.row()) + " of a " + splitName + " batch";
    // Without recorded indices, or with a row beyond them, the message names the row alone. With
    // indices {7, 2, 9, 40} and row 3 of a training batch it names "dataset example 40 (example 3
    // of a training batch)".
    const std::shared_ptr<const std::vector<uint64_t>> &examples = datasetBatch.getExampleIndices();
    if (examples == nullptr || error.row() >= examples->size())
        throw std::runtime_error(error.namingExample(row));
    throw std::runtime_error(error.namingExample("dataset example " + std::to_string((*examples)[error.row()]) + " (" + row + ")"));
}

// Places a copy of the network for training. The copy has no default optimizer: the loop binds
// every parameter's optimizer itself (a step's, the trainer's or the network's).
std::shared_ptr<PlacedNetwork> placeForTraining(const Network &network, uint32_t batchSize, uint64_t initialization) {
    // The optimizer and the seed are set on this copy, so the caller's network object keeps its
    // own settings.
    Network copy = network;
    copy.setDefaultOptimizer(nullptr);
    // Initialization 0 keeps the network's own seed, so a first fit starts from the values the
    // user's seed gives. Each restart passes a higher number, which is mixed into the seed to draw
    // other initial values.
    if (initialization != 0)
        copy.setParameterInitializationSeed(KavoImplementation::Philox::mix(network.getParameterInitializationSeed() ^ KavoImplementation::Philox::mix(initialization)));
    std::vector<Event> initDone;
    std::shared_ptr<PlacedNetwork> placed = copy.place(batchSize, initDone, false, {}, 0, false);
    // Initialization is waited for here, because callers may read or overwrite the parameters
    // right after this returns.
    for (Event &event : initDone)
        event.synchronize();
    return placed;
}

// Copies every parameter value of one placement into the same parameter of another.
void copyParameterValues(const PlacedNetwork &from, const PlacedNetwork &to) {
    // Reads stamp 0 of the source and writes it to every stamp of the target. Both sides are
    // synchronized before the bytes are touched. Parameters are matched by reference because the
    // two placements hold different objects.
    for (const BoundParameter &source : from.getBoundParameters()) {
        BoundParameter target = to.resolveParameterReference(source.getReference());
        source.synchronize(0);
        const KavoImplementation::Tensor &value = source.getStorage(0);
        for (uint32_t stamp = 0; stamp < target.getNumStamps(); ++stamp) {
            target.synchronize(stamp);
            const KavoImplementation::Tensor &destination = target.getStorage(stamp);
            // Only the batch size may differ between the placements; a parameter whose size
            // depended on it would fail this check.
            KAVO_CHECK(destination.getArraySizeInBytes() == value.getArraySizeInBytes());
            copyBytes(destination.getMemPtr(), value.getMemPtr(), value.getArraySizeInBytes());
        }
    }
}

// The parameter values of a placement, kept on the host to be written back later.
class ParameterSnapshot {
   public:
    // Replaces an earlier snapshot with the values of stamp 0. Optimizer state is not part of it.
    void take(const PlacedNetwork &placed) {
        _values.clear();
        for (const BoundParameter &parameter : placed.getBoundParameters()) {
            parameter.synchronize(0);
            const KavoImplementation::Tensor &storage = parameter.getStorage(0);
            std::vector<uint8_t> bytes(storage.getArraySizeInBytes());
            copyBytes(bytes.data(), storage.getMemPtr(), bytes.size());
            _values.emplace_back(parameter, std::move(bytes));
        }
    }
    // True before the first take(), and also after taking a network without parameters.
    bool empty() const { return _values.empty(); }
    // Writes the values into the same parameters of a placement (the one they were taken from, or
    // a later placement of the same network).
    void restoreInto(const PlacedNetwork &placed) const {
        for (const auto &[source, bytes] : _values) {
            // The stored handle belongs to the placement the values came from, which a restart may
            // have replaced, so the parameter is looked up again in the given one.
            BoundParameter parameter = placed.resolveParameterReference(source.getReference());
            for (uint32_t stamp = 0; stamp < parameter.getNumStamps(); ++stamp) {
                parameter.synchronize(stamp);
                const KavoImplementation::Tensor &storage = parameter.getStorage(stamp);
                KAVO_CHECK(storage.getArraySizeInBytes() == bytes.size());
                copyBytes(storage.getMemPtr(), bytes.data(), bytes.size());
            }
        }
    }

   private:
    std::vector<std::pair<BoundParameter, std::vector<uint8_t>>> _values;
};

// Batches a session keeps buffers for, per split: the trainer's bound on batches in flight, but no
// more than fit in 256 MiB of buffers (and at least 2, so one batch loads while one trains) or a
// session takes.
uint64_t sessionQueueDepth(const FieldRequirements &requirements, const DatasetSchema &schema, uint32_t batchSize,
                           uint64_t maxInFlightBatches) {
    // 268435456 bytes. A 4-byte field of 3x224x224 at batch size 256 takes 154140672 bytes per
    // batch, which fits once and is raised to 2. A 4-byte 28x28 field at batch size 64 takes
    // 200704 bytes, which fits 1337 times, so there the trainer's limit or the session's decides.
    constexpr uint64_t bufferBudget = uint64_t(256) << 20;
    uint64_t bytesPerBatch = 0;
    for (const auto &[fieldId, requirement] : requirements) {
        const DatasetField &field = schema.getField(fieldId);
        if (requirement.raggedTensorDescriptor) {
            bytesPerBatch += requirement.raggedTensorDescriptor->values.getArraySizeInBytes();
            // Besides the values, a ragged field is charged one 8-byte entry per example plus one:
            // 520 bytes at batch size 64.
            bytesPerBatch += (uint64_t(batchSize) + 1) * 8;
            continue;
        }
        uint64_t bytes = storedElementSize(field.dataType) * batchSize;
        // A field without dimensions holds one element per example and keeps the size computed
        // above.
        for (uint64_t dimension : field.dimensions)
            bytes *= dimension;
        bytesPerBatch += bytes;
    }
    // With no field to load the budget sets no limit, which also avoids a division by zero. The
    // floor of 2 applies to the budget alone: a trainer limit of 1 still gives a depth of 1.
    const uint64_t affordable = bytesPerBatch == 0 ? maxInFlightBatches : std::max<uint64_t>(2, bufferBudget / bytesPerBatch);
    return std::min({maxInFlightBatches, affordable, MAX_IN_FLIGHT_BATCHES});
}

// The step bindings that feed validation and test batches: those of every step, so each phase
// reads the fields its steps read. Two steps binding one input to different fields leave no single
// field for the evaluation batches, and are refused.
std::vector<TrainingInputBinding> evaluationBindings(const std::vector<StepExecutable> &executables) {
    // Keeps the first binding seen for each network input. If two steps both bind "x" to "image",
    // one entry remains; if the second binds "x" to "mask", the call throws.
    std::vector<TrainingInputBinding> bindings;
    // Which step each kept binding came from, needed only for the error message.
    std::map<std::string, std::string> stepOf;
    for (const StepExecutable &executable : executables)
        for (const TrainingInputBinding &binding : executable.inputBindings) {
            auto same = std::find_if(bindings.begin(), bindings.end(), [&](const TrainingInputBinding &held) {
                return held.getNetworkInputName() == binding.getNetworkInputName();
            });
            if (same == bindings.end()) {
                bindings.push_back(binding);
                stepOf[binding.getNetworkInputName()] = executable.name;
            } else if (same->getBatchInputName() != binding.getBatchInputName()) {
                throw std::invalid_argument("Trainer: training steps '" + stepOf[binding.getNetworkInputName()] + "' and '" +
                                            executable.name + "' bind network input '" + binding.getNetworkInputName() +
                                            "' to different dataset fields ('" + same->getBatchInputName() + "' and '" +
                                            binding.getBatchInputName() +
                                            "'); validation and test batches are fed through one set of bindings.");
            }
        }
    return bindings;
}

// Condenses the averaged figures into the form that the model-selection score reads. The loss is
// optional and is also what early completion and restarts watch.
TrainingPhaseStatistics phaseStatistics(const FigureAverager &figures) {
    TrainingPhaseStatistics statistics;
    statistics.loss = figures.objective();
    for (const auto &[name, value] : figures.losses())
        statistics.losses[name] = value;
    for (const auto &[name, value] : figures.metrics())
        statistics.metrics[name] = value;
    return statistics;
}

// What one evaluation of a population gave.
struct Evaluation {
    FigureAverager figures;
    // Batches actually run; callers treat 0 as "this population has no figures" and skip it.
    uint64_t batches = 0;
    double seconds = 0.0;
};

// Lives for one fit. It keeps references to the constructor's arguments, so all of them must
// outlive it. The vectors _executables, _stepFeeds and _selection share one index, the step's
// position in the program, and preparePlacement rebuilds them together.
class TrainingLoop {
   public:
    TrainingLoop(const Trainer &trainer, TrainingFitState &state, const TrainerFitOptions &options,
                 const TrainingRunControl &control)
        : _trainer(trainer),
          _state(state),
          _options(options),
          _control(control),
          _printer(trainer.getStatsIntervalSeconds(), trainer.getStatsStderrAlso(), trainer.getStatsColor(), control.statsSink,
                   trainer.getScalarTensorsToReport().count("loss") != 0) {}

    // The parameters' training switches go back to what the user set, however the fit ends.
    ~TrainingLoop() { restoreUserParameterSelection(); }

    void run(TrainingRunResult &result);

   private:
    void prepare();
    void preparePlacement(bool freshInitialization);
    void openSessions();
    void bindOptimizers();
    void noteSharedOptimizer();
    void applyParameterSelection(size_t executable);
    void restoreUserParameterSelection();

    FigureAverager trainEpoch(uint64_t epochIndex, uint64_t epochNumber);
    Evaluation evaluate(const std::shared_ptr<BatchSession> &session, ExampleType split, BatchFeed &feed);
    TrainingStatsSnapshot snapshot(TrainingEventPhase phase, const FigureAverager &figures, uint64_t epochNumber) const;
    // Between batches: a cancelled run ends; the user's interrupt is looked for now and then.
    void checkCancelled() {
        // The flag is read before each batch, so a batch already started is finished. The
        // exception unwinds through run(), and Trainer::fitRun turns it into the status CANCELLED.
        if (_control.cancelled && _control.cancelled->load())
            throw TrainingCancelled{};
        const Clock::time_point now = Clock::now();
        // The interrupt check is limited to once per 50 ms, so that very short batches do not pay
        // for it each time.
        if (now - _lastInterruptCheck >= std::chrono::milliseconds(50)) {
            _lastInterruptCheck = now;
            checkTrainingInterrupt();
        }
    }

    const Trainer &_trainer;
    TrainingFitState &_state;
    const TrainerFitOptions &_options;
    const TrainingRunControl &_control;
    StatsPrinter _printer;

    // The fit's own hold on the recipe, so replacing the trainer's recipe meanwhile does not
    // affect this fit.
    std::shared_ptr<const TrainingData> _data;
    uint32_t _batchSize = 0;
    std::shared_ptr<PlacedNetwork> _placed;
    std::vector<StepExecutable> _executables;
    std::vector<BatchFeed> _stepFeeds;
    std::unique_ptr<BatchFeed> _evaluationFeed;
    // Set only when the run control brings its own test data; otherwise test batches go through
    // _evaluationFeed.
    std::unique_ptr<BatchFeed> _testFeed;
    // Built for one placement, so it is made anew whenever preparePlacement runs.
    std::unique_ptr<PassFigureReader> _reader;
    std::set<std::string> _reportedOutputs;
    // Per executable, per bound parameter (in getBoundParameters order): whether the step updates it.
    std::vector<std::vector<bool>> _selection;
    // The switch positions found before the loop changed any, in the same parameter order as the
    // inner vectors of _selection.
    std::vector<std::pair<BoundParameter, bool>> _userSelection;
    // True while the switches may differ from the user's; makes restoring a no-op otherwise.
    bool _selectionApplied = false;
    // Whether a step of the program accumulates gradients (passes then keep theirs).
    bool _anyStepAccumulates = false;

    std::shared_ptr<BatchSession> _trainSession;
    // The default population's entry is the training session itself; the others have sessions of
    // their own.
    std::map<std::string, std::shared_ptr<BatchSession>> _validationSessions;
    std::shared_ptr<BatchSession> _testSession;
    DeviceDatasetStorageReport _storageReport;

    Clock::time_point _fitStart;
    Clock::time_point _lastInterruptCheck = Clock::now();
    // Counts batches over the whole fit, however many passes each takes, and runs on through
    // restarts, as does _samples.
    uint64_t _steps = 0;
    uint64_t _samples = 0;
    // The trainer's epoch count at which this fit ends, earlier fits included.
    uint64_t _epochTarget = 0;
    uint64_t _stepsPerEpoch = 0;
    // Training figures of the last finished epoch, kept so they can be printed after the
    // evaluations.
    TrainingStatsSnapshot _latestTrain;
    // The FLOPs of the plans one training pass (every step) and one evaluation pass run, measured
    // on the first batch of each in a fit; the settings every trained parameter's optimizer shares.
    std::optional<uint64_t> _trainFlopsPerBatch;
    std::optional<uint64_t> _evaluationFlopsPerBatch;
    std::optional<double> _learningRate;
    std::optional<double> _momentum;
    double _learningRateDecay = 0.0;
};

void TrainingLoop::prepare() {
    {
        // The lock covers only the copy of the pointer; the placement that follows may take long.
        std::lock_guard<std::mutex> lock(_state.mutex);
        _data = _state.trainingData;
    }
    KAVO_CHECK(_data != nullptr);
    const uint64_t batchSize = _data->getBatching().getBatchSize();
    // Checked before the cast, which would turn 4294967296 into 0.
    if (batchSize > std::numeric_limits<uint32_t>::max())
        throw std::invalid_argument("Trainer: batch size " + std::to_string(batchSize) + " is larger than 4294967295.");
    _batchSize = static_cast<uint32_t>(batchSize);

    _reportedOutputs = _trainer.getScalarTensorsToReport();
    // "loss" stands for the training objective, not for a network output, so it is not looked up
    // among the outputs. The constructor has already told the printer whether to show it.
    _reportedOutputs.erase("loss");
    _reportedOutputs.insert(_control.reportNames.begin(), _control.reportNames.end());
    // An output named "accuracy" is reported even when nobody asked for it.
    for (const std::shared_ptr<Layer> &layer : _trainer.getNetwork()->getLayers())
        if (auto output = std::dynamic_pointer_cast<NetworkOutput>(layer))
            if (output->getName() == "accuracy")
                _reportedOutputs.insert("accuracy");

    // The feeds built here tell openSessions which fields to load, and the placement tells it for
    // which device.
    preparePlacement(false);
    openSessions();
}

// Places the network when it has no placement at this batch size yet (carrying over the values of
// an earlier placement), or afresh from new initial values; then compiles the program against it.
void TrainingLoop::preparePlacement(bool freshInitialization) {
    std::shared_ptr<PlacedNetwork> previous;
    uint32_t previousBatchSize;
    uint64_t initialization;
    {
        // Copies what is needed and lets go of the lock, so that getters are not blocked while the
        // network is placed.
        std::lock_guard<std::mutex> lock(_state.mutex);
        previous = _state.placed;
        previousBatchSize = _state.placedBatchSize;
        initialization = _state.initializations;
    }
    // Must run before _userSelection is rebuilt below: switches left as a step set them would
    // otherwise be recorded as the user's choice.
    restoreUserParameterSelection();
    // Three cases: a restart takes a new placement with the next initialization number, an
    // unchanged batch size keeps the placement with its values and optimizers, and anything else
    // places anew. The number goes from 0 to 1 on the first restart and is stored only once the
    // placement has succeeded.
    if (freshInitialization) {
        _placed = placeForTraining(*_trainer.getNetwork(), _batchSize, initialization + 1);
        std::lock_guard<std::mutex> lock(_state.mutex);
        _state.initializations = initialization + 1;
    } else if (previous && previousBatchSize == _batchSize) {
        _placed = previous;
    } else {
        _placed = placeForTraining(*_trainer.getNetwork(), _batchSize, initialization);
        // Overwrites the fresh initial values, so training continues where the earlier placement
        // stopped. Only parameter values are carried over; bindOptimizers gives the new placement
        // its optimizers.
        if (previous)
            copyParameterValues(*previous, *_placed);
    }
    {
        // From here on Trainer::getPlacedNetwork returns this placement, even though the steps
        // below may still throw.
        std::lock_guard<std::mutex> lock(_state.mutex);
        _state.placed = _placed;
        _state.placedBatchSize = _batchSize;
    }

    if (_trainer.getTrainingProgram()) {
        // Compiled again for each placement, because the steps resolve their parameters against
        // it.
        _executables = _trainer.getTrainingProgram()->compile(*_placed, true);
        if (_executables.empty())
            throw std::invalid_argument("Trainer: the training program has no enabled step with an enabled phase.");
    } else {
        // Stands in for a program: one step over every trainable parameter, so that the code below
        // needs no separate path.
        StepExecutable executable;
        executable.name = "train";
        for (const BoundParameter &parameter : _placed->getBoundParameters())
            if (parameter.isTrainable())
                executable.resolvedUpdateParameters.push_back(parameter);
        executable.initialized = true;
        _executables = {std::move(executable)};
    }
    // Recomputed here because trainEpoch relies on it: a single accumulating step changes how the
    // passes of all steps treat their gradients.
    _anyStepAccumulates = false;
    for (const StepExecutable &executable : _executables) {
        if (executable.gradientClearPolicy != TrainingStep::GradientClearPolicy::ACCUMULATE)
            continue;
        _anyStepAccumulates = true;
        for (const BoundParameter &parameter : executable.resolvedUpdateParameters)
            if (parameter.physical(0).usesSparseRowUpdates())
                throw std::invalid_argument("Trainer: training step '" + executable.name + "' accumulates gradients, but parameter '" +
                                            parameter.getName() +
                                            "' is updated by sparse rows, whose gradients cannot be accumulated; use "
                                            "GradientClearPolicy.clear_before_step or dense gradients (sparse_gradients=False).");
    }
    // This order matters: the second call reads the optimizers that the first one binds.
    bindOptimizers();
    noteSharedOptimizer();
    // The operation counts belong to the plans of the former placement, so the next batches
    // measure them again.
    _trainFlopsPerBatch.reset();
    _evaluationFlopsPerBatch.reset();

    // The order of this list fixes the index used by both _userSelection and _selection.
    const std::vector<BoundParameter> all = _placed->getBoundParameters();
    _userSelection.clear();
    for (const BoundParameter &parameter : all) {
        _userSelection.emplace_back(parameter, parameter.isTrainingEnabled());
        // Every fit (and every restart) accumulates from zero: gradients an earlier fit kept are stale.
        parameter.physical(0).forgetKeptGradient();
    }
    _selection.clear();
    // One row of flags per step. With parameters a, b and c, a step that updates only c gets
    // {false, false, true}. Parameters are compared by reference, since the step holds handles of
    // its own.
    for (const StepExecutable &executable : _executables) {
        std::vector<bool> selected(all.size(), false);
        for (const BoundParameter &parameter : executable.resolvedUpdateParameters)
            for (size_t i = 0; i < all.size(); ++i)
                if (all[i].getReference() == parameter.getReference())
                    selected[i] = true;
        _selection.push_back(std::move(selected));
    }
    _reader = std::make_unique<PassFigureReader>(_placed->getNetwork(), _placed->getStampedNetwork(0), _reportedOutputs);

    const NamedDataset &dataset = *_data->getDataset();
    _stepFeeds.clear();
    for (const StepExecutable &executable : _executables)
        _stepFeeds.emplace_back(*_trainer.getNetwork(), dataset, _trainer.getInputBindings(), executable.inputBindings, _batchSize);
    // Validation and test batches pass through one feed, so conflicting step bindings are refused
    // here, before any batch is trained.
    const std::vector<TrainingInputBinding> evaluationStepBindings = evaluationBindings(_executables);
    _evaluationFeed = std::make_unique<BatchFeed>(*_trainer.getNetwork(), dataset, _trainer.getInputBindings(),
                                                  evaluationStepBindings, _batchSize);
    // The network is placed for a single batch size, so test data batched differently cannot be
    // fed to it.
    if (_control.testData) {
        if (_control.testData->getBatching().getBatchSize() != _batchSize)
            throw std::invalid_argument("Trainer: the test data's batch size " +
                                        std::to_string(_control.testData->getBatching().getBatchSize()) +
                                        " differs from the training data's " + std::to_string(_batchSize) + ".");
        _testFeed = std::make_unique<BatchFeed>(*_trainer.getNetwork(), *_control.testData->getDataset(),
                                                _trainer.getInputBindings(), evaluationStepBindings, _batchSize);
    }
}

// The learning rate and momentum statistics report: those of the one optimizer setting every
// trained parameter uses (the network's default optimizer, say); none when parameters differ.
void TrainingLoop::noteSharedOptimizer() {
    // Cleared first, so that the early returns below leave "not known" rather than the values of a
    // former placement.
    _learningRate.reset();
    _momentum.reset();
    _learningRateDecay = 0.0;
    std::optional<nlohmann::json> shared;
    for (const BoundParameter &parameter : _placed->getBoundParameters()) {
        PhysicalParameter &physical = parameter.physical(0);
        const auto *optimizer = dynamic_cast<const Optimizer *>(physical.getOptimizer().get());
        // Parameters without a gradient are not trained and do not count, nor do those whose
        // optimizer is not an Optimizer.
        if (!physical.getGradient().has_value() || optimizer == nullptr)
            continue;
        // Compares settings, not objects: two optimizers built separately with equal settings
        // count as shared.
        nlohmann::json settings = optimizerArchitectureJson(*optimizer);
        if (shared && *shared != settings)
            return;
        shared = std::move(settings);
    }
    // Muon hands some parameters to its fallback optimizer, whose settings are its own.
    if (!shared || shared->contains("fallback_optimizer"))
        return;
    // A missing key or a value that is not a number gives no figure instead of an exception from
    // the JSON library.
    auto number = [&](const char *key) -> std::optional<double> {
        if (shared->contains(key) && shared->at(key).is_number())
            return shared->at(key).get<double>();
        return std::nullopt;
    };
    // Sgd names its rate initialLearningRate (decayed per epoch); the others name it alpha.
    _learningRate = number("initialLearningRate");
    // Decay is read only together with initialLearningRate; for the other optimizers it stays 0,
    // so their reported rate is constant over the epochs.
    if (_learningRate)
        _learningRateDecay = number("decay").value_or(0.0);
    else
        _learningRate = number("alpha");
    _momentum = number("momentum");
}

// Chooses every trainable parameter's optimizer: its own, else the optimizer of the steps that
// update it, else the trainer's, else the network's default. Parameters bound by an earlier fit
// keep theirs.
void TrainingLoop::bindOptimizers() {
    const std::shared_ptr<Optimizer> fallback =
        _trainer.getOptimizer() ? _trainer.getOptimizer() : _trainer.getNetwork()->getDefaultOptimizer();
    // Remembers the first step that claims each parameter and its name, for the error message.
    std::map<ParameterReference, std::pair<std::shared_ptr<Optimizer>, std::string>> fromSteps;
    for (const StepExecutable &executable : _executables) {
        if (!executable.optimizer)
            continue;
        for (const BoundParameter &parameter : executable.resolvedUpdateParameters) {
            // emplace leaves an existing entry alone, so a second step is compared with the first.
            // The comparison is by pointer: two steps must share the same optimizer object, not
            // merely equal settings.
            auto [entry, inserted] = fromSteps.emplace(parameter.getReference(), std::make_pair(executable.optimizer, executable.name));
            if (!inserted && entry->second.first != executable.optimizer)
                throw std::invalid_argument("Trainer: training steps '" + entry->second.second + "' and '" + executable.name +
                                            "' update parameter '" + parameter.getName() +
                                            "' with different optimizers; a parameter keeps one optimizer's state.");
        }
    }
    bool anyTrainable = false, anyOptimizer = false;
    for (const BoundParameter &parameter : _placed->getBoundParameters()) {
        for (uint32_t s = 0; s < parameter.getNumStamps(); ++s) {
            PhysicalParameter &physical = parameter.physical(s);
            // A parameter without a gradient is not trained and needs no optimizer.
            if (!physical.getGradient().has_value())
                continue;
            anyTrainable = true;
            // A bound optimizer is kept, so a further fit on the same placement goes on with its
            // state, and an optimizer given to the trainer or to a step does not replace it.
            if (!physical.getOptimizer()) {
                auto fromStep = fromSteps.find(parameter.getReference());
                std::shared_ptr<Optimizer> chosen = fromStep != fromSteps.end() ? fromStep->second.first : fallback;
                if (chosen) {
                    // The parameter is synchronized before its optimizer is bound, and the
                    // projection is then queued on the stream of the stamp that owns it.
                    physical.synchronize();
                    physical.bindOptimizer(chosen);
                    physical.enqueueProjection(_placed->getStampedNetwork(s).getStream());
                }
            }
            anyOptimizer = anyOptimizer || physical.getOptimizer() != nullptr;
        }
    }
    // One parameter with an optimizer is enough to pass. A network with nothing to train passes
    // too, because anyTrainable is then false.
    if (anyTrainable && !anyOptimizer)
        throw std::invalid_argument("Trainer: no parameter of network '" + _placed->getNetworkName() +
                                    "' has an optimizer; give the Trainer an optimizer, set the network's default optimizer "
                                    "or give the training program's steps optimizers.");
    // The request stays until a fit completes, so a failed attempt's retry starts fresh too.
    if (_trainer.getNetwork()->isOptimizerResetRequested())
        for (const BoundParameter &parameter : _placed->getBoundParameters())
            for (uint32_t s = 0; s < parameter.getNumStamps(); ++s)
                parameter.physical(s).enqueueOptimizerReset(_placed->getStampedNetwork(s).getStream());
}

// Sets the training switches so that the next passes update only this step's parameters. With step
// 0 updating a and step 1 updating b, the switches go from a on, b off to a off, b on within each
// batch.
void TrainingLoop::applyParameterSelection(size_t executable) {
    const std::vector<bool> &selected = _selection[executable];
    bool everything = true;
    // A parameter the step leaves out does not matter if it is not trainable anyway.
    for (size_t i = 0; i < selected.size(); ++i)
        everything = everything && (selected[i] || !_userSelection[i].first.isTrainable());
    // Skips the work for a step that covers everything, but only while no other step has changed
    // the switches; otherwise they must be set back.
    if (everything && !_selectionApplied)
        return;
    // Both conditions must hold, so a parameter the user switched off stays off even when the step
    // lists it.
    for (size_t i = 0; i < selected.size(); ++i)
        _userSelection[i].first.setTrainingEnabled(_userSelection[i].second && selected[i]);
    _selectionApplied = true;
}

// May be called repeatedly. It runs at the end of each training epoch, before a placement is
// prepared and in the destructor, which covers exits by exception.
void TrainingLoop::restoreUserParameterSelection() {
    if (!_selectionApplied)
        return;
    for (auto &[parameter, enabled] : _userSelection)
        parameter.setTrainingEnabled(enabled);
    _selectionApplied = false;
}

void TrainingLoop::openSessions() {
    // The training session also serves evaluation batches, so it must load the fields of every
    // step feed and of the evaluation feed together.
    FieldRequirements requirements;
    for (const BatchFeed &feed : _stepFeeds)
        feed.addRequirements(requirements);
    _evaluationFeed->addRequirements(requirements);
    const uint64_t depth = sessionQueueDepth(requirements, _data->getDataset()->getSchema(), _batchSize,
                                             _trainer.getMaxInFlightBatches());
    DeviceDatasetSessions sessions =
        openDeviceDatasetSessions(*_data, depth, requirements, _placed->getStampedNetwork(0).getPlacement());
    _trainSession = sessions.session;
    _storageReport = sessions.report;
    const DatasetSplitManifest &splits = _data->getSplits();
    // The default population is read through the training session, which saves a second set of
    // buffers; each further population opens its own.
    for (const std::string &name : splits.getValidationNames()) {
        if (name == splits.getDefaultValidationName())
            _validationSessions[name] = _trainSession;
        else
            _validationSessions[name] = sessions.openValidation(name);
    }
    // Test data from the run control takes precedence over the recipe's own test split. It gets
    // its own field requirements but the queue depth computed for the training data. Without
    // either source _testSession stays null and no test pass runs.
    if (_control.testData) {
        FieldRequirements testRequirements;
        _testFeed->addRequirements(testRequirements);
        _testSession = _control.testData->openSession(depth, testRequirements);
    } else if (splits.hasExplicitTestSplit()) {
        _testSession = _trainSession;
    }
}

// epochIndex counts from 0 and goes to the optimizers, while epochNumber counts from 1 and goes
// into the statistics. Both include the epochs of earlier fits.
FigureAverager TrainingLoop::trainEpoch(uint64_t epochIndex, uint64_t epochNumber) {
    uint64_t numBatches = _trainSession->getNumBatches(ExampleType::TRAIN);
    if (numBatches == 0)
        throw std::invalid_argument("Trainer: the training population of dataset '" + _data->getDatasetName() + "' is empty.");
    // The limit can only shorten the epoch: of 47 batches a limit of 10 leaves 10, and a limit of
    // 100 leaves 47.
    if (_options.maxTrainingBatchesPerEpoch)
        numBatches = std::min(numBatches, *_options.maxTrainingBatchesPerEpoch);
    _stepsPerEpoch = numBatches;
    const bool prefetch = !_trainer.getExecutor() || _trainer.getExecutor()->prefetchesBatches();
    BatchPrefetcher prefetcher(_trainSession, ExampleType::TRAIN, numBatches, prefetch);
    FigureAverager figures;
    const OptimizerStep update{epochIndex, 1.0f};
    const Clock::time_point epochStart = Clock::now();
    uint64_t epochSamples = 0;
    uint64_t lastValid = 0;
    for (uint64_t b = 0; b < numBatches; ++b) {
        checkCancelled();
        Batch batch;
        if (!prefetcher.next(batch))
            break;
        // A batch without a count is full. A partial one carries its count, for example 40 in a
        // batch of 64, so that padding is left out of the losses and the sample totals.
        const uint64_t valid = batch.getValidExampleCount().value_or(_batchSize);
        // Filled by the batch's first pass alone, so the reported loss is that of the parameters
        // before this batch changed them, however many steps and repeats follow.
        std::optional<PassFigures> passFigures;
        std::optional<StampedPlanTally> tally;
        // Counted on one batch and then reused: the tally has to span every step and repeat to
        // give the cost of a whole batch.
        if (!_trainFlopsPerBatch)
            tally.emplace();
        try {
            for (size_t e = 0; e < _executables.size(); ++e) {
                // Each step maps the same loaded batch to the network's inputs through its own
                // bindings.
                Batch networkBatch = _stepFeeds[e].networkBatch(batch);
                applyParameterSelection(e);
                // Gradients are cleared before every pass of a clear_before_step step; an accumulating
                // step adds its gradients to what the passes before kept (never cleared: zero).
                OptimizerStep pass = update;
                pass.accumulateGradients = _executables[e].gradientClearPolicy == TrainingStep::GradientClearPolicy::ACCUMULATE;
                // Once one step accumulates, the passes of the other steps must keep their
                // gradients as well, so that there is something to add to.
                pass.keepGradients = _anyStepAccumulates;
                for (uint32_t r = 0; r < _executables[e].repeatCount; ++r) {
                    if (!passFigures)
                        _reader->beforePass();
                    // Drops the kept gradients of all parameters, not just this step's. With a
                    // clearing step A followed by an accumulating step B repeated twice, this
                    // happens once per batch, before A, and both passes of B add to what A kept.
                    if (_anyStepAccumulates && !pass.accumulateGradients)
                        for (const auto &[parameter, enabled] : _userSelection)
                            parameter.physical(0).forgetKeptGradient();
                    std::map<std::string, LogicalTensor> outputs =
                        _placed->trainLogical(networkBatch, 0, static_cast<uint32_t>(valid), pass);
                    if (!passFigures)
                        passFigures = _reader->read(outputs, valid, _batchSize);
                }
            }
        } catch (const BatchExampleError &error) {
            // The batch as loaded is passed, not networkBatch, because it holds the dataset
            // indices.
            throwNamingDatasetExample(error, batch, ExampleType::TRAIN);
        }
        if (tally)  // the pass's outputs were read: its work is done
            _trainFlopsPerBatch = tally->flopCount();
        // Returns the buffers for reuse, which is why the batch is not touched after this line.
        prefetcher.recycle(batch);
        // Added once per batch, so repeats do not give a batch more weight in the epoch's
        // averages.
        figures.add(*passFigures);
        ++_steps;
        _samples += valid;
        epochSamples += valid;
        // The last batch prints nothing here, because run() prints the epoch's line after the
        // evaluations. With 47 batches the final check is 47 < 47, which is false.
        if (_printer.due() && b + 1 < numBatches) {
            TrainingStatsSnapshot progress = snapshot(TrainingEventPhase::TRAIN, figures, epochNumber);
            progress.stepInEpoch = b + 1;
            progress.validExamplesInBatch = valid;
            progress.samplesProcessedInEpoch = epochSamples;
            progress.inFlightBatches = prefetcher.numReady();
            // Rates cover the epoch so far, not the time since the last line: 40 batches of 64
            // examples in 0.5 s give 5120 examples and 80 batches per second.
            const double seconds = secondsSince(epochStart);
            progress.samplesPerSecond = seconds > 0 ? epochSamples / seconds : 0.0;
            progress.batchesPerSecond = seconds > 0 ? (b + 1) / seconds : 0.0;
            progress.floatingPointOperationsPerSecond = static_cast<double>(progress.floatingPointOperationsPerBatch) * progress.batchesPerSecond;
            _printer.print(progress, "train");
        }
        lastValid = valid;
    }
    // Taken before the evaluations, so elapsed time and rates describe training alone.
    _latestTrain = snapshot(TrainingEventPhase::TRAIN, figures, epochNumber);
    _latestTrain.stepInEpoch = numBatches;
    _latestTrain.validExamplesInBatch = lastValid;
    _latestTrain.samplesProcessedInEpoch = epochSamples;
    const double seconds = secondsSince(epochStart);
    _latestTrain.samplesPerSecond = seconds > 0 ? epochSamples / seconds : 0.0;
    _latestTrain.batchesPerSecond = seconds > 0 ? numBatches / seconds : 0.0;
    _latestTrain.floatingPointOperationsPerSecond = static_cast<double>(_latestTrain.floatingPointOperationsPerBatch) * _latestTrain.batchesPerSecond;
    // Evaluation, callbacks and the next fit find the switches as the user set them.
    restoreUserParameterSelection();
    return figures;
}

// Runs one population through inference passes and averages its figures without updating
// parameters. Validation, test and the closing pass over the training data share it; session,
// split and feed must belong together. An empty population returns with batches at 0.
Evaluation TrainingLoop::evaluate(const std::shared_ptr<BatchSession> &session, ExampleType split, BatchFeed &feed) {
    Evaluation evaluation;
    const uint64_t numBatches = session->getNumBatches(split);
    const bool prefetch = !_trainer.getExecutor() || _trainer.getExecutor()->prefetchesBatches();
    const Clock::time_point start = Clock::now();
    BatchPrefetcher prefetcher(session, split, numBatches, prefetch);
    for (uint64_t b = 0; b < numBatches; ++b) {
        checkCancelled();
        Batch batch;
        if (!prefetcher.next(batch))
            break;
        const uint64_t valid = batch.getValidExampleCount().value_or(_batchSize);
        Batch networkBatch = feed.networkBatch(batch);
        // Paired with the read() below: the reader is told before each pass whose outputs it will
        // read.
        _reader->beforePass();
        std::optional<StampedPlanTally> tally;
        // Measured on the first evaluation batch after a placement, whichever population that is,
        // and reused for the others.
        if (!_evaluationFlopsPerBatch)
            tally.emplace();
        std::map<std::string, LogicalTensor> outputs;
        try {
            outputs = _placed->evaluateLogical(networkBatch, 0, static_cast<uint32_t>(valid));
        } catch (const BatchExampleError &error) {
            throwNamingDatasetExample(error, batch, split);
        }
        // The outputs are read before the tally is taken and before the batch goes back to the
        // prefetcher.
        evaluation.figures.add(_reader->read(outputs, valid, _batchSize));
        if (tally)
            _evaluationFlopsPerBatch = tally->flopCount();
        prefetcher.recycle(batch);
        ++evaluation.batches;
    }
    evaluation.seconds = secondsSince(start);
    return evaluation;
}

// Fills in what the statistics of all phases have in common. Step positions, per-epoch samples and
// rates are left to the callers, which know the pass they timed.
TrainingStatsSnapshot TrainingLoop::snapshot(TrainingEventPhase phase, const FigureAverager &figures, uint64_t epochNumber) const {
    TrainingStatsSnapshot snapshot;
    snapshot.networkName = _placed->getNetworkName();
    snapshot.datasetName = _data->getDatasetName();
    snapshot.phase = phase;
    snapshot.epoch = epochNumber;
    snapshot.epochs = _epochTarget;
    snapshot.step = _steps;
    // The training epoch's length; callers overwrite it for an evaluation, whose batch count
    // differs.
    snapshot.stepsPerEpoch = _stepsPerEpoch;
    snapshot.batchSize = _batchSize;
    snapshot.samplesProcessed = _samples;
    snapshot.elapsedSeconds = secondsSince(_fitStart);
    snapshot.loss = figures.objective();
    for (const auto &[name, value] : figures.losses())
        snapshot.losses[name] = value;
    for (const auto &[name, value] : figures.metrics()) {
        snapshot.metrics[name] = value;
        // Every metric gets the same weight, the number of examples behind the averages.
        snapshot.metricWeights[name] = static_cast<double>(figures.examples());
    }
    // The accuracy is that of an "accuracy" output, else of the first accuracy metric.
    for (const auto &[name, value] : figures.metrics())
        if (name == "accuracy" || (!snapshot.accuracy && name.find("accuracy") != std::string::npos))
            snapshot.accuracy = value;
    snapshot.deviceDatasetStorage = _storageReport;
    const std::optional<uint64_t> &flops = phase == TrainingEventPhase::TRAIN ? _trainFlopsPerBatch : _evaluationFlopsPerBatch;
    // 0 means that no batch of this kind has been measured yet.
    snapshot.floatingPointOperationsPerBatch = flops.value_or(0);
    // With a rate of 0.1 and a decay of 0.05, epoch 1 reports 0.1 and epoch 3 reports 0.1 * 0.95 *
    // 0.95 = 0.09025. Epoch 0 is handled apart because subtracting 1 from the unsigned number
    // would wrap around.
    if (_learningRate)  // Sgd's rate decays by (1 - decay) per completed epoch
        snapshot.learningRate = *_learningRate * std::pow(1.0 - _learningRateDecay, static_cast<double>(epochNumber > 0 ? epochNumber - 1 : 0));
    snapshot.momentum = _momentum;
    return snapshot;
}

void TrainingLoop::run(TrainingRunResult &result) {
    // Set before prepare(), so the elapsed time in the statistics includes placing the network.
    _fitStart = Clock::now();
    prepare();
    uint64_t epochsAtStart;
    {
        std::lock_guard<std::mutex> lock(_state.mutex);
        epochsAtStart = _state.completedEpochs;
    }
    // Epoch numbers continue across fits: after a fit of 10 epochs, a second one of 10 runs epochs
    // 11 to 20 with a target of 20.
    _epochTarget = epochsAtStart + _options.epochs;
    const DatasetSplitManifest &splits = _data->getSplits();
    const std::string defaultPopulation = splits.getDefaultValidationName();

    // Model selection.
    const TrainingModelSelectionScore &score = _trainer.getModelSelectionScore();
    // An explicit interval wins. Without one, a score function selects after every epoch, and with
    // neither selection is off.
    const uint64_t selectionInterval = _options.checkBestModelEveryEpochs != 0 ? _options.checkBestModelEveryEpochs
                                       : !score.empty()                         ? 1
                                                                                : 0;
    ParameterSnapshot best;
    // Early completion and restarts watch the validation loss, else the training loss.
    std::optional<double> bestMonitored;
    uint64_t epochsSinceImprovement = 0;
    std::vector<double> monitoredHistory;
    // One counter per restart policy. They are not reset by a restart, which is what bounds the
    // number of restarts.
    std::vector<uint32_t> restartsUsed(_options.restartConditions.size(), 0);

    bool earlyCompleted = false;
    uint64_t epoch = 0;
    // Order within an epoch: train, validate, test, score the model, ask the early-completion
    // policies, print, then consider a restart. The later stages use the figures of the earlier
    // ones.
    while (epoch < _options.epochs) {
        const uint64_t epochNumber = epochsAtStart + epoch + 1;
        FigureAverager trainFigures = trainEpoch(epochsAtStart + epoch, epochNumber);
        {
            // Published before the evaluations and callbacks, so code they call already sees this
            // epoch as completed.
            std::lock_guard<std::mutex> lock(_state.mutex);
            _state.completedEpochs = epochNumber;
        }
        result.finalTrainingStats = _latestTrain;

        TrainingModelSelectionContext context;
        context.epoch = epochNumber;
        context.train = phaseStatistics(trainFigures);
        context.defaultValidationPopulation = defaultPopulation;
        // Cleared each epoch, so that the map holds only populations evaluated in this one.
        result.finalValidationStatsByPopulation.clear();
        for (const auto &[population, session] : _validationSessions) {
            Evaluation evaluation = evaluate(session, ExampleType::VALIDATE, *_evaluationFeed);
            if (evaluation.batches == 0)
                continue;
            TrainingStatsSnapshot validation = snapshot(TrainingEventPhase::VALIDATE, evaluation.figures, epochNumber);
            validation.validationPopulation = population;
            validation.isDefaultValidationPopulation = population == defaultPopulation;
            // Replaces the training epoch's counts that snapshot() filled in.
            validation.stepsPerEpoch = evaluation.batches;
            validation.stepInEpoch = evaluation.batches;
            validation.samplesProcessedInEpoch = evaluation.figures.examples();
            validation.samplesPerSecond = evaluation.seconds > 0 ? evaluation.figures.examples() / evaluation.seconds : 0.0;
            validation.batchesPerSecond = evaluation.seconds > 0 ? evaluation.batches / evaluation.seconds : 0.0;
            validation.floatingPointOperationsPerSecond = static_cast<double>(validation.floatingPointOperationsPerBatch) * validation.batchesPerSecond;
            context.validations[population] = phaseStatistics(evaluation.figures);
            // Only the default population feeds context.validate, and through it the default
            // score, early completion and restarts. The others are reported and are visible to a
            // score function.
            if (population == defaultPopulation) {
                context.validate = context.validations[population];
                result.finalValidationStats = validation;
            }
            // The snapshot is moved from here, so the copy into finalValidationStats has to come
            // first.
            result.finalValidationStatsByPopulation[population] = std::move(validation);
        }
        if (_testSession) {
            // Test data from the run control has a feed of its own, built on its own dataset; the
            // recipe's test split uses the shared evaluation feed.
            Evaluation evaluation = evaluate(_testSession, ExampleType::TEST, _testFeed ? *_testFeed : *_evaluationFeed);
            if (evaluation.batches != 0) {
                TrainingStatsSnapshot test = snapshot(TrainingEventPhase::TEST, evaluation.figures, epochNumber);
                test.stepsPerEpoch = evaluation.batches;
                test.stepInEpoch = evaluation.batches;
                test.samplesProcessedInEpoch = evaluation.figures.examples();
                test.samplesPerSecond = evaluation.seconds > 0 ? evaluation.figures.examples() / evaluation.seconds : 0.0;
                test.batchesPerSecond = evaluation.seconds > 0 ? evaluation.batches / evaluation.seconds : 0.0;
                test.floatingPointOperationsPerSecond = static_cast<double>(test.floatingPointOperationsPerBatch) * test.batchesPerSecond;
                context.test = phaseStatistics(evaluation.figures);
                result.finalTestStats = std::move(test);
            }
        }

        // Model selection: higher scores are better; without a score function the score is the
        // negated validation loss (else training loss).
        if (selectionInterval != 0 && epochNumber % selectionInterval == 0 && epochNumber >= _options.firstModelSelectionEpoch) {
            // Losses are negated because higher scores win: a loss of 0.4 scores -0.4 and beats
            // the -0.5 of a loss of 0.5. If no score comes out, the epoch is passed over and the
            // best model stays.
            std::optional<double> epochScore;
            if (!score.empty())
                epochScore = score.function(context);
            else if (context.validate.loss)
                epochScore = -*context.validate.loss;
            else if (context.train.loss)
                epochScore = -*context.train.loss;
            if (epochScore) {
                result.latestScore = epochScore;
                // Strictly greater, so on a tie the earlier epoch is kept.
                if (!result.bestScore || *epochScore > *result.bestScore) {
                    result.bestScore = epochScore;
                    result.bestEpoch = epochNumber;
                    result.bestModelSelection = context;
                    // The values must be copied now, as the next epoch trains the same storage
                    // further.
                    best.take(*_placed);
                }
            }
        }

        const std::optional<double> monitored = context.validate.loss ? context.validate.loss : context.train.loss;
        // Only a strictly lower loss counts as progress. Losses of 0.5, 0.4, 0.45 and 0.42 leave
        // the counter at 0, 0, 1 and 2. An epoch without a loss also raises it.
        if (monitored && (!bestMonitored || *monitored < *bestMonitored)) {
            bestMonitored = monitored;
            epochsSinceImprovement = 0;
        } else {
            ++epochsSinceImprovement;
        }
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // Asked in order, and the first policy that returns true ends the fit; those after it are
        // not called for this epoch.
        for (const TrainingEarlyCompletionPolicy &policy : _options.earlyCompletionPolicies) {
            if (!policy.completionFunction)
                continue;
            // A missing loss is passed as NaN, so a policy must expect it: ordinary comparisons
            // with NaN are false.
            if (policy.completionFunction(context.validate.loss.value_or(nan), context.train.loss.value_or(nan), epochNumber,
                                          epochsSinceImprovement)) {
                earlyCompleted = true;
                break;
            }
        }

        const bool lastEpoch = earlyCompleted || epoch + 1 == _options.epochs;
        // The final epoch is printed even when the interval has not passed, so a fit ends with its
        // closing figures.
        if (_printer.due() || lastEpoch) {
            _printer.print(_latestTrain, "train");
            for (const auto &[population, stats] : result.finalValidationStatsByPopulation)
                _printer.print(stats, population == defaultPopulation ? "validate" : "validate " + population);
            // The test figures are not cleared per epoch as the validation map is, so the epoch
            // number tells whether they are current.
            if (result.finalTestStats && result.finalTestStats->epoch == epochNumber)
                _printer.print(*result.finalTestStats, "test");
        }
        // Leaves before the restart policies are asked: early completion takes precedence over
        // starting again.
        if (earlyCompleted)
            break;

        // Restarts: too little progress over a policy's window starts the fit over from fresh values.
        bool restart = false;
        if (monitored)
            monitoredHistory.push_back(*monitored);
        // Stops at the first policy that asks for a restart, so one restart uses up the allowance
        // of one policy only.
        for (size_t k = 0; k < _options.restartConditions.size() && !restart; ++k) {
            const TrainingRestartPolicy &policy = _options.restartConditions[k];
            if (policy.progressCheckEpochs == 0 || restartsUsed[k] >= policy.maxRestarts ||
                monitoredHistory.size() <= policy.progressCheckEpochs)
                continue;
            // The value from progressCheckEpochs epochs ago. With a window of 3 the history needs
            // at least 4 entries, and of exactly 4 the one at index 0 is taken.
            const double reference = monitoredHistory[monitoredHistory.size() - 1 - policy.progressCheckEpochs];
            const double current = monitoredHistory.back();
            // Percentage by which the loss fell: from 0.8 to 0.6 is 25. Dividing by the absolute
            // value keeps a fall positive for negative losses. A reference of 0 has no percentage,
            // so a fall counts as infinite and anything else as 0.
            const double improvement = reference != 0.0 ? (reference - current) / std::fabs(reference) * 100.0
                                       : current < reference ? std::numeric_limits<double>::infinity()
                                                             : 0.0;
            // Written as a negation so that a NaN improvement, from a loss that became NaN, also
            // leads to a restart.
            if (!(improvement >= policy.progressImprovementMinPercentage)) {
                ++restartsUsed[k];
                restart = true;
                TrainingStatsSnapshot note = _latestTrain;
                _printer.print(note, "restart " + std::to_string(restartsUsed[k]) + "/" + std::to_string(policy.maxRestarts) +
                                         " (improvement " + std::to_string(improvement) + "% over " +
                                         std::to_string(policy.progressCheckEpochs) + " epochs)");
            }
        }
        if (restart) {
            // New parameter values, feeds and figure reader, but the sessions stay open, since
            // recipe and batch size are unchanged.
            preparePlacement(true);
            {
                // The abandoned epochs no longer count, so the epochs that follow repeat the same
                // numbers.
                std::lock_guard<std::mutex> lock(_state.mutex);
                _state.completedEpochs = epochsAtStart;
            }
            // Progress is judged afresh, so a policy needs a full window again before it can act.
            // The best score and its snapshot, the restart counters and the step totals are not
            // reset.
            monitoredHistory.clear();
            bestMonitored.reset();
            epochsSinceImprovement = 0;
            // The continue skips the increment below, so the new attempt gets the full number of
            // epochs.
            epoch = 0;
            continue;
        }
        ++epoch;
    }

    uint64_t completed;
    {
        std::lock_guard<std::mutex> lock(_state.mutex);
        completed = _state.completedEpochs;
    }
    result.completedEpoch = completed;
    // The default when nothing was selected: the model is the one the last epoch left.
    result.selectedEpoch = completed;
    // If epoch 7 of 10 scored best, its parameter values are written back and selectedEpoch
    // becomes 7, while completedEpoch stays 10. Optimizer state is not rolled back, as the
    // snapshot holds values only.
    if (result.bestEpoch && *result.bestEpoch != completed && !best.empty()) {
        best.restoreInto(*_placed);
        result.selectedEpoch = result.bestEpoch;
    }

    // Comes after the restore, so the figures describe the model the fit hands over. They replace
    // those averaged while the parameters were still changing.
    if (_control.evaluateTrainingPopulation) {
        Evaluation evaluation = evaluate(_trainSession, ExampleType::TRAIN, *_evaluationFeed);
        if (evaluation.batches != 0) {
            TrainingStatsSnapshot train = snapshot(TrainingEventPhase::TRAIN, evaluation.figures, completed);
            train.stepsPerEpoch = evaluation.batches;
            train.stepInEpoch = evaluation.batches;
            train.samplesProcessedInEpoch = evaluation.figures.examples();
            result.finalTrainingStats = std::move(train);
        }
    }
    // Reached only when nothing above threw.
    _trainer.getNetwork()->clearOptimizerResetRequest();
    // Set last: if an exception cuts the fit short, the result keeps the status the caller gave
    // it, until the caller records the failure.
    result.status = TrainingRunStatus::COMPLETED;
    result.completionReason =
        earlyCompleted ? TrainingRunCompletionReason::EARLY_COMPLETED : TrainingRunCompletionReason::COMPLETED;
}

}  // namespace

// Runs the loop and adds its duration to the trainer's total on success and on failure alike. The
// caller must hold the state's fitMutex, since nothing here keeps two fits apart.
void runTrainingFit(const Trainer &trainer,
                    TrainingFitState &state,
                    const TrainerFitOptions &options,
                    const TrainingRunControl &control,
                    TrainingRunResult &result) {
    const Clock::time_point start = Clock::now();
    try {
        // Local to the try block, so its destructor has put the training switches back before
        // either path below takes the lock.
        TrainingLoop loop(trainer, state, options, control);
        loop.run(result);
    } catch (...) {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.elapsedSeconds += secondsSince(start);
        // Rethrows the same exception: fit() lets it reach the user, fitRun() records it in the
        // result.
        throw;
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    state.elapsedSeconds += secondsSince(start);
}

}  // namespace Kavo
