#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Expression/Expression.h"

namespace Kavo {

// Named auxiliary tensors of an epilogue, in the order given.
using EpilogueInputs = std::vector<std::pair<std::string, Tensor>>;

// The reserved names and message prefix of one class that takes epilogues.
struct EpilogueNames {
    std::string kind;              // "Activation"
    std::string primaryInputName;  // "__activation_epilogue_input"
    std::string outputName;        // "__activation_epilogue_output"
};

// Checks that `epilogue` has the one output named names.outputName and exactly the tensor inputs
// {primary input} + auxiliaryInputNames. Throws std::invalid_argument with a message that begins
// with names.kind.
void validateEpilogueExpression(const KavoImplementation::Expression &epilogue,
                                const EpilogueNames &names,
                                const std::vector<std::string> &auxiliaryInputNames);

// The name rules of auxiliary inputs shared by every class: a non-empty name.
void validateEpilogueAuxInputName(const std::string &kind, const std::string &name);

// Appends an auxiliary input (refusing duplicates) and re-validates an epilogue already set.
void addEpilogueInput(EpilogueInputs &inputs,
                      const std::string &name,
                      const Tensor &tensor,
                      const std::optional<KavoImplementation::Expression> &epilogue,
                      const EpilogueNames &names);

std::vector<std::string> epilogueInputNames(const EpilogueInputs &inputs);

// The rules a builder applies once its settings are complete: auxiliary inputs need an epilogue
// that reads exactly them, and (given numFeatureInputs) they match one feature input only.
void validateEpilogueAtBuild(const std::optional<KavoImplementation::Expression> &epilogue,
                             const EpilogueInputs &inputs,
                             const EpilogueNames &names,
                             std::optional<size_t> numFeatureInputs = std::nullopt);

}  // namespace Kavo
