#pragma once

#include <atomic>

namespace KavoImplementation {

// The training switch of a layer with parameters, shared by every copy of the API layer and by
// the physical layers stamped from it: while frozen, a training pass computes no parameter
// gradients in the layer.
struct SharedTrainingState {
    std::atomic<bool> frozen{false};
};

}  // namespace KavoImplementation
