#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

namespace KavoImplementation {
class StampedNetwork;
}

namespace Kavo {

// What an API layer needs to know to build its physical layer for one stamp.
struct StampContext {
    KavoImplementation::TensorPlacement placement;
    KavoImplementation::Stream stream;
    uint32_t batchSize = 0;
    bool inferenceOnly = false;
    // Where NetworkOutput layers deliver: the stamp's GPU instead of the CPU.
    bool networkOutputsOnGpu = false;
    KavoImplementation::StampedNetwork *stampedNetwork = nullptr;
    // Set for each trainable layer before it is stamped: the seed of its parameters' draws,
    // the same on every stamp.
    uint64_t parameterSeed = 0;
    // The network's default optimizer at placement, or null.
    std::shared_ptr<Optimizer> defaultOptimizer;
};

}  // namespace Kavo
