// kavo.training Trainer: trains one network on one training-data recipe. fit and save_model run
// with the interpreter lock released; callbacks take it back on the framework's threads.

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Training/Trainer.h"
#include "DeepLearning/Api/Training/TrainingProgram.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "core/support/InterruptibleWaits.h"
#include "core/training/DataArguments.h"
#include "core/training/TrainingBinders.h"
#include "core/training/TrainingCallbacks.h"

namespace Kavo::PythonBindings {
namespace {

// Builds trainers from Python arguments, runs them, and lets Python's cycle collector see through
// them. Construction goes through __new__ and makeTrainer, which checks and converts the arguments
// and feeds a builder; __init__ merely accepts the same arguments again. fit turns its Python
// arguments into C++ options before the long run starts, because that run happens without the
// interpreter lock, and holds the callback references until it ends. The traverse and clear slots
// report and drop the Python objects that a trainer keeps alive through its C++ handles.
std::shared_ptr<Trainer> makeTrainer(std::shared_ptr<Network> network,
                                     std::shared_ptr<Optimizer> optimizer,
                                     nb::handle trainingProgram,
                                     bool debugSynchronous,
                                     double statsIntervalSeconds,
                                     uint64_t maxInFlightBatches,
                                     const std::vector<std::string> &scalarTensorsToReport,
                                     bool statsStderrAlso,
                                     const std::string &statsColor,
                                     nb::handle saveModelDirectory,
                                     bool saveModelOverwrite,
                                     nb::handle modelSelectionScore,
                                     std::shared_ptr<const TrainingData> data,
                                     const DatasetInputBindings *inputBindings) {
    // The binding defaults data to None, so leaving it out reaches this check and raises
    // ValueError rather than a signature mismatch error.
    if (data == nullptr)
        throw nb::value_error("Trainer requires data");
    TrainingModelSelectionScore score = trainingModelSelectionScoreFromPython(modelSelectionScore);

    Trainer::Builder builder;
    builder.network(std::move(network));
    builder.trainingData(std::move(data));
    builder.statsStderrAlso(statsStderrAlso);
    builder.statsIntervalSeconds(statsIntervalSeconds);
    builder.maxInFlightBatches(maxInFlightBatches);
    // The comparison is exact and case-sensitive: 'Auto' matches none of the three names and
    // raises ValueError.
    if (statsColor == "always")
        builder.statsColor(TrainingStatsColor::ALWAYS);
    else if (statsColor == "auto")
        builder.statsColor(TrainingStatsColor::AUTO);
    else if (statsColor == "never")
        builder.statsColor(TrainingStatsColor::NEVER);
    else
        throw nb::value_error("stats_color must be one of: 'always', 'auto', 'never'");
    // Going through a set drops duplicates and the caller's order: ['loss', 'acc', 'loss'] becomes
    // {acc, loss}.
    builder.scalarTensorsToReport(std::set<std::string>(scalarTensorsToReport.begin(), scalarTensorsToReport.end()));
    if (std::optional<std::string> directory = castOptionalPathArgument(saveModelDirectory, "save_model_dir"))
        builder.saveModelDirectory(*directory);
    builder.saveModelOverwrite(saveModelOverwrite);
    builder.modelSelectionScore(std::move(score));
    // A null pointer means None was passed. A bindings object with no entries is not null and is
    // still handed to the builder.
    if (inputBindings != nullptr)
        builder.inputBindings(*inputBindings);
    if (optimizer)
        builder.optimizer(std::move(optimizer));
    if (!trainingProgram.is_none()) {
        // training_program arrives as an untyped handle, so its type is checked by hand; this way
        // the TypeError can name both the expected class and the type received.
        if (!nb::isinstance<TrainingProgram>(trainingProgram))
            throw nb::type_error(("Trainer.__new__() argument 'training_program': expected kavo.training.TrainingProgram or None, got " +
                                  pythonTypeName(trainingProgram))
                                     .c_str());
        builder.trainingProgram(nb::cast<std::shared_ptr<TrainingProgram>>(trainingProgram));
    }
    // The executor is set only for debug_synchronous; otherwise the builder is left with whatever
    // it uses by default.
    if (debugSynchronous)
        builder.executor(std::make_shared<DebugSynchronousTrainingExecutor>());
    return std::make_shared<Trainer>(builder.build());
}

// Python values are all converted up front, so a bad argument raises before any training starts.
// The run then works on the options record, and its result is moved into a new Python object once
// the call has returned.
nb::object fit(Trainer &trainer, uint32_t epochs, uint32_t checkBestModelEveryEpochs, uint64_t firstModelSelectionEpoch,
               nb::handle restartConditions, nb::handle earlyCompletionPolicies, nb::handle maxTrainingBatchesPerEpoch) {
    TrainerFitOptions options;
    options.epochs = epochs;
    options.checkBestModelEveryEpochs = checkBestModelEveryEpochs;
    options.firstModelSelectionEpoch = firstModelSelectionEpoch;
    options.maxTrainingBatchesPerEpoch = castOptionalUInt64Argument(maxTrainingBatchesPerEpoch, "max_training_batches_per_epoch");
    options.restartConditions = parseRestartConditions(restartConditions, true);
    // Keeps the policies' callback references alive until fit returns. The iterable may be a
    // generator whose items die as soon as the loop moves on, while the copied completion
    // functions are still needed during the run.
    nb::list callbackReferences;
    if (!earlyCompletionPolicies.is_none()) {
        nb::object policies = castIterableArgument(earlyCompletionPolicies, "early_completion_policies",
                                                   "iterable of EarlyCompletionPolicy objects or None");
        size_t index = 0;
        for (nb::handle item : nb::iter(policies)) {
            // The post-increment gives zero-based positions, so an error in the first item reads
            // early_completion_policies[0].
            const std::string position = std::to_string(index++);
            if (!nb::isinstance<TrainingEarlyCompletionPolicy>(item))
                throw nb::type_error(("Trainer early_completion_policies[" + position + "] must be an EarlyCompletionPolicy object.").c_str());
            // isinstance looks at the Python type alone. An object whose C++ part was never
            // constructed passes that test, and the cast below would then read an unconstructed
            // record, so it is rejected here.
            if (!nb::inst_ready(item))
                raiseArgumentTypeError("early_completion_policies[" + position + "]", "kavo.training.EarlyCompletionPolicy", item);
            // Copies just the completion function. A TrainingRunsEarlyCompletionRule also passes
            // the type check, being a derived class, but its run_name and ensemble_group are not
            // carried into the options.
            options.earlyCompletionPolicies.push_back(
                TrainingEarlyCompletionPolicy{nb::cast<const TrainingEarlyCompletionPolicy &>(item).completionFunction});
            for (nb::handle reference : retainPolicyCallbackReferences(item))
                callbackReferences.append(reference);
        }
    }
    // The lambda touches nothing but the C++ trainer and options. Python objects must not be used
    // inside it, as the interpreter lock is not held there.
    TrainingRunResult result = releasedWithInterruptibleWaits([&] { return trainer.fit(options); });
    return nb::cast(std::move(result), nb::rv_policy::move);
}

// The Python object whose reference a handle made by the binding library's conversion holds (in
// its deleter), when no other handle shares it: `copies` are the caller's own copies of it.
template <typename T>
PyObject *pythonObjectHeldOnlyBy(const std::shared_ptr<T> &handle, long copies = 0) {
    // All copies of such a handle share one Python reference, kept in the deleter. Reporting it
    // while someone outside the trainer also holds a copy would make the collector count that
    // reference as internal and possibly clear an object still in use. With copies = 0 the count
    // must be 1; with one local copy it must be 2.
    if (!handle || handle.use_count() != 1 + copies)
        return nullptr;
    // get_deleter returns null when the handle was not made from a Python object, for example by
    // make_shared; there is then nothing to report.
    const auto *deleter = std::get_deleter<nb::detail::py_deleter>(handle);
    return deleter != nullptr ? deleter->o : nullptr;
}

// The collector reaches the model-selection callable through the trainer's score anchor, and the
// Python network, optimizer, training program and recipe through the trainer's handles on them when
// only the trainer holds those (a cycle through the network's layers back to the trainer is then
// seen and collected).
int trainerTraverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of heap types own a reference to their type, so the type has to be visited too,
    // even when the C++ part is not ready yet.
    Py_VISIT(Py_TYPE(self));
    // The collector can run between allocation of the Python object and construction of the
    // trainer; the C++ members must not be read in that window.
    if (!nb::inst_ready(self))
        return 0;
    const Trainer *trainer = nb::inst_ptr<Trainer>(self);
    // The cast yields null when the anchor is empty or is some other kind of object, and the
    // callable is then skipped.
    std::shared_ptr<PythonModelSelectionCallbackState> state =
        std::dynamic_pointer_cast<PythonModelSelectionCallbackState>(trainer->getModelSelectionScore().anchor);
    if (state && state->callable() != nullptr)
        Py_VISIT(state->callable());
    Py_VISIT(pythonObjectHeldOnlyBy(trainer->getNetwork()));
    Py_VISIT(pythonObjectHeldOnlyBy(trainer->getOptimizer()));
    Py_VISIT(pythonObjectHeldOnlyBy(trainer->getTrainingProgram()));
    // This local copy raises the use count by one, hence the 1 passed below: the trainer's handle
    // plus this one make 2. Passing 0 would make the helper return null here even when the trainer
    // is the sole holder. Py_VISIT skips null results.
    const std::shared_ptr<const TrainingData> data = trainer->getTrainingData();
    Py_VISIT(pythonObjectHeldOnlyBy(data, 1));
    return 0;
}

// Breaks the cycles that trainerTraverse reports by dropping the score anchor and the trainer's
// handles. The two must stay in step: a reference that is visited but never released here could
// keep its cycle from being freed.
int trainerClear(PyObject *self) {
    if (nb::inst_ready(self)) {
        Trainer *trainer = nb::inst_ptr<Trainer>(self);
        trainer->clearModelSelectionScoreAnchor();
        trainer->releaseHandles();
    }
    return 0;
}

// The zero entry ends the table; the type creation code reads slots until it meets it.
PyType_Slot trainerSlots[] = {{Py_tp_traverse, reinterpret_cast<void *>(trainerTraverse)},
                              {Py_tp_clear, reinterpret_cast<void *>(trainerClear)},
                              {0, nullptr}};

}  // namespace

