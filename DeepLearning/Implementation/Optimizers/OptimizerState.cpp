/*
 * Looks up an optimizer's state tensors by name and returns a reference into the map, valid while
 * that entry stays there; an unknown name throws with the optimizer's class name and creates no
 * entry.
 */
#include "DeepLearning/Implementation/Optimizers/OptimizerState.h"

#include <stdexcept>

namespace KavoImplementation {

Tensor &OptimizerState::tensor(const std::string &name) {
    auto found = tensors.find(name);
    if (found == tensors.end())
        throw std::invalid_argument(optimizerClassName + " state has no tensor named " + name);
    return found->second;
}

const Tensor &OptimizerState::tensor(const std::string &name) const {
    auto found = tensors.find(name);
    if (found == tensors.end())
        throw std::invalid_argument(optimizerClassName + " state has no tensor named " + name);
    return found->second;
}

}  // namespace KavoImplementation
