/*
 * Bridges Python callables into the training loop, which may call them from threads that do not
 * hold the interpreter lock. Scores and completion conditions are wrapped in C++ functions that
 * keep only weak references, while a separate anchor or holder object owns the callable. Each
 * adapter takes the lock first, turns its weak reference into a strong one for the length of the
 * call, then checks the type of the result strictly. The rest converts statistics to dicts, checks
 * restart policies, and installs hooks that notice signals and describe Python errors.
 */
#include "core/training/TrainingCallbacks.h"

#include <stdexcept>

#include "DeepLearning/Api/Training/ExceptionDescription.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/PythonHolders.h"
#include "core/support/InterruptibleWaits.h"
#include "core/training/DataArguments.h"

namespace Kavo::PythonBindings {
namespace {

// Holds the interpreter lock for a scope on any thread, also one that holds it already.
class InterpreterLock {
   public:
    // PyGILState_Ensure nests, so an adapter also works on a thread that already has the lock. The
    // saved state must go back to PyGILState_Release on the same thread, which a scoped object
    // ensures.
    InterpreterLock() : _state(PyGILState_Ensure()) {}
    ~InterpreterLock() { PyGILState_Release(_state); }
    // A copy would release the same state twice.
    InterpreterLock(const InterpreterLock &) = delete;
    InterpreterLock &operator=(const InterpreterLock &) = delete;

