#pragma once

#include <optional>
#include <string>

#include "DeepLearning/Api/Tensor/Tensor.h"

namespace Kavo {

// The settings checks of the list-wise ranking losses (fixed-size lists: scores [documents] per
// example, documents >= 2). Each throws std::invalid_argument "<loss>: <what is wrong>.".
struct ListwiseLossCommon {
    // Predictions [n >= 2] of fp16 or fp32; labels of the same dimensions and types; a mask of the
    // same dimensions in bool, uint8, fp16 or fp32.
    static void validateFixedSizeListwiseTensors(const std::string &lossName, const Tensor &predictions, const Tensor &labels,
                                                 const std::optional<Tensor> &mask);
    static void validateLossDataType(const std::string &lossName, DataType lossDataType);
    static void validatePositiveTemperature(const std::string &lossName, const std::string &parameterName, float temperature);
};

}  // namespace Kavo
