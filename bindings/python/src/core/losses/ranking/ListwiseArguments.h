#pragma once

// The argument checks the list-wise ranking losses share; each failure is a ValueError
// "<context>: <text>".

#include <optional>
#include <string>

#include "DeepLearning/Api/Layers/Loss/Loss.h"

namespace Kavo::PythonBindings {

void validateListwiseLossArguments(const std::string &context, const Tensor &predictions, const Tensor &labels,
                                   std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape,
                                   const std::optional<Tensor> &mask);
// "<name> must be greater than zero" for value <= 0 (NaN passes, for the builder to refuse).
void validatePositiveArgument(const std::string &context, const std::string &name, float value);

}  // namespace Kavo::PythonBindings
