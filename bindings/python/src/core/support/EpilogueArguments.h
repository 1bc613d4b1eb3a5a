#pragma once

// The epilogue arguments shared by activations and every layer that takes an epilogue.

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>

#include "DeepLearning/Api/Layers/EpilogueExpressions.h"
#include "DeepLearning/Implementation/Expression/Expression.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// `epilogue`: None, or a kavo.physical.Expression ("<call>() argument 'epilogue'").
std::optional<KavoImplementation::Expression> castEpilogueArgument(nb::handle epilogue, std::string_view displayName);

// `epilogue_inputs`: None, or a dict of str to kavo.Tensor, in the dict's order.
EpilogueInputs castEpilogueInputsArgument(nb::handle epilogueInputs, std::string_view displayName);

// The input expression named `name` with optional compute and output types, each given as None or
// a kavo.DataType ("<display>() argument 'output_dtype'").
KavoImplementation::Expression epilogueInputExpression(const std::string &name,
                                                       nb::handle outputDType,
                                                       nb::handle computeDType,
                                                       std::string_view displayName);

}  // namespace Kavo::PythonBindings
