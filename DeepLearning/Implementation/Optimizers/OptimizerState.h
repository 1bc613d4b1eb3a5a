#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

// What an optimizer keeps beside one bound parameter between updates: named fp32 tensors on the
// parameter's placement (moments, accumulators, velocities, averages) and the update count that
// bias corrections and schedules read. It is made by Kavo::Optimizer::createState for one
// parameter shape and update mode, and refused by any other optimizer class or shape.
struct OptimizerState {
    std::string optimizerClassName;
    std::vector<uint64_t> parameterDimensions;
    bool sparseRowUpdates = false;
    // Updates applied so far; the update being computed is number updateCount + 1.
    uint64_t updateCount = 0;
    // Sorted by name, which is also the order in which they are saved.
    std::map<std::string, Tensor> tensors;
    // The state of the optimizer that this parameter is delegated to (Muon's fallback).
    std::shared_ptr<OptimizerState> fallback;

    Tensor &tensor(const std::string &name);
    const Tensor &tensor(const std::string &name) const;
    float *data(const std::string &name) { return tensor(name).getMemPtr<float>(); }
    bool hasTensor(const std::string &name) const { return tensors.count(name) != 0; }
};

}  // namespace KavoImplementation
