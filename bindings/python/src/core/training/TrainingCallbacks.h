#pragma once

// Python callables that the training loop calls from its own threads: model-selection scores and
// early-completion conditions. Each call takes the interpreter lock for its whole body. The
// framework holds only weak references to the callables: a score's callable is owned by a
// lifetime anchor the trainer keeps; a condition's by a holder object that only the Python policy
// object (its _kavo_callback_refs list) and a running fit keep alive.

#include <nanobind/nanobind.h>

#include <vector>

#include "DeepLearning/Api/Training/TrainingPolicies.h"
#include "DeepLearning/Api/Training/TrainingStatistics.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// Owns a model-selection callable (a strong reference), released under the interpreter lock.
class PythonModelSelectionCallbackState : public TrainingModelSelectionScore::CallbackLifetimeAnchor {
   public:
    // The caller holds the interpreter lock.
    explicit PythonModelSelectionCallbackState(nb::handle callable);
    ~PythonModelSelectionCallbackState() override;

    PyObject *callable() const { return _callable; }

   private:
    PyObject *_callable = nullptr;
};

// None gives an empty score; a non-callable raises TypeError "model_selection_score must be callable".
TrainingModelSelectionScore trainingModelSelectionScoreFromPython(nb::handle score);
nb::dict statsToDict(const TrainingPhaseStatistics &statistics);
nb::dict modelSelectionContextToDict(const TrainingModelSelectionContext &context);

// The completion function over a weak reference to a new holder of the condition, and the holder.
std::pair<std::function<bool(double, double, uint64_t, uint64_t)>, nb::object> trainingEarlyCompletionPolicyFromWeakCallable(
    nb::handle completionCondition);

// The restart conditions of a fit; with warnTargeting (a trainer's fit) a targeted policy draws a
// RuntimeWarning and loses its targeting.
std::vector<TrainingRestartPolicy> parseRestartConditions(nb::handle conditions, bool warnTargeting);

// The references in a policy object's _kavo_callback_refs, to be kept for a whole fit.
nb::list retainPolicyCallbackReferences(nb::handle policy);

// Installs the framework's describer of Python errors raised in callbacks (their Python type and
// message), used for the results of failed training runs.
void installPythonExceptionDescriber();
// Routes the trainers' statistics lines through sys.stdout and sys.stderr.
void installStatsOutputThroughPython();
// Lets fits notice a KeyboardInterrupt (Ctrl-C) while they run with the interpreter lock released.
void installTrainingInterruptCheck();

}  // namespace Kavo::PythonBindings
