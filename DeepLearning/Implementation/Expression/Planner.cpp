/*
 * Turns one unconditional graph into a CompiledPlan by passing shared objects through a fixed
 * sequence. The graph is const and is handed to every fold and to the lowering. The folds fill one
 * record, which the lowering receives along with the plan state, and the state's plan is the
 * result.
 */
#include "DeepLearning/Implementation/Expression/Planner.h"

#include <stdexcept>

#include "DeepLearning/Implementation/Expression/Planning/Folds.h"
#include "DeepLearning/Implementation/Expression/Planning/FusedEmission.h"
#include "DeepLearning/Implementation/Expression/Planning/Lowering.h"
#include "DeepLearning/Implementation/Expression/Planning/PlanState.h"
#include "DeepLearning/Implementation/Expression/Planning/PlanningGraph.h"
#include "DeepLearning/Implementation/Expression/Planning/PlanningSupport.h"

namespace KavoImplementation {

namespace {

using Fold = void (*)(const Planning::PlanningGraph &graph, Planning::Folds &folds);

// The folds in the order they run: a later fold reads what earlier ones recorded and claimed
// (the batch-norm gradient's claims after the normalisation scales', the column sums after the
// summed products, the normalisation scales and the affines).
constexpr Fold kFolds[] = {
    Planning::foldEpilogues,
    Planning::foldNormalizationScales,
    Planning::foldBatchNorms,
    Planning::foldSummedProducts,
    Planning::foldNormalizationAffines,
    Planning::foldNormalizationColumnSums,
};

}  // namespace

std::shared_ptr<CompiledPlan> planExpression(const PhysicalOutputs &outputs,
                                             const InferenceInputs &inputs,
                                             const std::map<std::string, std::vector<uint64_t>> &requestedShapes,
                                             int32_t deviceNum) {
    // A null expression is refused here too, with the same message, before the graph is built from
    // the outputs.
    if (!outputs.expression || outputs.conditional)
        throw std::runtime_error("FusedEquation: internal error: conditional outputs are planned per branch.");
    const Planning::PlanningGraph graph(outputs, inputs);
    // Checked before any buffer is created: with y as the only output, a request for z leaves
    // known false and is refused instead of being silently dropped.
    for (const auto &[name, shape] : requestedShapes) {
        bool known = false;
        for (const auto &[outputName, ref] : outputs.outputs)
            known |= outputName == name;
        if (!known)
            Planning::refuse("FusedEquation: a shape was requested for '" + name + "', which is not an output of the equation.");
    }
    Planning::PlanState state(graph);
    state.createOutputBuffers(requestedShapes);
    Planning::Folds folds;
    // Every fold has to finish before the lowering starts, because a later fold can still add to
    // the claims that the lowering is given.
    for (Fold fold : kFolds)
        fold(graph, folds);
    Planning::Lowering(graph, folds, state, deviceNum).planAll();
    state.finishOutputs();
    Planning::emitStages(state);
    return state.plan;
}

}  // namespace KavoImplementation
