// kavo.training TrainingRunsResult and TrainingRuns: several trainers fitted as one session, with
// the interpreter lock released while they run.

#include "DeepLearning/Api/Training/TrainingRuns.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "core/training/DataArguments.h"
#include "core/training/OptionalCount.h"
#include "core/training/TrainingBinders.h"
#include "core/training/TrainingCallbacks.h"

namespace Kavo::PythonBindings {
namespace {

// std::map iterates in key order, so the dict is filled alphabetically whatever order the counts
// were gathered in: entries "failed" and "completed" come out with "completed" first.
nb::dict countsDict(const std::map<std::string, uint64_t> &counts) {
    nb::dict dict;
    for (const auto &[name, count] : counts)
        dict[nb::str(name.data(), name.size())] = nb::int_(count);
    return dict;
}

// Inspects the type without asking for an iterator, so no user code runs and a generator loses
// nothing. The sequence test admits classes that define only `__getitem__`, which Python can also
// iterate although they have no tp_iter.
bool isIterableObject(nb::handle object) {
    return object.is_valid() && (Py_TYPE(object.ptr())->tp_iter != nullptr || PySequence_Check(object.ptr()));
}

// Walks the iterable once and turns each entry into a TrainingRunsSpec, raising at the first bad
// one. The sequence is consumed if it is a generator, so nothing may iterate over it again
// afterwards. Repeated run names are passed on as they are.
std::vector<TrainingRunsSpec> parseRuns(nb::handle runs) {
    std::vector<TrainingRunsSpec> entries;
    for (nb::handle item : nb::iter(runs)) {
        nb::object entry = castSequenceArgument(item, "TrainingRuns runs entry",
                                                "sequence (run_name, trainer[, ensemble_group[, ensemble_weight]])");
        // Here a failing `__len__` is passed on as the caller's own exception, as is a failing
        // item read below, instead of being replaced by a type error.
        const Py_ssize_t length = PySequence_Size(entry.ptr());
        if (length < 0)
            throw nb::python_error();
        if (length < 2 || length > 4)
            throw nb::value_error(
                "TrainingRuns entries must be (run_name, trainer), (run_name, trainer, ensemble_group), or (run_name, "
                "trainer, ensemble_group, ensemble_weight)");
        // PySequence_GetItem returns a new reference, so steal takes it over without another
        // increment. Borrowing it would leak one reference for each element read.
        auto element = [&](Py_ssize_t i) {
            PyObject *value = PySequence_GetItem(entry.ptr(), i);
            if (value == nullptr)
                throw nb::python_error();
            return nb::steal(value);
        };
        TrainingRunsSpec runEntry;
        runEntry.run_name = castStringArgument(element(0), "TrainingRuns runs entry[0]", "str run_name");
        nb::object trainer = element(1);
        // The second test refuses a Trainer instance whose C++ part was never constructed; the
        // cast below needs a finished object to share.
        if (!nb::isinstance<Trainer>(trainer) || !nb::inst_ready(trainer))
            raiseArgumentTypeError("TrainingRuns runs entry[1]", "kavo.training.Trainer", trainer);
        runEntry.trainer = nb::cast<std::shared_ptr<Trainer>>(trainer);
        // None in an optional place counts as not given. An entry ("a", trainer, None, 2.0)
        // therefore has weight 2.0 and no group, and this function does not object to that
        // pairing.
        if (length >= 3) {
            nb::object group = element(2);
            if (!group.is_none())
                runEntry.ensemble_group = castStringArgument(group, "TrainingRuns runs entry[2]", "str ensemble_group or None");
        }
        if (length == 4) {
            nb::object weight = element(3);
            if (!weight.is_none())
                runEntry.ensemble_weight =
                    castDoubleArgument(weight, "TrainingRuns runs entry[3]", "float ensemble_weight or None", false);
        }
        entries.push_back(std::move(runEntry));
    }
    return entries;
}

// None gives an empty map. Only a real dict, or a subclass of it, is accepted; other mapping types
// raise a TypeError.
std::map<std::string, unsigned long> parseMinSuccessfulModels(nb::handle minimums) {
    std::map<std::string, unsigned long> parsed;
    if (minimums.is_none())
        return parsed;
    if (!PyDict_Check(minimums.ptr()))
        throw nb::type_error(
            "TrainingRuns min_successful_models must be a dict mapping ensemble_group names to positive integers, or None.");
    for (auto [key, value] : nb::borrow<nb::dict>(minimums)) {
        if (!PyUnicode_Check(key.ptr()))
            throw nb::type_error("TrainingRuns min_successful_models keys must be ensemble_group strings.");
        const std::string group = castStringArgument(key, "TrainingRuns min_successful_models key", "str");
        const int64_t minimum =
            castInt64Argument(value, "TrainingRuns min_successful_models[\"" + group + "\"]", "positive int", false);
        // Read as signed and checked before the conversion to unsigned: 0 and -1 are refused here,
        // whereas -1 cast first would wrap round to a huge minimum.
        if (minimum < 1)
            throw nb::value_error("TrainingRuns min_successful_models values must be >= 1.");
        parsed.emplace(group, static_cast<unsigned long>(minimum));
    }
    return parsed;
}

// Shared by both forms of `reports`; `context` says which one is being read, so messages can point
// at "TrainingRuns reports" or at one dict key. None yields an empty list.
std::vector<std::string> parseReportNames(nb::handle names, const std::string &context) {
    std::vector<std::string> parsed;
    if (names.is_none())
        return parsed;
    const std::string refusal = context + " must be an iterable of report-name strings or None.";
    // A str is iterable, so without this test "loss" would be read as four reports named "l", "o",
    // "s" and "s".
    if (PyUnicode_Check(names.ptr()))
        throw nb::type_error(refusal.c_str());
    // Asking for an iterator is the real test of iterability, and a failure is replaced by this
    // function's own message. The probe is dropped without being advanced, so a generator, which
    // returns itself here, still has all its items for the loop below.
    PyObject *probe = PyObject_GetIter(names.ptr());
    if (probe == nullptr) {
        PyErr_Clear();
        throw nb::type_error(refusal.c_str());
    }
    Py_DECREF(probe);
    nb::object iterable = castIterableArgument(names, context, "iterable of report-name strings or None");
    size_t index = 0;
    for (nb::handle item : nb::iter(iterable)) {
        const std::string position = context + "[" + std::to_string(index++) + "]";
        if (!PyUnicode_Check(item.ptr()))
            throw nb::type_error((position + " must be a string.").c_str());
        parsed.push_back(castStringArgument(item, position, "str"));
    }
    return parsed;
}

// Returns report names by target. A dict is taken as written, one target per key, without checking
// here that the key matches a run or group. Any other iterable is one list of names applied to
// targets worked out from the runs.
std::map<std::string, std::vector<std::string>> parseReports(const TrainingRuns &runs, nb::handle reports) {
    std::map<std::string, std::vector<std::string>> parsed;
    if (reports.is_none())
        return parsed;
    if (PyDict_Check(reports.ptr())) {
        for (auto [key, value] : nb::borrow<nb::dict>(reports)) {
            if (!PyUnicode_Check(key.ptr()))
                throw nb::type_error("TrainingRuns reports keys must be run_name or ensemble_group strings.");
            const std::string target = castStringArgument(key, "TrainingRuns reports key", "str");
            std::vector<std::string> names = parseReportNames(value, "TrainingRuns reports['" + target + "']");
            parsed.emplace(target, std::move(names));
        }
        return parsed;
    }
    // The names are read into a vector once and then copied to each target, so a generator serves
    // several targets as well as a list does.
    const std::vector<std::string> names = parseReportNames(reports, "TrainingRuns reports");
    // A set, because several runs can share a group and the group should be listed once.
    std::set<std::string> groups;
    for (const TrainingRunsSpec &run : runs.getRuns())
        if (run.ensemble_group)
            groups.insert(*run.ensemble_group);
    // One grouped run is enough to switch to groups only. With run "a" in group "g", run "b"
    // ungrouped and reports ["x"], the result is {"g": ["x"]} and "b" gets no entry. If neither
    // had a group, it would be {"a": ["x"], "b": ["x"]}.
    if (!groups.empty()) {
        for (const std::string &group : groups)
            parsed.emplace(group, names);
    } else {
        for (const TrainingRunsSpec &run : runs.getRuns())
            parsed.emplace(run.run_name, names);
    }
    return parsed;
}

// Converts every Python argument into plain C++ options first, then runs the session without the
// interpreter lock. Keep that order: argument parsing touches Python objects, which must not
// happen once the lock is released. A bad argument therefore raises before any training starts.
TrainingRunsResult fitRuns(TrainingRuns &runs, uint32_t epochs, std::shared_ptr<const TrainingData> testData,
                   uint32_t checkBestModelEveryEpochs, uint64_t firstModelSelectionEpoch, nb::handle restartConditions,
                   nb::handle earlyCompletionRules, nb::handle reports, bool evaluateTrainingPopulation,
                   nb::handle maxTrainingBatchesPerEpoch) {
    TrainerFitOptions options;
    options.epochs = epochs;
    options.checkBestModelEveryEpochs = checkBestModelEveryEpochs;
    options.firstModelSelectionEpoch = firstModelSelectionEpoch;
    options.maxTrainingBatchesPerEpoch = castOptionalUInt64Argument(maxTrainingBatchesPerEpoch, "max_training_batches_per_epoch");
    TrainingRunsSessionOptions session;
    session.restart_conditions = parseRestartConditions(restartConditions, false);
    // Holds Python references to the rules' callbacks for the length of the fit. It is declared
    // outside the block that releases the lock, so its references are dropped only after the lock
    // is held again.
    nb::list callbackReferences;
    if (!earlyCompletionRules.is_none()) {
        nb::object rules = castIterableArgument(earlyCompletionRules, "early_completion_rules",
                                                "iterable of TrainingRunsEarlyCompletionRule objects or None");
        size_t index = 0;
        for (nb::handle item : nb::iter(rules)) {
            const std::string position = "early_completion_rules[" + std::to_string(index++) + "]";
            if (!nb::isinstance<TrainingRunsEarlyCompletionRule>(item) || !nb::inst_ready(item))
                raiseArgumentTypeError(position, "kavo.training.TrainingRunsEarlyCompletionRule", item);
            // The rule is copied into the session, so the fit does not depend on the caller's list
            // or rule object. The callback references are collected separately, next to that copy.
            session.early_completion_rules.push_back(nb::cast<const TrainingRunsEarlyCompletionRule &>(item));
            for (nb::handle reference : retainPolicyCallbackReferences(item))
                callbackReferences.append(reference);
        }
    }
    session.reports = parseReports(runs, reports);
    session.test_data = std::move(testData);
    session.evaluate_training_population = evaluateTrainingPopulation;
    // Declared before the inner block so that it outlives it. Leaving the block takes the lock
    // back, also when fit throws, and so the result or the exception is converted to Python with
    // the lock held.
    TrainingRunsResult result;
    {
        nb::gil_scoped_release release;
        result = runs.fit(options, session);
    }
    return result;
}

// The collector reaches the Python trainers of the run entries (or, for a trainer no Python
// object wraps, its model-selection callable).
int runsTraverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of heap types own a reference to their type, and since Python 3.9 a traverse
    // function has to report it. This comes before the readiness test because it holds for an
    // unfinished instance as well.
    Py_VISIT(Py_TYPE(self));
    // The collector may run while an instance exists but its C++ object does not, and reading the
    // runs then would touch unconstructed memory.
    if (!nb::inst_ready(self))
        return 0;
    const TrainingRuns *runs = nb::inst_ptr<TrainingRuns>(self);
    for (const TrainingRunsSpec &run : runs->getRuns()) {
        if (!run.trainer)
            continue;
        // find only looks up an existing wrapper and never creates one, as a traversal must not
        // allocate Python objects. When there is a wrapper it alone is visited, and the callable
        // branch is skipped for that run.
        nb::object wrapper = nb::find(*run.trainer);
        if (wrapper.is_valid()) {
            Py_VISIT(wrapper.ptr());
            continue;
        }
        // With no wrapper to lead the collector onward, the callable held by the score's anchor is
        // reported directly. The dynamic cast gives null for an empty anchor or one of another
        // kind, and nothing is visited then.
        std::shared_ptr<PythonModelSelectionCallbackState> state =
            std::dynamic_pointer_cast<PythonModelSelectionCallbackState>(run.trainer->getModelSelectionScore().anchor);
        if (state && state->callable() != nullptr)
            Py_VISIT(state->callable());
    }
    return 0;
}

// The counterpart of runsTraverse: the collector calls it to break a cycle, for example a trainer
// whose Python callback refers back to this object. clearRuns has to let go of the trainers that
// the traversal reports.
int runsClear(PyObject *self) {
    if (nb::inst_ready(self))
        nb::inst_ptr<TrainingRuns>(self)->clearRuns();
    return 0;
}

// CPython reads this table up to the zero entry, so new slots must go before it.
PyType_Slot runsSlots[] = {{Py_tp_traverse, reinterpret_cast<void *>(runsTraverse)},
                           {Py_tp_clear, reinterpret_cast<void *>(runsClear)},
                           {0, nullptr}};

void bindRunsResult(nb::module_ &training) {
    using R = TrainingRunsResult;
    nb::class_<R> result(training, "TrainingRunsResult");
    setPublicModule(result, "kavo.training");
    result.def("__len__", [](const R &self) { return self.runs.size(); });
    result.def("__bool__", [](const R &self) { return !self.runs.empty(); });
    // Negative indexes count from the end: with three runs, -1 becomes 2, while -4 becomes -1 and
    // raises IndexError. The second test must come before the cast, which would turn -1 into a
    // very large unsigned index. Indexes past the end are left to `at`. The returned run lives
    // inside the result and keeps it alive.
    result.def(
        "__getitem__",
        [](const R &self, int64_t index) -> const TrainingRunResult & {
            if (index < 0)
                index += static_cast<int64_t>(self.runs.size());
            if (index < 0)
                throw nb::index_error("TrainingRunsResult index is out of range");
            return self.at(static_cast<uint64_t>(index));
        },
        nb::rv_policy::reference_internal);
    // nanobind tries overloads in order of definition, so a str argument fails the integer version
    // above and then lands here, looking the run up by name.
    result.def(
        "__getitem__", [](const R &self, const std::string &runName) -> const TrainingRunResult & { return self.at(runName); },
        nb::rv_policy::reference_internal);
    // Unlike indexing, this copies each run and moves the copy into Python, so the entries are
    // independent of the result and every access pays for new copies. `ensembles` below works the
    // same way.
    result.def_prop_ro("runs", [](const R &self) {
        nb::list list;
        for (const TrainingRunResult &run : self.runs)
            list.append(nb::cast(TrainingRunResult(run), nb::rv_policy::move));
        return list;
    });
    result.def_prop_ro("ensembles", [](const R &self) {
        nb::list list;
        for (const TrainingEnsembleResult &ensemble : self.ensembles)
            list.append(nb::cast(TrainingEnsembleResult(ensemble), nb::rv_policy::move));
        return list;
    });
    result.def_prop_ro("has_ensembles", [](const R &self) { return !self.ensembles.empty(); });
    result.def(
        "ensemble", [](const R &self, const std::string &group) -> const TrainingEnsembleResult & { return self.ensemble(group); },
        nb::arg("ensemble_group"), nb::rv_policy::reference_internal);
    result.def("all_completed", [](const R &self) { return self.allCompleted(); });
    result.def("any_failed", [](const R &self) { return self.anyFailed(); });
    result.def("any_cancelled", [](const R &self) { return self.anyCancelled(); });
    result.def_prop_ro("status_counts", [](const R &self) { return countsDict(self.statusCounts()); });
    result.def("get_status_counts", [](const R &self) { return countsDict(self.statusCounts()); });
    // The path is taken as a bare handle so that castPathArgument decides which objects count as a
    // path. The aggregation name is handed on unchecked.
    result.def(
        "save_ensemble",
        [](const R &self, const std::string &group, nb::handle path, const std::string &aggregation, bool overwrite) {
            const std::string directory = castPathArgument(path, "path");
            return self.saveEnsemble(group, directory, aggregation, overwrite);
        },
        nb::arg("ensemble_group"), nb::arg("path"), nb::arg("aggregation") = "auto", nb::arg("overwrite") = false);
}

}  // namespace

