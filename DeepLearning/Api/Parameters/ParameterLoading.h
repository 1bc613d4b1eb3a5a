#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Parameters/ParameterConstraint.h"

namespace Kavo {

// Initializers and constraints rebuilt from their architecture descriptions (saved networks).
std::shared_ptr<Initializer> initializerFromArchitectureJson(const nlohmann::json &description);
std::shared_ptr<ParameterConstraint> constraintFromArchitectureJson(const nlohmann::json &description);

}  // namespace Kavo
