// kavo.training TrainingRestartPolicy, TrainingEarlyCompletionPolicy and
// TrainingRunsEarlyCompletionRule, with their alias names.

#include "DeepLearning/Api/Training/TrainingPolicies.h"
#include "core/support/PublicModule.h"
#include "core/training/TrainingBinders.h"
#include "core/training/TrainingCallbacks.h"

namespace Kavo::PythonBindings {
namespace {

// Binds the restart and early completion records that steer training runs. Restart policies are
// plain values with read-only properties, while completion policies wrap a Python condition:
// __new__ splits it into a C++ function and a holder object, and finishPolicy attaches that holder
// to the new Python object. The holder must travel with the policy, because Trainer.fit gathers
// such references from each policy it is given. Optional names come back as None when unset,
// whereas an empty string stays an empty string.
nb::object optionalString(const std::optional<std::string> &text) {
    return text ? nb::object(nb::str(text->data(), text->size())) : nb::none();
}

// The new Python object of a policy record, holding the condition's holder in _kavo_callback_refs.
template <typename Policy>
nb::object finishPolicy(Policy policy, nb::object holder) {
    // The record is moved into a new Python object first, since the attribute can be set only on
    // something that already exists.
    nb::object object = nb::cast(std::move(policy), nb::rv_policy::move);
    nb::list references;
    references.append(holder);
    // This attribute keeps the holder referenced after __new__ returns; otherwise the local
    // reference would be the last one taken here and would end with this call. Setting it works
    // only on classes bound with dynamic_attr.
    nb::setattr(object, "_kavo_callback_refs", references);
    return object;
}

}  // namespace

void bind_training_policies(nb::module_ &training) {
    nb::class_<TrainingRestartPolicy> restart(training, "TrainingRestartPolicy");
    setPublicModule(restart, "kavo.training");
    restart.def(
        "__init__",
        [](TrainingRestartPolicy *self, std::optional<std::string> runName, std::optional<std::string> ensembleGroup,
           uint32_t progressCheckEpochs, double progressImprovementMinPercentage, uint32_t maxRestarts) {
            // The values are positional, so their order has to follow the record's fields. The two
            // uint32_t values, progressCheckEpochs and maxRestarts, could be swapped without a
            // compile error.
            new (self) TrainingRestartPolicy{std::move(runName), std::move(ensembleGroup), progressCheckEpochs,
                                             progressImprovementMinPercentage, maxRestarts};
        },
        nb::arg("run_name").none() = nb::none(), nb::arg("ensemble_group").none() = nb::none(),
        nb::arg("progress_check_epochs") = 3, nb::arg("progress_improvement_min_percentage") = 5.0,
        nb::arg("max_restarts") = 5,
        nb::sig("def __init__(self, run_name: str | None = None, ensemble_group: str | None = None, progress_check_epochs: "
                "int = 3, progress_improvement_min_percentage: float = 5.0, max_restarts: int = 5) -> None"));
    restart.def_prop_ro("run_name", [](const TrainingRestartPolicy &self) { return optionalString(self.runName); });
    restart.def_prop_ro("ensemble_group", [](const TrainingRestartPolicy &self) { return optionalString(self.ensembleGroup); });
    restart.def_prop_ro("progress_check_epochs", [](const TrainingRestartPolicy &self) { return self.progressCheckEpochs; });
    restart.def_prop_ro("progress_improvement_min_percentage",
                        [](const TrainingRestartPolicy &self) { return self.progressImprovementMinPercentage; });
    restart.def_prop_ro("max_restarts", [](const TrainingRestartPolicy &self) { return self.maxRestarts; });
    // Each alias is bound to the same class object, not to a subclass. isinstance checks agree
    // whichever name is used, and the class still reports itself as TrainingRestartPolicy.
    for (const char *alias : {"RestartPolicy", "TrainingRestartCondition", "RestartCondition", "TrainingRunsRestartPolicy",
                              "TrainingRunsRestartCondition"})
        training.attr(alias) = restart;

    // dynamic_attr gives instances a __dict__. Without it, finishPolicy's setattr would fail and
    // no policy could be created.
    nb::class_<TrainingEarlyCompletionPolicy> policy(training, "TrainingEarlyCompletionPolicy", nb::dynamic_attr());
    setPublicModule(policy, "kavo.training");
    policy.def_static(
        "__new__",
        [](nb::handle, nb::handle completionCondition) {
            // The function goes into the C++ record and the holder to the Python object. Both are
            // moved, so neither name may be used after the next statement.
            auto [function, holder] = trainingEarlyCompletionPolicyFromWeakCallable(completionCondition);
            return finishPolicy(TrainingEarlyCompletionPolicy{std::move(function)}, std::move(holder));
        },
        nb::arg("cls"), nb::arg("completion_condition"),
        nb::sig("def __new__(cls, completion_condition: object) -> kavo.training.TrainingEarlyCompletionPolicy"));
    training.attr("EarlyCompletionPolicy") = policy;

    // The base class is named so that a rule passes isinstance checks for
    // TrainingEarlyCompletionPolicy, which Trainer.fit relies on. The base has to be registered
    // earlier, as it is above.
    nb::class_<TrainingRunsEarlyCompletionRule, TrainingEarlyCompletionPolicy> rule(training, "TrainingRunsEarlyCompletionRule",
                                                                                   nb::dynamic_attr());
    setPublicModule(rule, "kavo.training");
    rule.def_static(
        "__new__",
        [](nb::handle, nb::handle completionCondition, std::optional<std::string> runName,
           std::optional<std::string> ensembleGroup) {
            // Same split as in the base class, but the record also carries the run name and
            // ensemble group. Either one left as None stays an empty optional; nothing here
            // requires one of them or forbids giving both.
            auto [function, holder] = trainingEarlyCompletionPolicyFromWeakCallable(completionCondition);
            TrainingRunsEarlyCompletionRule record;
            record.completionFunction = std::move(function);
            record.runName = std::move(runName);
            record.ensembleGroup = std::move(ensembleGroup);
            return finishPolicy(std::move(record), std::move(holder));
        },
        nb::arg("cls"), nb::arg("completion_condition"), nb::arg("run_name").none() = nb::none(),
        nb::arg("ensemble_group").none() = nb::none(),
        nb::sig("def __new__(cls, completion_condition: object, run_name: str | None = None, ensemble_group: str | None = "
                "None) -> kavo.training.TrainingRunsEarlyCompletionRule"));
    rule.def_prop_ro("run_name", [](const TrainingRunsEarlyCompletionRule &self) { return optionalString(self.runName); });
    rule.def_prop_ro("ensemble_group",
                     [](const TrainingRunsEarlyCompletionRule &self) { return optionalString(self.ensembleGroup); });
    // Both names mean the rule class. TrainingRunsEarlyCompletionPolicy is therefore the derived
    // type, while EarlyCompletionPolicy above is the base.
    training.attr("EarlyCompletionRule") = rule;
    training.attr("TrainingRunsEarlyCompletionPolicy") = rule;
}

}  // namespace Kavo::PythonBindings
