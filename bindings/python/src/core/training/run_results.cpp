// kavo.training TrainingRunStatus, TrainingRunCompletionReason, TrainingRunsFailurePolicy,
// TrainingRunResult and the records of ensembles: TrainingRunInputSignature,
// TrainingRunOutputSignature, TrainingEnsembleMemberResult, TrainingNamedMetricResult and
// TrainingEnsembleResult.

#include "DeepLearning/Api/Training/TrainingRuns.h"
#include "DeepLearning/Api/Training/TrainingRunsResult.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "core/training/TrainingBinders.h"
#include "core/training/TrainingCallbacks.h"

namespace Kavo::PythonBindings {
namespace {

// The optional helpers turn an empty optional into None. They test for presence, not for the
// value, so a loss of 0.0 arrives in Python as 0.0, and a count of 0 as 0.
nb::object optionalFloat(const std::optional<double> &value) { return value ? nb::object(nb::float_(*value)) : nb::none(); }
nb::object optionalInt(const std::optional<uint64_t> &value) { return value ? nb::object(nb::int_(*value)) : nb::none(); }
// Builds the str from pointer and size, so the text is not cut at an embedded NUL character.
nb::object optionalString(const std::optional<std::string> &text) {
    return text ? nb::object(nb::str(text->data(), text->size())) : nb::none();
}
// Copies the snapshot first and then moves that copy into the Python object. Python therefore owns
// its own snapshot, which stays valid after the run result is gone, and the const original is left
// untouched.
nb::object optionalSnapshot(const std::optional<TrainingStatsSnapshot> &snapshot) {
    return snapshot ? nb::cast(TrainingStatsSnapshot(*snapshot), nb::rv_policy::move) : nb::none();
}
// None has two causes here: there is no snapshot at all, or there is one whose loss is empty.
// Callers who need to tell them apart have to look at the snapshot property itself.
nb::object snapshotLoss(const std::optional<TrainingStatsSnapshot> &snapshot) {
    return snapshot ? optionalFloat(snapshot->loss) : nb::none();
}
// A snapshot always carries a step, so None from here means only that the snapshot is absent.
nb::object snapshotStep(const std::optional<TrainingStatsSnapshot> &snapshot) {
    return snapshot ? nb::object(nb::int_(snapshot->step)) : nb::none();
}

// Picks the score that belongs to the selected epoch. With selected epoch 4, best epoch 4, best
// score 0.91 and latest score 0.88, it returns 0.91; with selected epoch 6 it returns 0.88. A
// missing epoch or a missing best score also leads to the latest score, which is None if it was
// never set.
nb::object selectedScore(const TrainingRunResult &result) {
    // Both epochs must be tested for presence before they are dereferenced, and the short-circuit
    // order of the conditions guarantees that.
    if (result.selectedEpoch && result.bestEpoch && *result.selectedEpoch == *result.bestEpoch && result.bestScore)
        return nb::float_(*result.bestScore);
    return optionalFloat(result.latestScore);
}

// Builds a new Python list holding a copy of each record. Changing the list, or keeping it longer
// than the ensemble, does not affect the C++ vector, but every property read pays for the copies,
// so loops should read the property once. The record type must be registered with nanobind for the
// cast to work.
template <typename Record>
nb::list recordList(const std::vector<Record> &records) {
    nb::list list;
    for (const Record &record : records)
        list.append(nb::cast(Record(record), nb::rv_policy::move));
    return list;
}

// A std::map is walked in key order and a Python dict keeps insertion order, so the names come out
// sorted.
nb::dict countsDict(const std::map<std::string, uint64_t> &counts) {
    nb::dict dict;
    for (const auto &[name, count] : counts)
        dict[nb::str(name.data(), name.size())] = nb::int_(count);
    return dict;
}

// Stops at the first metric that has a value. An empty list gives false, just like a list whose
// metrics are all without values.
bool anyValue(const std::vector<TrainingNamedMetricResult> &metrics) {
    for (const TrainingNamedMetricResult &metric : metrics)
        if (metric.hasValue())
            return true;
    return false;
}

// Binds the result of a single run. The getters read the C++ record each time they are called, and
// those that build dicts or snapshots return new objects on each read. Several properties are
// derived from others: the loss and step shortcuts come from the final snapshots, and result
// combines status with completion reason.
void bindRunResult(nb::module_ &training) {
    using R = TrainingRunResult;
    nb::class_<R> result(training, "TrainingRunResult");
    setPublicModule(result, "kavo.training");
    result.def_prop_ro("run_name", [](const R &self) { return self.runName; });
    result.def_prop_ro("ensemble_group", [](const R &self) { return optionalString(self.ensembleGroup); });
    result.def_prop_ro("ensemble_weight", [](const R &self) { return self.ensembleWeight; });
    // Status is offered twice, as text here and as the enum in status_enum. The text comes from
    // trainingRunStatusName, not from the labels given to the Python enum, so renaming a status
    // touches both places.
    result.def_prop_ro("status", [](const R &self) { return std::string(trainingRunStatusName(self.status)); });
    result.def_prop_ro("status_enum", [](const R &self) { return self.status; });
    // One word for the outcome: a COMPLETED run reports its completion reason, and any other run
    // reports its status. A run that completed early thus reads differently from one that ran to
    // its end, while for a FAILED run the reason field is ignored.
    result.def_prop_ro("result", [](const R &self) {
        return std::string(self.status == TrainingRunStatus::COMPLETED ? trainingRunCompletionReasonName(self.completionReason)
                                                                       : trainingRunStatusName(self.status));
    });
    // Reads the field without looking at the status, so a run that did not complete still returns
    // a reason name. Code that needs a meaningful reason should check completed() first, or use
    // result.
    result.def_prop_ro("completion_reason",
                       [](const R &self) { return std::string(trainingRunCompletionReasonName(self.completionReason)); });
    result.def_prop_ro("completion_reason_enum", [](const R &self) { return self.completionReason; });
    // Both conditions are needed, because the reason field holds some value even for runs that did
    // not complete.
    result.def_prop_ro("early_completed", [](const R &self) {
        return self.status == TrainingRunStatus::COMPLETED && self.completionReason == TrainingRunCompletionReason::EARLY_COMPLETED;
    });
    result.def_prop_ro("completed_epoch", [](const R &self) { return optionalInt(self.completedEpoch); });
    result.def_prop_ro("selected_epoch", [](const R &self) { return optionalInt(self.selectedEpoch); });
    result.def_prop_ro("best_epoch", [](const R &self) { return optionalInt(self.bestEpoch); });
    result.def_prop_ro("best_score", [](const R &self) { return optionalFloat(self.bestScore); });
    result.def_prop_ro("latest_score", [](const R &self) { return optionalFloat(self.latestScore); });
    result.def_prop_ro("selected_score", &selectedScore);
    // The return type is written out because the two branches yield different Python types, a dict
    // and None, which must meet in nb::object.
    result.def_prop_ro("best_model_selection", [](const R &self) -> nb::object {
        return self.bestModelSelection ? nb::object(modelSelectionContextToDict(*self.bestModelSelection)) : nb::none();
    });
    result.def_prop_ro("saved_model_dir", [](const R &self) { return optionalString(self.savedModelDirectory); });
    result.def_prop_ro("saved_model_network_name", [](const R &self) { return optionalString(self.savedModelNetworkName); });
    result.def_prop_ro("exception_type", [](const R &self) { return self.exceptionType; });
    result.def_prop_ro("exception_message", [](const R &self) { return self.exceptionMessage; });
    result.def_prop_ro("final_training_stats", [](const R &self) { return optionalSnapshot(self.finalTrainingStats); });
    result.def_prop_ro("final_validation_stats", [](const R &self) { return optionalSnapshot(self.finalValidationStats); });
    // Builds a new dict on each read, with the population name as key and an independent copy of
    // the snapshot as value. Without populations it is an empty dict, not None.
    result.def_prop_ro("final_validation_stats_by_population", [](const R &self) {
        nb::dict dict;
        for (const auto &[population, snapshot] : self.finalValidationStatsByPopulation)
            dict[nb::str(population.data(), population.size())] = nb::cast(TrainingStatsSnapshot(snapshot), nb::rv_policy::move);
        return dict;
    });
    result.def_prop_ro("final_test_stats", [](const R &self) { return optionalSnapshot(self.finalTestStats); });
    result.def_prop_ro("final_training_loss", [](const R &self) { return snapshotLoss(self.finalTrainingStats); });
    result.def_prop_ro("final_validation_loss", [](const R &self) { return snapshotLoss(self.finalValidationStats); });
    result.def_prop_ro("final_test_loss", [](const R &self) { return snapshotLoss(self.finalTestStats); });
    // Selects by phase name the same loss that the three final loss properties return. "validate"
    // and "validation" are equivalent, and the match is case-sensitive.
    result.def(
        "final_loss",
        [](const R &self, const std::string &phase) {
            if (phase == "train")
                return snapshotLoss(self.finalTrainingStats);
            if (phase == "validate" || phase == "validation")
                return snapshotLoss(self.finalValidationStats);
            if (phase == "test")
                return snapshotLoss(self.finalTestStats);
            // An unknown phase raises instead of returning None, because None already means that
            // the phase has no loss; a misspelled name would otherwise look like missing data.
            throw nb::value_error("phase must be one of: 'train', 'validate', 'validation', 'test'");
        },
        nb::arg("phase"));
    result.def_prop_ro("final_training_step", [](const R &self) { return snapshotStep(self.finalTrainingStats); });
    result.def_prop_ro("final_validation_step", [](const R &self) { return snapshotStep(self.finalValidationStats); });
    result.def_prop_ro("final_test_step", [](const R &self) { return snapshotStep(self.finalTestStats); });
    // Compares the status alone, so a run that completed early counts as completed too.
    result.def("completed", [](const R &self) { return self.status == TrainingRunStatus::COMPLETED; });
    // Which statuses count as failures is decided by isFailedStatus, not by a comparison with
    // FAILED, so Python and C++ callers share one definition. completed() and cancelled() each
    // match exactly one status.
    result.def("failed", [](const R &self) { return isFailedStatus(self.status); });
    result.def("cancelled", [](const R &self) { return self.status == TrainingRunStatus::CANCELLED; });
}

// Binds the ensemble result and the record types it hands out. The ensemble getters cast single
// records through recordList, so each record type bound here has to stay registered, or reading
// the matching list property would raise.
void bindEnsembleRecords(nb::module_ &training) {
    nb::class_<TrainingRunInputSignature> input(training, "TrainingRunInputSignature");
    setPublicModule(input, "kavo.training");
    input.def_prop_ro("input_name", [](const TrainingRunInputSignature &self) { return self.inputName; });
    input.def_prop_ro("dimensions", [](const TrainingRunInputSignature &self) { return self.dimensions; });
    input.def_prop_ro("data_type", [](const TrainingRunInputSignature &self) { return self.dataType; });
    input.def_prop_ro("dimensions_include_batch", [](const TrainingRunInputSignature &self) { return self.dimensionsIncludeBatch; });

    nb::class_<TrainingRunOutputSignature> output(training, "TrainingRunOutputSignature");
    setPublicModule(output, "kavo.training");
    output.def_prop_ro("output_name", [](const TrainingRunOutputSignature &self) { return self.outputName; });
    output.def_prop_ro("dimensions", [](const TrainingRunOutputSignature &self) { return self.dimensions; });
    output.def_prop_ro("data_type", [](const TrainingRunOutputSignature &self) { return self.dataType; });

    using M = TrainingEnsembleMemberResult;
    nb::class_<M> member(training, "TrainingEnsembleMemberResult");
    setPublicModule(member, "kavo.training");
    member.def_prop_ro("run_name", [](const M &self) { return self.runName; });
    member.def_prop_ro("weight", [](const M &self) { return self.weight; });
    member.def_prop_ro("status", [](const M &self) { return std::string(trainingRunStatusName(self.status)); });
    member.def_prop_ro("status_enum", [](const M &self) { return self.status; });
    // A member carries its losses as plain optionals, not as snapshots as in TrainingRunResult, so
    // no step is available from these properties.
    member.def_prop_ro("final_training_loss", [](const M &self) { return optionalFloat(self.finalTrainingLoss); });
    member.def_prop_ro("final_validation_loss", [](const M &self) { return optionalFloat(self.finalValidationLoss); });
    member.def_prop_ro("final_test_loss", [](const M &self) { return optionalFloat(self.finalTestLoss); });
    // Each metric in this map has a number, so the dict contains no None values; a metric that was
    // not recorded is simply not a key.
    member.def_prop_ro("final_test_metrics", [](const M &self) {
        nb::dict dict;
        for (const auto &[name, value] : self.finalTestMetrics)
            dict[nb::str(name.data(), name.size())] = nb::float_(value);
        return dict;
    });

    nb::class_<TrainingNamedMetricResult> metric(training, "TrainingNamedMetricResult");
    setPublicModule(metric, "kavo.training");
    metric.def_prop_ro("name", [](const TrainingNamedMetricResult &self) { return self.name; });
    // Train and test values are independent, and either one can be None while the other is set.
    metric.def_prop_ro("train_value", [](const TrainingNamedMetricResult &self) { return optionalFloat(self.trainValue); });
    metric.def_prop_ro("test_value", [](const TrainingNamedMetricResult &self) { return optionalFloat(self.testValue); });
    metric.def("has_value", [](const TrainingNamedMetricResult &self) { return self.hasValue(); });

    using E = TrainingEnsembleResult;
    nb::class_<E> ensemble(training, "TrainingEnsembleResult");
    setPublicModule(ensemble, "kavo.training");
    ensemble.def_prop_ro("ensemble_group", [](const E &self) { return self.ensembleGroup; });
    ensemble.def_prop_ro("members", [](const E &self) { return recordList(self.members); });
    ensemble.def_prop_ro("input_signature", [](const E &self) { return recordList(self.inputSignature); });
    ensemble.def_prop_ro("output_signature", [](const E &self) { return recordList(self.outputSignature); });
    // Counts all members whatever their status. For the members that succeeded, use
    // successful_models.
    ensemble.def("__len__", [](const E &self) { return self.members.size(); });
    // An ensemble without members is false in a Python condition. The truth value says nothing
    // about success, so a non-empty ensemble whose members all failed is still true.
    ensemble.def("__bool__", [](const E &self) { return !self.members.empty(); });
    ensemble.def("all_completed", [](const E &self) { return self.allCompleted(); });
    ensemble.def("any_failed", [](const E &self) { return self.anyFailed(); });
    ensemble.def("has_enough_successful_models", [](const E &self) { return self.hasEnoughSuccessfulModels(); });
    ensemble.def_prop_ro("successful_models", [](const E &self) { return self.successfulModels(); });
    // A stored minimum of 0 means that every member is required. With 5 members, 0 gives 5 and 3
    // gives 3. A minimum above the member count is returned unchanged.
    auto required = [](const E &self) -> uint64_t {
        return self.minSuccessfulModels != 0 ? self.minSuccessfulModels : self.members.size();
    };
    ensemble.def_prop_ro("required_successful_models", required);
    // Shares the lambda with required_successful_models, so Python sees the resolved number: with
    // 5 members, a stored 0 reads as 5 here as well.
    ensemble.def_prop_ro("min_successful_models", required);
    ensemble.def_prop_ro("target_num_members", [](const E &self) { return self.members.size(); });
    // Returns the same count as successful_models; next to target_num_members it shows how many of
    // the members can be used.
    ensemble.def_prop_ro("actual_num_members", [](const E &self) { return self.successfulModels(); });
    ensemble.def_prop_ro("total_weight", [](const E &self) { return self.totalWeight(); });
    ensemble.def_prop_ro("status_counts", [](const E &self) { return countsDict(self.statusCounts()); });
    ensemble.def_prop_ro("named_metrics", [](const E &self) { return recordList(self.namedMetrics); });
    ensemble.def_prop_ro("graph_metrics", [](const E &self) { return recordList(self.graphMetrics); });
    // Reads the same vector as graph_metrics, so both properties always have equal content, though
    // each read builds its own list.
    ensemble.def_prop_ro("reported_metrics", [](const E &self) { return recordList(self.graphMetrics); });
    ensemble.def("has_named_metric_values", [](const E &self) { return anyValue(self.namedMetrics); });
    ensemble.def("has_graph_metric_values", [](const E &self) { return anyValue(self.graphMetrics); });
    // True as soon as one of the two ensemble losses is set or one metric has a value. The losses
    // are tested for presence, so 0.0 counts, whereas metrics that are listed but have no values
    // do not.
    ensemble.def("has_ensemble_evaluation_metrics", [](const E &self) {
        return self.ensembleTrainingLoss.has_value() || self.ensembleTestLoss.has_value() || anyValue(self.namedMetrics) ||
               anyValue(self.graphMetrics);
    });
    ensemble.def_prop_ro("ensemble_training_loss", [](const E &self) { return optionalFloat(self.ensembleTrainingLoss); });
    // A second name for ensemble_training_loss, read from the same field.
    ensemble.def_prop_ro("ensemble_train_loss", [](const E &self) { return optionalFloat(self.ensembleTrainingLoss); });
    ensemble.def_prop_ro("ensemble_test_loss", [](const E &self) { return optionalFloat(self.ensembleTestLoss); });
}

}  // namespace

// Registers the enums first and then the result classes whose getters return them. The enum values
// are not exported to the module, so both enums can have a member called completed without a
// clash; Python reaches them through the enum type.
void bind_training_run_results(nb::module_ &training) {
    nb::enum_<TrainingRunStatus> status(training, "TrainingRunStatus");
    setPublicModule(status, "kavo.training");
    // The strings are the attribute names Python code uses, as in TrainingRunStatus.completed, so
    // changing one breaks callers. A status added in C++ needs an entry here before status_enum
    // can return it as a named member.
    status.value("not_started", TrainingRunStatus::NOT_STARTED)
        .value("starting", TrainingRunStatus::STARTING)
        .value("waiting_to_start", TrainingRunStatus::WAITING_TO_START)
        .value("waiting_for_memory", TrainingRunStatus::WAITING_FOR_MEMORY)
        .value("running", TrainingRunStatus::RUNNING)
        .value("completed", TrainingRunStatus::COMPLETED)
        .value("failed", TrainingRunStatus::FAILED)
        .value("cancelled", TrainingRunStatus::CANCELLED)
        .value("interrupted", TrainingRunStatus::INTERRUPTED)
        .value("oom", TrainingRunStatus::OOM);

    nb::enum_<TrainingRunCompletionReason> reason(training, "TrainingRunCompletionReason");
    setPublicModule(reason, "kavo.training");
    reason.value("completed", TrainingRunCompletionReason::COMPLETED)
        .value("early_completed", TrainingRunCompletionReason::EARLY_COMPLETED);

    nb::enum_<TrainingRunsFailurePolicy> failure(training, "TrainingRunsFailurePolicy");
    setPublicModule(failure, "kavo.training");
    // The trailing underscore is needed because continue is a Python keyword, and
    // TrainingRunsFailurePolicy.continue would be a syntax error.
    failure.value("continue_", TrainingRunsFailurePolicy::CONTINUE).value("cancel_siblings", TrainingRunsFailurePolicy::CANCEL_SIBLINGS);

    bindRunResult(training);
    bindEnsembleRecords(training);
}

}  // namespace Kavo::PythonBindings
