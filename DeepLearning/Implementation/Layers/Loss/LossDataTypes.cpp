/*
 * Fixed lists of element types that decide what losses accept as floating values, as labels and as
 * reduced results.
 */
#include "DeepLearning/Implementation/Layers/Loss/LossDataTypes.h"

#include <stdexcept>

namespace KavoImplementation {

bool isLossFloatDataType(DataType dataType) {
    return dataType == DataType::FP16 || dataType == DataType::FP32 || dataType == DataType::BF16 ||
           dataType == DataType::FP8_E4M3 || dataType == DataType::FP8_E5M2;
}

// Not a superset of the floating list: bf16 and the fp8 types are refused here.
bool isLossLabelDataType(DataType dataType) {
    return dataType == DataType::BOOLEAN || dataType == DataType::UINT8 || dataType == DataType::UINT16 ||
           dataType == DataType::UINT32 || dataType == DataType::FP16 || dataType == DataType::FP32;
}

// Narrower than isLossFloatDataType: bf16 passes there but throws here.
void validateReducedLossDataType(const std::string &lossName, DataType dataType) {
    if (dataType == DataType::FP16 || dataType == DataType::FP32)
        return;
    throw std::runtime_error("Unsupported " + lossName + " loss dtype: " + TensorDescriptor::getElementTypeName(dataType) +
                             ". Reduced loss tensors currently support fp16 or fp32.");
}

}  // namespace KavoImplementation
