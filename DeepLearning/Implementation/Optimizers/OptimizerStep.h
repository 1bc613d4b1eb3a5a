#pragma once

#include <cstdint>

namespace KavoImplementation {

// What the training loop says about one update besides the tensors.
struct OptimizerStep {
    // 0-based epoch of the update, for per-epoch schedules (Sgd's decay).
    uint64_t epoch = 0;
    // Scales the optimizer's base learning rate (schedules and warm-up of a training program).
    float learningRateMultiplier = 1.0f;
    // Gradient accumulation (a training step's GradientClearPolicy.accumulate): the pass adds the
    // gradients that earlier passes kept to its own before updating...
    bool accumulateGradients = false;
    // ... and a pass keeps its (summed) gradients while a later pass may accumulate them.
    bool keepGradients = false;
};

}  // namespace KavoImplementation
