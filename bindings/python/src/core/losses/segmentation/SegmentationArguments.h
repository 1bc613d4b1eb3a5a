#pragma once

#include <string>

#include "DeepLearning/Api/Tensor/Tensor.h"

namespace Kavo::PythonBindings {

// Predictions with at least one feature dimension in fp16 or fp32; labels of the same dimensions in
// bool, uint8, uint16, uint32, fp16 or fp32. A ValueError "<prefix>: <text>" names the first fault.
void validateSegmentationTensors(const std::string &prefix, const Tensor &predictions, const Tensor &labels);
// "<prefix>: <name> must be non-negative" for value < 0 (NaN passes, for the builder to refuse).
void validateNonNegativeArgument(const std::string &prefix, const std::string &name, float value);

}  // namespace Kavo::PythonBindings
