#pragma once

#include <string>

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

namespace KavoImplementation {

// Throws std::runtime_error "Unsupported <kind> <argumentName> dtype: <type>. Supported dtypes are
// fp8_e4m3, fp8_e5m2, fp16, bf16, and fp32. Reduction metric arithmetic and output use fp32."
// for any other type.
void validateReductionMetricDataType(const std::string &kind, const std::string &argumentName, DataType dataType);

}  // namespace KavoImplementation
