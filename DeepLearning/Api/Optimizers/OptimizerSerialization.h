#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "DeepLearning/Api/Optimizers/Optimizer.h"

namespace Kavo {

// {"optimizer": class name, and every hyperparameter}; Muon includes its fallback.
nlohmann::json optimizerArchitectureJson(const Optimizer &optimizer);
// An optimizer equal to the described one. Throws std::runtime_error for an unknown class or a
// missing hyperparameter.
std::shared_ptr<Optimizer> optimizerFromArchitectureJson(const nlohmann::json &description);

}  // namespace Kavo