void bind_training_runs(nb::module_ &training) {
    bindRunsResult(training);

    nb::class_<TrainingRuns> runs(training, "TrainingRuns", nb::type_slots(runsSlots));
    setPublicModule(runs, "kavo.training");
    // Builds the shared TrainingRuns from parsed arguments. A non-iterable `runs` is declined as
    // an overload mismatch, while an iterable with bad entries gets the specific errors of
    // parseRuns. The handwritten signature repeats the defaults, so it must be edited whenever
    // they change.
    runs.def_static(
        "__new__",
        [](nb::handle, nb::handle entries, const std::string &failurePolicy, double maxSummaryLogsPerSecond,
           OptionalUInt64 maxParallelRuns, nb::handle minSuccessfulModels) -> nb::object {
            if (!isIterableObject(entries))
                throw nb::next_overload();
            std::vector<TrainingRunsSpec> runEntries = parseRuns(entries);
            std::map<std::string, unsigned long> minimums = parseMinSuccessfulModels(minSuccessfulModels);
            // Only the two exact, lower-case spellings are accepted. Every other string raises, so
            // `policy` is always assigned before use.
            TrainingRunsFailurePolicy policy;
            if (failurePolicy == "cancel_siblings")
                policy = TrainingRunsFailurePolicy::CANCEL_SIBLINGS;
            else if (failurePolicy == "continue")
                policy = TrainingRunsFailurePolicy::CONTINUE;
            else
                throw nb::value_error("failure_policy must be one of: 'cancel_siblings', 'continue'");
            // An explicit None leaves the cap empty, which is different from omitting the
            // argument, since that gives 3.
            std::optional<unsigned long> cap;
            if (maxParallelRuns.value)
                cap = static_cast<unsigned long>(*maxParallelRuns.value);
            return nb::cast(std::make_shared<TrainingRuns>(std::move(runEntries), policy, maxSummaryLogsPerSecond, cap, std::move(minimums)));
        },
        nb::arg("cls"), nb::arg("runs"), nb::arg("failure_policy") = "cancel_siblings",
        nb::arg("max_summary_logs_per_second") = 2.0, nb::arg("max_parallel_runs").none() = 3,
        nb::arg("min_successful_models").none() = nb::none(),
        nb::sig("def __new__(cls, runs: collections.abc.Iterable, failure_policy: str = 'cancel_siblings', "
                "max_summary_logs_per_second: float = 2.0, max_parallel_runs: int = 3, min_successful_models: object = None) "
                "-> kavo.training.TrainingRuns"));
    // Accepts the arguments again after `__new__` and does nothing with them. It may test `runs`
    // only by type, because a generator was already used up by parseRuns and a second pass would
    // find it empty.
    runs.def(
        "__init__",
        [](nb::handle self, nb::handle entries, const std::string &, double, OptionalUInt64, nb::handle) {
            if (!nb::isinstance<TrainingRuns>(self) || !isIterableObject(entries))
                throw nb::next_overload();
        },
        nb::arg("runs"), nb::arg("failure_policy") = "cancel_siblings", nb::arg("max_summary_logs_per_second") = 2.0,
        nb::arg("max_parallel_runs").none() = 3, nb::arg("min_successful_models").none() = nb::none());
    // Gives the cap as configured, with None where it was left empty; the effective figure is
    // computed separately by the next property. The explicit nb::object gives both branches a
    // common type.
    runs.def_prop_ro("max_parallel_runs", [](const TrainingRuns &self) -> nb::object {
        return self.getMaxParallelRuns() ? nb::object(nb::int_(*self.getMaxParallelRuns())) : nb::none();
    });
    runs.def_prop_ro("effective_max_parallel_runs", [](const TrainingRuns &self) { return self.getEffectiveMaxParallelRuns(); });
    // Builds a new dict with new lists on each access, so changing what Python receives does not
    // change the stored reports.
    runs.def_prop_ro("reports", [](const TrainingRuns &self) {
        nb::dict dict;
        for (const auto &[target, names] : self.getReports()) {
            nb::list list;
            for (const std::string &name : names)
                list.append(nb::str(name.data(), name.size()));
            dict[nb::str(target.data(), target.size())] = list;
        }
        return dict;
    });
    // Arguments bind to fitRuns by position, so the names here must stay in its parameter order.
    // Omitted or None test data arrives as an empty pointer, and the other None defaults are
    // interpreted by the parsers inside fitRuns.
    runs.def("fit", &fitRuns, nb::arg("epochs"), nb::arg("test_data").none() = nb::none(),
             nb::arg("check_best_model_every_epochs") = 0, nb::arg("first_model_selection_epoch") = 0,
             nb::arg("restart_conditions").none() = nb::none(), nb::arg("early_completion_rules").none() = nb::none(),
             nb::arg("reports").none() = nb::none(), nb::arg("evaluate_training_population") = true,
             nb::arg("max_training_batches_per_epoch").none() = nb::none());
}

}  // namespace Kavo::PythonBindings
