#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// An unattached activation rebuilt from its architecture description (its "layer_type" and
// parameters), for layers that save the activation they apply.
std::shared_ptr<Activation> activationFromArchitectureJson(const nlohmann::json &description);

}  // namespace Kavo