void bind_trainer(nb::module_ &training) {
    nb::class_<Trainer> trainer(training, "Trainer", nb::type_slots(trainerSlots));
    setPublicModule(trainer, "kavo.training");
    // The class argument is received but unused, since the object comes from casting the
    // shared_ptr that makeTrainer returns. Names, order and defaults must match __init__ below,
    // because Python passes the same call arguments to both.
    trainer.def_static(
        "__new__",
        [](nb::handle, std::shared_ptr<Network> network, std::shared_ptr<Optimizer> optimizer, nb::handle trainingProgram,
           bool debugSynchronous, double statsIntervalSeconds, uint64_t maxInFlightBatches,
           std::vector<std::string> scalarTensorsToReport, bool statsStderrAlso, std::string statsColor,
           nb::handle saveModelDirectory, bool saveModelOverwrite, nb::handle modelSelectionScore,
           std::shared_ptr<const TrainingData> data, const DatasetInputBindings *inputBindings) -> nb::object {
            return nb::cast(makeTrainer(std::move(network), std::move(optimizer), trainingProgram, debugSynchronous,
                                        statsIntervalSeconds, maxInFlightBatches, scalarTensorsToReport, statsStderrAlso,
                                        statsColor, saveModelDirectory, saveModelOverwrite, modelSelectionScore,
                                        std::move(data), inputBindings));
        },
        nb::arg("cls"), nb::arg("network").none() = nb::none(), nb::arg("optimizer").none() = nb::none(),
        nb::arg("training_program").none() = nb::none(), nb::arg("debug_synchronous") = false,
        nb::arg("stats_interval_s") = 10.0, nb::arg("max_in_flight_batches") = 32,
        nb::arg("scalar_tensors_to_report") = std::vector<std::string>{"loss"}, nb::arg("stats_stderr_also") = false,
        nb::arg("stats_color") = "auto", nb::arg("save_model_dir").none() = nb::none(),
        nb::arg("save_model_overwrite") = false, nb::arg("model_selection_score").none() = nb::none(),
        nb::arg("data").none() = nb::none(), nb::arg("input_bindings").none() = nb::none());
    // Does no construction, as __new__ has already returned a finished trainer. It exists so that
    // Python's automatic __init__ call accepts the full argument list.
    trainer.def(
        "__init__",
        [](nb::handle self, std::shared_ptr<Network>, std::shared_ptr<Optimizer>, nb::handle, bool, double, uint64_t,
           std::vector<std::string>, bool, std::string, nb::handle, bool, nb::handle, std::shared_ptr<const TrainingData>,
           const DatasetInputBindings *) {
            // next_overload tells nanobind that this overload does not apply; with no other
            // overload left, the call ends in a TypeError.
            if (!nb::isinstance<Trainer>(self))
                throw nb::next_overload();
        },
        nb::arg("network").none() = nb::none(), nb::arg("optimizer").none() = nb::none(),
        nb::arg("training_program").none() = nb::none(), nb::arg("debug_synchronous") = false,
        nb::arg("stats_interval_s") = 10.0, nb::arg("max_in_flight_batches") = 32,
        nb::arg("scalar_tensors_to_report") = std::vector<std::string>{"loss"}, nb::arg("stats_stderr_also") = false,
        nb::arg("stats_color") = "auto", nb::arg("save_model_dir").none() = nb::none(),
        nb::arg("save_model_overwrite") = false, nb::arg("model_selection_score").none() = nb::none(),
        nb::arg("data").none() = nb::none(), nb::arg("input_bindings").none() = nb::none());
    trainer.def("fit", &fit, nb::arg("epochs"), nb::arg("check_best_model_every_epochs") = 0,
                nb::arg("first_model_selection_epoch") = 0, nb::arg("restart_conditions").none() = nb::none(),
                nb::arg("early_completion_policies").none() = nb::none(),
                nb::arg("max_training_batches_per_epoch").none() = nb::none());
    trainer.def(
        "set_data", [](Trainer &self, std::shared_ptr<const TrainingData> data) { self.setTrainingData(std::move(data)); },
        nb::arg("data"), "Replace this phase-backed Trainer's TrainingData recipe between fit calls while preserving model-state handoff.");
    trainer.def(
        "save_model",
        [](const Trainer &self, nb::handle directory, bool overwrite, bool saveOptimizerState) {
            // The path is converted while the interpreter lock is still held, because that reads a
            // Python object. The resulting string is C++ data and can be used after the release.
            // If saveModel throws, the guard's destructor retakes the lock before the exception is
            // translated.
            const std::string path = castPathArgument(directory, "directory");
            nb::gil_scoped_release release;
            self.saveModel(path, overwrite, saveOptimizerState);
        },
        nb::arg("directory"), nb::arg("overwrite") = false, nb::arg("save_optimizer_state") = true);
    trainer.def_prop_ro("completed_training_epochs", [](const Trainer &self) { return self.getCompletedTrainingEpochs(); });
    trainer.def_prop_ro("completed_training_elapsed_seconds",
                        [](const Trainer &self) { return self.getCompletedTrainingElapsedSeconds(); });
}

}  // namespace Kavo::PythonBindings
