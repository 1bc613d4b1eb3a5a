#pragma once

#include <map>
#include <string>

#include "DeepLearning/Implementation/Expression/Expression.h"

namespace Kavo {

// The graph of `root` with each tensor input named in `replacements` replaced by the given
// expression (used to run an epilogue on the result it follows). Shared subgraphs stay shared.
KavoImplementation::Expression substituteInputs(const KavoImplementation::Expression &root,
                                                const std::map<std::string, KavoImplementation::Expression> &replacements);

}  // namespace Kavo

#include "DeepLearning/Implementation/Expression/Outputs.h"

namespace Kavo {

// The expression handle of one named output of a (deserialised) expression definition.
KavoImplementation::Expression expressionOfDefinitionOutput(const KavoImplementation::ExpressionDefinition &definition,
                                                            const std::string &outputName);

}  // namespace Kavo
