#pragma once

// Emission: the plan's stages in order. Library stages are already made by the lowering; each
// fused group (elementwise members, a copy or a fill) becomes one fused-kernel stage whose program
// loads what the members read, computes them in registers and stores the values read elsewhere.

#include "DeepLearning/Implementation/Expression/Planning/PlanState.h"

namespace KavoImplementation::Planning {

// Appends every stage to state.plan, in stage order.
void emitStages(PlanState &state);

}  // namespace KavoImplementation::Planning
