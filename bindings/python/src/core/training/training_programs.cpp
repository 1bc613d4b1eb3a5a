// kavo.training GradientClearPolicy, TrainingInputBinding, TrainingPhase, TrainingStep,
// StepExecutable and TrainingProgram, with their JSON forms.

#include <nlohmann/json.hpp>

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Training/TrainingProgram.h"
#include "Utilities/Common/JsonText.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "core/training/TrainingBinders.h"

namespace Kavo::PythonBindings {
namespace {

using KavoImplementation::parseJsonText;

using GradientClearPolicy = TrainingStep::GradientClearPolicy;

// The JSON library's parse-error text (or a refused NUL byte) as a RuntimeError.
nlohmann::json parseJson(const std::string &text) { return parseJsonText(text); }

// A list of objects referring to the entries of a vector inside `owner`, each keeping it alive.
template <typename T>
nb::list referringList(const std::vector<T> &entries, nb::handle owner) {
    // The keep-alive protects the owner, not the vector's storage, so `entries` has to be a
    // reference to a member that stays put: a temporary vector, or one that reallocates later,
    // would leave the Python objects pointing at freed memory.
    nb::list list;
    // The loop variable must stay a reference, because its address is what gets wrapped. Iterating
    // by value would hand Python the address of a loop local.
    for (const T &entry : entries)
        list.append(nb::cast(&entry, nb::rv_policy::reference_internal, owner));
    return list;
}

// Copies each name into a new Python str, so the list has no tie to the C++ object it came from.
// Passing pointer and length together keeps a name with an embedded NUL whole, where a plain C
// string would stop at it.
nb::list stringList(const std::vector<std::string> &names) {
    nb::list list;
    for (const std::string &name : names)
        list.append(nb::str(name.data(), name.size()));
    return list;
}

// An empty pointer becomes None. Otherwise the Python object shares ownership with the C++ holder,
// so it stays valid after the step, phase or executable that returned it is gone.
template <typename T>
nb::object optionalShared(const std::shared_ptr<T> &object) {
    return object ? nb::cast(object) : nb::none();
}

// The steps of a program's `steps` argument: a sequence (not str or bytes) of TrainingStep objects.
std::optional<std::vector<std::shared_ptr<TrainingStep>>> loadSteps(nb::handle steps) {
    // str and bytes satisfy PySequence_Check too, so they are turned away by name. Otherwise they
    // would be walked item by item and fail later for a less direct reason.
    if (!PySequence_Check(steps.ptr()) || PyUnicode_Check(steps.ptr()) || PyBytes_Check(steps.ptr()))
        return std::nullopt;
    std::vector<std::shared_ptr<TrainingStep>> loaded;
    nb::sequence sequence = nb::borrow<nb::sequence>(steps);
    const Py_ssize_t length = PySequence_Size(steps.ptr());
    // A failing `__len__` leaves a Python exception set. It is cleared because the nullopt result
    // makes makeProgram raise its own TypeError, and two errors must not be pending together.
    if (length < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    for (Py_ssize_t i = 0; i < length; ++i) {
        nb::object item = nb::steal(PySequence_GetItem(steps.ptr(), i));
        // The length was read once before the loop, so a sequence that shrinks meanwhile, or whose
        // `__getitem__` raises, ends up here. It is reported like any other unsuitable argument.
        if (!item.is_valid()) {
            PyErr_Clear();
            return std::nullopt;
        }
        // isinstance proves only the Python type. inst_ready also demands that the C++ object
        // inside has been constructed, which an instance created without its normal construction
        // lacks. One bad entry rejects the whole argument, so no partial list is returned.
        if (!nb::isinstance<TrainingStep>(item) || !nb::inst_ready(item))
            return std::nullopt;
        // The program receives shared pointers, not copies: a step that Python still holds is the
        // same object, and disabling it later through Python is seen by the program.
        loaded.push_back(nb::cast<std::shared_ptr<TrainingStep>>(item));
    }
    return loaded;
}

// None selects the default constructor, while an empty sequence goes through loadSteps and reaches
// the vector constructor with no steps. Each way loadSteps can fail yields the same TypeError,
// which names the expected type and is given the offending object.
std::shared_ptr<TrainingProgram> makeProgram(nb::handle steps) {
    if (steps.is_none())
        return std::make_shared<TrainingProgram>();
    const char *context = "TrainingProgram.__new__() argument 'steps'";
    std::optional<std::vector<std::shared_ptr<TrainingStep>>> loaded = loadSteps(steps);
    if (!loaded)
        raiseArgumentTypeError(context, "sequence of kavo.training.TrainingStep objects or None", steps);
    return std::make_shared<TrainingProgram>(std::move(*loaded));
}

void bindInputBinding(nb::module_ &training) {
    nb::class_<TrainingInputBinding> binding(training, "TrainingInputBinding");
    setPublicModule(binding, "kavo.training");
    // Here nanobind has already allocated the instance, so the constructor runs in that storage
    // with placement new. TrainingPhase, TrainingStep and TrainingProgram instead build a shared
    // object in `__new__`, which is why their `__init__` looks so different.
    binding.def(
        "__init__",
        [](TrainingInputBinding *self, std::string networkInputName, std::string batchInputName) {
            new (self) TrainingInputBinding(std::move(networkInputName), std::move(batchInputName));
        },
        nb::arg("network_input_name"), nb::arg("batch_input_name"));
    binding.def_prop_ro("network_input_name", [](const TrainingInputBinding &self) { return self.getNetworkInputName(); });
    binding.def_prop_ro("batch_input_name", [](const TrainingInputBinding &self) { return self.getBatchInputName(); });
    binding.def("is_initialized", [](const TrainingInputBinding &self) { return self.isInitialized(); });
    binding.def("get_architecture_json", [](const TrainingInputBinding &self) { return self.architectureJsonString(); });
    binding.def_static(
        "deserialize", [](const std::string &text) { return TrainingInputBinding::deserialize(parseJson(text)); },
        nb::arg("architecture_json"));
    binding.def(
        "__eq__", [](const TrainingInputBinding &self, const TrainingInputBinding &other) { return self == other; },
        nb::arg("other"));
}

void bindPhase(nb::module_ &training) {
    nb::class_<TrainingPhase> phase(training, "TrainingPhase");
    setPublicModule(phase, "kavo.training");
    // Building through make_shared in `__new__` gives the Python object a C++ shared_ptr from the
    // start, the same form of ownership that steps use for their phases. The class argument is
    // ignored, so the object made is a plain TrainingPhase even when a subclass is called.
    phase.def_static(
        "__new__",
        [](nb::handle, std::string name, std::shared_ptr<Network> network, bool enabled) {
            return std::make_shared<TrainingPhase>(std::move(name), std::move(network), enabled);
        },
        nb::arg("cls"), nb::arg("name"), nb::arg("network"), nb::arg("enabled") = true);
    // Python calls `__init__` with the same arguments once `__new__` has returned, so this
    // overload must accept them and do nothing: the object is already built, and constructing it
    // again would overwrite live state. Keep its parameters and defaults equal to those of
    // `__new__`, or calls that one accepts will be refused by the other. Raising next_overload for
    // a foreign `self` turns into nanobind's usual TypeError.
    phase.def(
        "__init__",
        [](nb::handle self, std::string, std::shared_ptr<Network>, bool) {
            if (!nb::isinstance<TrainingPhase>(self))
                throw nb::next_overload();
        },
        nb::arg("name"), nb::arg("network"), nb::arg("enabled") = true);
    phase.def_prop_ro("name", [](const TrainingPhase &self) { return self.getName(); });
    // The property setter and `set_enabled` both go through setEnabled, so either spelling changes
    // the same flag.
    phase.def_prop_rw(
        "enabled", [](const TrainingPhase &self) { return self.isEnabled(); },
        [](TrainingPhase &self, bool enabled) { self.setEnabled(enabled); });
    phase.def("is_initialized", [](const TrainingPhase &self) { return self.isInitialized(); });
    phase.def("is_enabled", [](const TrainingPhase &self) { return self.isEnabled(); });
    phase.def("enable", [](TrainingPhase &self) { self.enable(); });
    phase.def("disable", [](TrainingPhase &self) { self.disable(); });
    phase.def("set_enabled", [](TrainingPhase &self, bool enabled) { self.setEnabled(enabled); }, nb::arg("enabled"));
    phase.def("get_network", [](const TrainingPhase &self) { return optionalShared(self.getNetwork()); });
    // Takes the raw Python handle because each tensor wrapper needs it as the parent to keep
    // alive. The keys are copied, but the values refer to tensors inside the phase, so getOutputs
    // has to return a reference to stored outputs for these addresses to remain valid. The dict
    // itself is new on each call, and adding or removing keys does not touch the phase.
    phase.def("get_outputs", [](nb::handle self) {
        const TrainingPhase &phase = nb::cast<const TrainingPhase &>(self);
        nb::dict outputs;
        for (const auto &[name, tensor] : phase.getOutputs())
            outputs[nb::str(name.data(), name.size())] = nb::cast(&tensor, nb::rv_policy::reference_internal, self);
        return outputs;
    });
    phase.def("get_architecture_json", [](const TrainingPhase &self) { return self.architectureJsonString(); });
    // No network is supplied with the JSON, so the null pointer is all that deserialize gets in
    // its place. `get_network` answers None whenever the phase holds no network.
    phase.def_static(
        "deserialize",
        [](const std::string &text) {
            return std::make_shared<TrainingPhase>(TrainingPhase::deserialize(parseJson(text), nullptr));
        },
        nb::arg("architecture_json"));
}

void bindStep(nb::module_ &training) {
    nb::class_<TrainingStep> step(training, "TrainingStep");
    setPublicModule(step, "kavo.training");
    // All lists arrive by value and are moved on, so appending to the Python list afterwards does
    // not alter the step. The phases and the optimizer are shared pointers, though, so changes to
    // those objects do carry over.
    auto makeStep = [](nb::handle, std::string name, std::vector<std::shared_ptr<TrainingPhase>> phases,
                       std::shared_ptr<Optimizer> optimizer, std::vector<ParameterReference> updateParameters,
                       uint32_t repeatCount, GradientClearPolicy policy, std::vector<TrainingInputBinding> inputBindings,
                       bool enabled) {
        return std::make_shared<TrainingStep>(std::move(name), std::move(phases), std::move(optimizer),
                                              std::move(updateParameters), repeatCount, policy, std::move(inputBindings),
                                              enabled);
    };
    // nanobind converts defaults to Python objects while this def runs, so GradientClearPolicy
    // must already be registered. The `none()` mark lets callers pass None for the optimizer
    // explicitly, which arrives as an empty pointer. The default lists are reused between calls,
    // but each call converts them to its own vectors.
    step.def_static("__new__", makeStep, nb::arg("cls"), nb::arg("name"), nb::arg("phases"),
                    nb::arg("optimizer").none() = nb::none(), nb::arg("update_parameters") = nb::list(),
                    nb::arg("repeat_count") = 1, nb::arg("gradient_clear_policy") = GradientClearPolicy::CLEAR_BEFORE_STEP,
                    nb::arg("input_bindings") = nb::list(), nb::arg("enabled") = true);
    // The do-nothing partner of `__new__`, as for TrainingPhase. Its eight parameters after `self`
    // repeat the order and defaults of makeStep, so a new constructor argument has to be added in
    // both places.
    step.def(
        "__init__",
        [](nb::handle self, std::string, std::vector<std::shared_ptr<TrainingPhase>>, std::shared_ptr<Optimizer>,
           std::vector<ParameterReference>, uint32_t, GradientClearPolicy, std::vector<TrainingInputBinding>, bool) {
            if (!nb::isinstance<TrainingStep>(self))
                throw nb::next_overload();
        },
        nb::arg("name"), nb::arg("phases"), nb::arg("optimizer").none() = nb::none(), nb::arg("update_parameters") = nb::list(),
        nb::arg("repeat_count") = 1, nb::arg("gradient_clear_policy") = GradientClearPolicy::CLEAR_BEFORE_STEP,
        nb::arg("input_bindings") = nb::list(), nb::arg("enabled") = true);
    step.def_prop_ro("name", [](const TrainingStep &self) { return self.getName(); });
    step.def_prop_ro("repeat_count", [](const TrainingStep &self) { return self.getRepeatCount(); });
    step.def_prop_ro("gradient_clear_policy", [](const TrainingStep &self) { return self.getGradientClearPolicy(); });
    step.def_prop_rw(
        "enabled", [](const TrainingStep &self) { return self.isEnabled(); },
        [](TrainingStep &self, bool enabled) { self.setEnabled(enabled); });
    step.def("is_initialized", [](const TrainingStep &self) { return self.isInitialized(); });
    step.def("is_enabled", [](const TrainingStep &self) { return self.isEnabled(); });
    step.def("enable", [](TrainingStep &self) { self.enable(); });
    step.def("disable", [](TrainingStep &self) { self.disable(); });
    step.def("set_enabled", [](TrainingStep &self, bool enabled) { self.setEnabled(enabled); }, nb::arg("enabled"));
    step.def("get_active_phase_names", [](const TrainingStep &self) { return stringList(self.getActivePhaseNames()); });
    // The list is rebuilt on each call, so editing it leaves the step unchanged, while the phases
    // in it are the step's own shared objects: `step.get_phases()[0].disable()` does affect the
    // step.
    step.def("get_phases", [](const TrainingStep &self) {
        nb::list list;
        for (const std::shared_ptr<TrainingPhase> &phase : self.getPhases())
            list.append(nb::cast(phase));
        return list;
    });
    step.def("get_optimizer", [](const TrainingStep &self) { return optionalShared(self.getOptimizer()); });
    // The parameter references are not copied but point into the step, which is why the Python
    // handle is passed along as owner. The same holds for the input bindings below.
    step.def("get_update_parameters", [](nb::handle self) {
        return referringList(nb::cast<const TrainingStep &>(self).getUpdateParameters(), self);
    });
    step.def("get_input_bindings", [](nb::handle self) {
        return referringList(nb::cast<const TrainingStep &>(self).getInputBindings(), self);
    });
    step.def(
        "updates_parameter", [](const TrainingStep &self, const ParameterReference &parameter) { return self.updatesParameter(parameter); },
        nb::arg("parameter"));
    step.def("get_architecture_json", [](const TrainingStep &self) { return self.architectureJsonString(); });
    step.def_static(
        "deserialize",
        [](const std::string &text) {
            return std::make_shared<TrainingStep>(TrainingStep::deserialize(parseJson(text), nullptr, nullptr));
        },
        nb::arg("architecture_json"));
}

// No constructor is bound, so Python code gets these objects from TrainingProgram.compile. The
// accessors read public fields directly, and those that return lists of objects tie each entry to
// the executable, not to the program that was compiled.
void bindExecutable(nb::module_ &training) {
    nb::class_<StepExecutable> executable(training, "StepExecutable");
    setPublicModule(executable, "kavo.training");
    executable.def_prop_ro("name", [](const StepExecutable &self) { return self.name; });
    executable.def_prop_ro("repeat_count", [](const StepExecutable &self) { return self.repeatCount; });
    executable.def_prop_ro("gradient_clear_policy", [](const StepExecutable &self) { return self.gradientClearPolicy; });
    executable.def("is_initialized", [](const StepExecutable &self) { return self.initialized; });
    executable.def("get_active_phase_names", [](const StepExecutable &self) { return stringList(self.activePhaseNames); });
    executable.def("get_optimizer", [](const StepExecutable &self) { return optionalShared(self.optimizer); });
    executable.def("get_update_parameter_references", [](nb::handle self) {
        return referringList(nb::cast<const StepExecutable &>(self).updateParameterReferences, self);
    });
    executable.def("get_resolved_update_parameters", [](nb::handle self) {
        return referringList(nb::cast<const StepExecutable &>(self).resolvedUpdateParameters, self);
    });
    executable.def("get_input_bindings", [](nb::handle self) {
        return referringList(nb::cast<const StepExecutable &>(self).inputBindings, self);
    });
    executable.def("get_resolved_input_bindings", [](nb::handle self) {
        return referringList(nb::cast<const StepExecutable &>(self).resolvedInputBindings, self);
    });
    executable.def("get_required_batch_input_names",
                   [](const StepExecutable &self) { return stringList(self.requiredBatchInputNames); });
    executable.def("get_architecture_json", [](const StepExecutable &self) { return self.architectureJsonString(); });
}

void bindProgram(nb::module_ &training) {
    nb::class_<TrainingProgram> program(training, "TrainingProgram");
    setPublicModule(program, "kavo.training");
    // `steps` is taken as a bare handle instead of a typed vector, so that makeProgram sees the
    // original object and can raise its own message in place of nanobind's generic overload error.
    program.def_static(
        "__new__", [](nb::handle, nb::handle steps) { return makeProgram(steps); }, nb::arg("cls"),
        nb::arg("steps").none() = nb::none());
    program.def(
        "__init__",
        [](nb::handle self, nb::handle) {
            if (!nb::isinstance<TrainingProgram>(self))
                throw nb::next_overload();
        },
        nb::arg("steps").none() = nb::none());
    program.def("add_step", [](TrainingProgram &self, std::shared_ptr<TrainingStep> step) { self.addStep(std::move(step)); },
                nb::arg("step"));
    program.def("get_num_steps", [](const TrainingProgram &self) { return self.getNumSteps(); });
    // The unsigned index means a negative number already fails at argument conversion; there is no
    // counting from the end as with a Python list.
    program.def(
        "get_step", [](const TrainingProgram &self, uint64_t index) { return self.getStepReference(index); }, nb::arg("index"));
    program.def("get_steps", [](const TrainingProgram &self) {
        nb::list list;
        for (const std::shared_ptr<TrainingStep> &step : self.getSteps())
            list.append(nb::cast(step));
        return list;
    });
    program.def("is_initialized", [](const TrainingProgram &self) { return self.isInitialized(); });
    program.def("get_architecture_json", [](const TrainingProgram &self) { return self.architectureJsonString(); });
    program.def_static(
        "deserialize",
        [](const std::string &text) {
            return std::make_shared<TrainingProgram>(TrainingProgram::deserialize(parseJson(text), nullptr, nullptr));
        },
        nb::arg("architecture_json"));
    program.def(
        "compile",
        [](const TrainingProgram &self, const PlacedNetwork &placedNetwork, bool resolveEmptyAsAllTrainable) {
            // compile returns its executables by value in a local vector. Each one is moved into
            // its own Python object, which then owns it, so the list stays usable after this
            // vector is destroyed. The loop reference is non-const because moving empties the
            // source.
            std::vector<StepExecutable> executables = self.compile(placedNetwork, resolveEmptyAsAllTrainable);
            nb::list list;
            for (StepExecutable &executable : executables)
                list.append(nb::cast(std::move(executable), nb::rv_policy::move));
            return list;
        },
        nb::arg("placed_network"), nb::arg("resolve_empty_update_parameters_as_all_trainable") = true);
}

}  // namespace

void bind_training_programs(nb::module_ &training) {
    // The enum has to come before bindStep, which uses CLEAR_BEFORE_STEP as a default argument:
    // nanobind converts that value at definition time and can do so only for a type it already
    // knows.
    nb::enum_<GradientClearPolicy> policy(training, "GradientClearPolicy");
    setPublicModule(policy, "kavo.training");
    policy.value("clear_before_step", GradientClearPolicy::CLEAR_BEFORE_STEP).value("accumulate", GradientClearPolicy::ACCUMULATE);
    bindInputBinding(training);
    bindPhase(training);
    bindStep(training);
    bindExecutable(training);
    bindProgram(training);
}

}  // namespace Kavo::PythonBindings
