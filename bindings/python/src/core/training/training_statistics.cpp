// kavo.training TrainerFitOptions, TrainingEventPhase and TrainingStatsSnapshot.

#include "DeepLearning/Api/Training/TrainerFitOptions.h"
#include "DeepLearning/Api/Training/TrainingStatistics.h"
#include "core/support/PublicModule.h"
#include "core/training/OptionalCount.h"
#include "core/training/TrainingBinders.h"

namespace Kavo::PythonBindings {
namespace {

// Registers the fit options, the phase enum and the statistics snapshot on the module it is given,
// publishing them under kavo.training. Options can be read and written from Python, while snapshot
// properties have getters only. Two helpers turn C++ values into Python objects for the snapshot:
// an empty optional becomes None, so a missing loss stays distinct from a loss of 0.0, and a map
// of named numbers becomes a dict. Each getter reads the C++ object when the property is accessed,
// so nothing is cached on the Python side.
nb::object optionalFloat(const std::optional<double> &value) { return value ? nb::object(nb::float_(*value)) : nb::none(); }

// Builds a new dict on every call, so a caller that edits the result changes neither the snapshot
// nor a later read. An empty map gives an empty dict, not None. The source is an unordered_map, so
// callers must not rely on key order.
nb::dict namedValues(const std::unordered_map<std::string, double> &values) {
    nb::dict dict;
    // The name is passed with its length, so a name containing a null character is not cut short.
    for (const auto &[name, value] : values)
        dict[nb::str(name.data(), name.size())] = nb::float_(value);
    return dict;
}

}  // namespace

// Plain fields go through def_rw, but the optional batch cap is built by hand as a Python
// property.
void bind_trainer_fit_options(nb::module_ &training) {
    nb::class_<TrainerFitOptions> options(training, "TrainerFitOptions");
    setPublicModule(options, "kavo.training");
    options.def(nb::init<>());
    options.def_rw("epochs", &TrainerFitOptions::epochs);
    options.def_rw("check_best_model_every_epochs", &TrainerFitOptions::checkBestModelEveryEpochs);
    options.def_rw("first_model_selection_epoch", &TrainerFitOptions::firstModelSelectionEpoch);
    // A property whose setter accepts None (an empty cap); def_prop_rw's setter would refuse it.
    nb::object getCap = nb::cpp_function(
        [](const TrainerFitOptions &self) { return OptionalUInt64{self.maxTrainingBatchesPerEpoch}; }, nb::is_method());
    // is_method makes the function bind self when called through the class, and none() on the
    // argument is what lets None reach the OptionalUInt64 conversion.
    nb::object setCap = nb::cpp_function(
        [](TrainerFitOptions &self, OptionalUInt64 value) { self.maxTrainingBatchesPerEpoch = value.value; }, nb::is_method(),
        nb::arg("value").none());
    // The property is set on the finished class object, so Python sees it like the def_rw ones:
    // assigning 100 stores a cap of 100, and assigning None clears it.
    nb::setattr(options, "max_training_batches_per_epoch", nb::module_::import_("builtins").attr("property")(getCap, setCap));
}

// The enum is registered here along with the snapshot because the phase getter can convert its
// result only once that type is known to nanobind.
void bind_training_statistics(nb::module_ &training) {
    nb::enum_<TrainingEventPhase> phase(training, "TrainingEventPhase");
    setPublicModule(phase, "kavo.training");
    phase.value("unknown", TrainingEventPhase::UNKNOWN)
        .value("train", TrainingEventPhase::TRAIN)
        .value("validate", TrainingEventPhase::VALIDATE)
        .value("test", TrainingEventPhase::TEST);

    using S = TrainingStatsSnapshot;
    // Without an init binding, Python code cannot construct a snapshot; it only receives ones made
    // in C++.
    nb::class_<S> snapshot(training, "TrainingStatsSnapshot");
    setPublicModule(snapshot, "kavo.training");
    snapshot.def_prop_ro("network_name", [](const S &self) { return self.networkName; });
    snapshot.def_prop_ro("dataset_name", [](const S &self) { return self.datasetName; });
    snapshot.def_prop_ro("phase", [](const S &self) { return self.phase; });
    snapshot.def_prop_ro("validation_population", [](const S &self) { return self.validationPopulation; });
    snapshot.def_prop_ro("is_default_validation_population", [](const S &self) { return self.isDefaultValidationPopulation; });
    snapshot.def_prop_ro("epoch", [](const S &self) { return self.epoch; });
    snapshot.def_prop_ro("epochs", [](const S &self) { return self.epochs; });
    snapshot.def_prop_ro("step", [](const S &self) { return self.step; });
    snapshot.def_prop_ro("step_in_epoch", [](const S &self) { return self.stepInEpoch; });
    snapshot.def_prop_ro("steps_per_epoch", [](const S &self) { return self.stepsPerEpoch; });
    snapshot.def_prop_ro("batch_size", [](const S &self) { return self.batchSize; });
    snapshot.def_prop_ro("valid_examples_in_batch", [](const S &self) { return self.validExamplesInBatch; });
    snapshot.def_prop_ro("samples_processed_in_epoch", [](const S &self) { return self.samplesProcessedInEpoch; });
    snapshot.def_prop_ro("samples_processed", [](const S &self) { return self.samplesProcessed; });
    snapshot.def_prop_ro("in_flight_batches", [](const S &self) { return self.inFlightBatches; });
    snapshot.def_prop_ro("elapsed_seconds", [](const S &self) { return self.elapsedSeconds; });
    snapshot.def_prop_ro("samples_per_second", [](const S &self) { return self.samplesPerSecond; });
    snapshot.def_prop_ro("batches_per_second", [](const S &self) { return self.batchesPerSecond; });
    snapshot.def_prop_ro("floating_point_operations_per_batch", [](const S &self) { return self.floatingPointOperationsPerBatch; });
    snapshot.def_prop_ro("floating_point_operations_per_second",
                         [](const S &self) { return self.floatingPointOperationsPerSecond; });
    snapshot.def_prop_ro("loss", [](const S &self) { return optionalFloat(self.loss); });
    snapshot.def_prop_ro("accuracy", [](const S &self) { return optionalFloat(self.accuracy); });
    snapshot.def_prop_ro("learning_rate", [](const S &self) { return optionalFloat(self.learningRate); });
    snapshot.def_prop_ro("momentum", [](const S &self) { return optionalFloat(self.momentum); });
    snapshot.def_prop_ro("losses", [](const S &self) { return namedValues(self.losses); });
    snapshot.def_prop_ro("metrics", [](const S &self) { return namedValues(self.metrics); });
    // The explicit reference return type stops the lambda from copying the report.
    // reference_internal then ties the returned object to its snapshot, which stays alive as long
    // as Python holds the report.
    snapshot.def_prop_ro(
        "device_dataset_storage", [](const S &self) -> const DeviceDatasetStorageReport & { return self.deviceDatasetStorage; },
        nb::rv_policy::reference_internal);
}

}  // namespace Kavo::PythonBindings
