/*
 * Gates metric inputs by data type: a type that isLossFloatDataType accepts returns silently, and
 * any other raises an error whose text names the metric kind, the argument and the type found.
 */
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDataTypes.h"

#include <stdexcept>

#include "DeepLearning/Implementation/Layers/Loss/LossDataTypes.h"

namespace KavoImplementation {

void validateReductionMetricDataType(const std::string &kind, const std::string &argumentName, DataType dataType) {
    if (isLossFloatDataType(dataType))
        return;
    throw std::runtime_error("Unsupported " + kind + " " + argumentName +
                             " dtype: " + TensorDescriptor::getElementTypeName(dataType) +
                             ". Supported dtypes are fp8_e4m3, fp8_e5m2, fp16, bf16, and fp32. Reduction metric arithmetic and "
                             "output use fp32.");
}

}  // namespace KavoImplementation