   private:
    PyGILState_STATE _state;
};

// Tests whether the optional is set, not its number: a loss of 0.0 stays 0.0 and only a missing
// one becomes None.
nb::object optionalFloat(const std::optional<double> &value) { return value ? nb::object(nb::float_(*value)) : nb::none(); }

template <typename Map>
nb::dict namedValues(const Map &values) {
    // Like the functions that build the larger dicts, this creates Python objects and so needs the
    // interpreter lock held.
    nb::dict dict;
    for (const auto &[name, value] : values)
        dict[nb::str(name.data(), name.size())] = nb::float_(value);
    return dict;
}

std::optional<double> modelSelectionCallbackAdapter(const std::weak_ptr<PythonModelSelectionCallbackState> &weakState,
                                                    const TrainingModelSelectionContext &context) {
    // Declared first so that it is destroyed last: the Python references below, and the state if
    // this turns out to be its last owner, are released while the lock is still held.
    InterpreterLock lock;
    // The strong pointer keeps the callable alive until the call returns, even if the trainer
    // drops its anchor meanwhile.
    std::shared_ptr<PythonModelSelectionCallbackState> state = weakState.lock();
    if (!state || state->callable() == nullptr)
        throw std::runtime_error(
            "Python model-selection callback is no longer alive. This is an internal binding lifetime error: the owning "
            "Trainer/TrainingRuns object should retain the callback state while the framework-side model-selection "
            "callback is still active.");
    nb::handle callable(state->callable());
    nb::dict contextDict = modelSelectionContextToDict(context);
    PyObject *result = PyObject_CallOneArg(callable.ptr(), contextDict.ptr());
    if (result == nullptr) {
        // The callable is first tried with one context dict. A TypeError leads to a second call
        // with three positional arguments: validation loss, training loss, epoch. Any other
        // exception propagates at once.
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        // The pending error must be cleared before more Python API calls are made.
        PyErr_Clear();
        nb::object validationLoss = optionalFloat(context.validate.loss);
        nb::object trainingLoss = optionalFloat(context.train.loss);
        nb::object epoch = nb::int_(context.epoch);
        PyObject *arguments[] = {validationLoss.ptr(), trainingLoss.ptr(), epoch.ptr()};
        result = PyObject_Vectorcall(callable.ptr(), arguments, 3, nullptr);
        if (result == nullptr)
            throw nb::python_error();
    }
    // The call returned a new reference; stealing it passes ownership to score without another
    // increment.
    nb::object score = nb::steal(result);
    if (score.is_none())
        return std::nullopt;
    // The check is for the exact type, so an int such as 1 and instances of float subclasses,
    // numpy.float64 among them, are rejected. None means no score for this epoch.
    if (!PyFloat_CheckExact(score.ptr()))
        throw nb::type_error(("model_selection_score return value: expected float or None, got " + pythonTypeName(score)).c_str());
    return PyFloat_AsDouble(score.ptr());
}

bool earlyCompletionCallbackAdapter(const std::shared_ptr<GilSafePythonObject> &weakHolder, double a, double b, uint64_t c,
                                    uint64_t d) {
    InterpreterLock lock;
    // Calling a weakref yields its target or None. The strong reference in holder then protects
    // the callable during the call.
    nb::object holder = nb::steal(PyObject_CallNoArgs(weakHolder->ptr()));
    if (!holder.is_valid())
        throw nb::python_error();
    if (holder.is_none())
        throw std::runtime_error(
            "Python early-completion callback is no longer alive. This is an internal binding lifetime error: the owning "
            "Trainer/TrainingRuns object should retain the callback holder while the framework-side early-completion "
            "callback is still active.");
    nb::object callable = resolveAttribute(holder, "callback");
    nb::object result = callable(nb::float_(a), nb::float_(b), nb::int_(c), nb::int_(d));
    // Compared by identity with the two bool singletons, so truthy values such as 1 or a
    // numpy.bool_ raise TypeError instead of deciding whether training ends.
    if (result.ptr() == Py_True)
        return true;
    if (result.ptr() == Py_False)
        return false;
    throw nb::type_error(("completion_condition return value: expected bool, got " + pythonTypeName(result)).c_str());
}

}  // namespace

// Takes its own strong reference, which the destructor gives back.
PythonModelSelectionCallbackState::PythonModelSelectionCallbackState(nb::handle callable)
    : _callable(callable.inc_ref().ptr()) {}

PythonModelSelectionCallbackState::~PythonModelSelectionCallbackState() {
    PyObject *callable = _callable;
    _callable = nullptr;
    releasePythonObjectWithGil(callable);
}

// The returned function captures only a weak pointer; result.anchor is the owner. Whoever keeps
// the function must keep the anchor too, or the adapter throws at the next call.
TrainingModelSelectionScore trainingModelSelectionScoreFromPython(nb::handle score) {
    TrainingModelSelectionScore result;
    if (!score.is_valid() || score.is_none())
        return result;
    if (!PyCallable_Check(score.ptr()))
        throw nb::type_error("model_selection_score must be callable");
    auto state = std::make_shared<PythonModelSelectionCallbackState>(score);
    std::weak_ptr<PythonModelSelectionCallbackState> weak = state;
    result.function = [weak](const TrainingModelSelectionContext &context) { return modelSelectionCallbackAdapter(weak, context); };
    result.anchor = std::move(state);
    return result;
}

nb::dict statsToDict(const TrainingPhaseStatistics &statistics) {
    nb::dict dict;
    dict["loss"] = optionalFloat(statistics.loss);
    dict["losses"] = namedValues(statistics.losses);
    dict["metrics"] = namedValues(statistics.metrics);
    return dict;
}

nb::dict modelSelectionContextToDict(const TrainingModelSelectionContext &context) {
    nb::dict dict;
    // The losses appear under two spellings each, at the top level and again inside the nested
    // phase dicts.
    dict["epoch"] = nb::int_(context.epoch);
    dict["training_loss"] = optionalFloat(context.train.loss);
    dict["train_loss"] = optionalFloat(context.train.loss);
    dict["validation_loss"] = optionalFloat(context.validate.loss);
    dict["validate_loss"] = optionalFloat(context.validate.loss);
    dict["train"] = statsToDict(context.train);
    // Both validation keys refer to this one dict object, so a callback that changes it through
    // one key sees the change through the other.
    nb::dict validate = statsToDict(context.validate);
    dict["validate"] = validate;
    dict["validation"] = validate;
    nb::dict validations;
    for (const auto &[population, statistics] : context.validations)
        validations[nb::str(population.data(), population.size())] = statsToDict(statistics);
    dict["validations"] = validations;
    dict["default_validation_population"] =
        nb::str(context.defaultValidationPopulation.data(), context.defaultValidationPopulation.size());
    dict["test"] = statsToDict(context.test);
    return dict;
}

std::pair<std::function<bool(double, double, uint64_t, uint64_t)>, nb::object> trainingEarlyCompletionPolicyFromWeakCallable(
    nb::handle completionCondition) {
    // Unlike a model-selection score, None is not accepted here as "no condition".
    if (!completionCondition.is_valid() || completionCondition.is_none() || !PyCallable_Check(completionCondition.ptr()))
        throw nb::type_error("completion_condition must be callable");
    nb::object builtins = importPythonModule("builtins");
    nb::dict namespaceDict;
    // A class with __slots__ has no weak reference support unless "__weakref__" is listed, and the
    // weakref.ref call below depends on it.
    namespaceDict["__slots__"] = nb::make_tuple("callback", "__weakref__");
    nb::tuple bases = nb::make_tuple(resolveAttribute(builtins, "object"));
    nb::object holderClass = resolveAttribute(builtins, "type")("_KavoCallbackHolder", bases, namespaceDict);
    nb::object holder = holderClass();
    nb::setattr(holder, "callback", completionCondition);
    nb::object weak = resolveAttribute(importPythonModule("weakref"), "ref")(holder);
    // The lambda captures a shared pointer, so copying the std::function on a framework thread
    // does not touch Python reference counts.
    auto weakHolder = std::make_shared<GilSafePythonObject>(weak);
    std::function<bool(double, double, uint64_t, uint64_t)> function = [weakHolder](double a, double b, uint64_t c, uint64_t d) {
        return earlyCompletionCallbackAdapter(weakHolder, a, b, c, d);
    };
    // The holder is the only strong link made here to the condition. The caller must store it for
    // as long as the function may be called.
    return {std::move(function), std::move(holder)};
}

std::vector<TrainingRestartPolicy> parseRestartConditions(nb::handle conditions, bool warnTargeting) {
    std::vector<TrainingRestartPolicy> policies;
    if (conditions.is_none())
        return policies;
    // Probes for iterability so that the error can name the argument. A generator returns itself
    // here and loses no items.
    PyObject *probe = PyObject_GetIter(conditions.ptr());
    if (probe == nullptr) {
        PyErr_Clear();
        throw nb::type_error("restart_conditions must be an iterable of RestartPolicy objects.");
    }
    Py_DECREF(probe);
    size_t index = 0;
    for (nb::handle item : nb::iter(conditions)) {
        const std::string position = std::to_string(index);
        if (!nb::isinstance<TrainingRestartPolicy>(item))
            throw nb::type_error(("restart_conditions[" + position + "] must be a RestartPolicy object.").c_str());
        // An instance can have the right type while its C++ object was never constructed, for
        // example after __new__ without __init__; casting it would read an unset object.
        if (!nb::inst_ready(item))
            raiseArgumentTypeError("restart_conditions[" + position + "]", "kavo.training.RestartPolicy", item);
        // This is a copy, so clearing the targeting below leaves the caller's Python object
        // unchanged.
        TrainingRestartPolicy policy = nb::cast<const TrainingRestartPolicy &>(item);
        if (warnTargeting && (policy.runName || policy.ensembleGroup)) {
            const std::string targets = policy.runName && policy.ensembleGroup ? "run_name and ensemble_group"
                                        : policy.runName                      ? "run_name"
                                                                              : "ensemble_group";
            const std::string text = "Trainer restart_conditions ignore RestartPolicy " + targets +
                                     "; targeting is only meaningful when the policy is passed to TrainingRuns.";
            // A nonzero result means that a warning filter turned the warning into an exception,
            // which must be raised rather than dropped.
            if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0)
                throw nb::python_error();
            policy.runName.reset();
            policy.ensembleGroup.reset();
        }
        policies.push_back(std::move(policy));
        ++index;
    }
    return policies;
}

