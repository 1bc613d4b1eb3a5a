#pragma once

#include <optional>
#include <string>

#include "DeepLearning/Api/Layers/Loss/Loss.h"

namespace Kavo::PythonBindings {

// The checks KLDivLoss and SoftTargetCrossEntropy share: logits [C] and labels of the same
// dimensions, both fp16 or fp32, the loss data type (given or the logits') fp16 or fp32, and the
// reported shape. ValueError "<prefix>: <text>" for the first fault.
void validateDenseTargetLossArguments(const std::string &prefix, const Tensor &predictions, const Tensor &labels,
                                      std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape);

}  // namespace Kavo::PythonBindings
