#pragma once

#include <string>

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

namespace KavoImplementation {

// The element-type predicates and validator several loss families share.
// fp16, fp32, bf16, fp8_e4m3 and fp8_e5m2.
bool isLossFloatDataType(DataType dataType);
// bool, uint8, uint16, uint32, fp16 and fp32.
bool isLossLabelDataType(DataType dataType);
// fp16 or fp32; otherwise std::runtime_error "Unsupported <name> loss dtype: <type>. Reduced loss
// tensors currently support fp16 or fp32."
void validateReducedLossDataType(const std::string &lossName, DataType dataType);

}  // namespace KavoImplementation
