#pragma once

// How layers made from dynamic expressions keep their expression in a saved network: as the
// expression definition their builder produced. An expression without a definition (a Python
// builder that compiles its own equation) can be described but not rebuilt.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "DeepLearning/Implementation/Expression/DynamicExpression.h"

namespace Kavo {

class ArchitectureLoader;

// The saved form of a definition, or null without one.
nlohmann::json expressionDefinitionJson(const std::shared_ptr<KavoImplementation::ExpressionDefinition> &definition);

// The dynamic expression rebuilt from the definition saved in layer[field]; a null field means
// the layer cannot be loaded (std::runtime_error naming `owner`). Custom CUDA-kernel source is
// accepted as the loader's trust allows.
KavoImplementation::DynamicExpression loadDynamicExpression(const nlohmann::json &layer,
                                                            const std::string &field,
                                                            const ArchitectureLoader &loader,
                                                            const std::string &owner);

}  // namespace Kavo