nb::list retainPolicyCallbackReferences(nb::handle policy) {
    // A new list with its own references: later changes to the policy's list cannot release a
    // callback held here. A missing attribute or None gives an empty list.
    nb::list references;
    if (!nb::hasattr(policy, "_kavo_callback_refs"))
        return references;
    nb::object held = nb::getattr(policy, "_kavo_callback_refs");
    if (held.is_none())
        return references;
    // Called only for its check; the result is not used.
    castIterableArgument(held, "_kavo_callback_refs", "iterable callback-reference list");
    for (nb::handle reference : nb::iter(held))
        references.append(reference);
    return references;
}

void installTrainingInterruptCheck() {
    // PyErr_CheckSignals runs the signal handlers on the main thread only: elsewhere it does nothing.
    setTrainingInterruptCheck([] {
        // A wait for stream work of this fit may have run the handlers already.
        if (KavoImplementation::HostWaitInterruption *scope = KavoImplementation::HostWaitInterruption::current();
            scope != nullptr && scope->interrupt() != nullptr)
            std::rethrow_exception(scope->interrupt());
        // Must come before the lock, which cannot be taken once the interpreter is gone.
        if (!nb::is_alive())
            return;
        InterpreterLock lock;
        if (PyErr_CheckSignals() != 0)
            throw nb::python_error();
    });
}

void installPythonExceptionDescriber() {
    setExceptionDescriber([](const std::exception_ptr &exception) -> std::optional<ExceptionDescription> {
        try {
            // Rethrowing is how the type of an exception_ptr is found. Anything other than the two
            // nanobind kinds gives nullopt.
            std::rethrow_exception(exception);
        } catch (const nb::python_error &error) {
            InterpreterLock lock;
            nb::handle type = error.type();  // the Python exception's class
            std::string typeName = nb::cast<std::string>(nb::getattr(type, "__qualname__", nb::str("Exception")));
            nb::handle value = error.value();
            // str() runs Python code and may fail itself; the description then keeps the type name
            // with an empty message.
            nb::object text = nb::steal(PyObject_Str(value.ptr()));
            const bool interrupted = PyErr_GivenExceptionMatches(value.ptr(), PyExc_KeyboardInterrupt) != 0;
            if (!text.is_valid()) {
                PyErr_Clear();
                return ExceptionDescription{typeName, "", interrupted};
            }
            return ExceptionDescription{typeName, nb::cast<std::string>(text), interrupted};
        } catch (const nb::builtin_exception &error) {
            // Indexed by nanobind's exception_type, so the order must follow that enum: type_error
            // is 5 and gives "TypeError". A value past the end falls back to "RuntimeError".
            static const char *names[] = {"RuntimeError", "StopIteration", "IndexError",  "KeyError",      "ValueError",
                                          "TypeError",    "BufferError",   "ImportError", "AttributeError"};
            const auto kind = static_cast<size_t>(error.type());
            return ExceptionDescription{kind < std::size(names) ? names[kind] : "RuntimeError", error.what()};
        } catch (...) {
            return std::nullopt;
        }
    });
}

}  // namespace Kavo::PythonBindings
