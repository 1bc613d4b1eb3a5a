#pragma once

// Checks the likelihood and deviance losses share; messages begin with the context
// ("PoissonNLLLoss instance") or are given whole.

#include <string>

#include "core/losses/LossFrame.h"

namespace Kavo::PythonBindings {

// "<context>: <name> must have at least one non-batch dimension"
inline void checkHasNonBatchDimension(const std::string &context, const std::string &name, const Tensor &tensor) {
    if (tensor.getDimensions().empty())
        throw nb::value_error((context + ": " + name + " must have at least one non-batch dimension").c_str());
}

// "<context>: <name> dimensions <description> must match <referenceName> dimensions <description>"
inline void checkMatchingDimensions(const std::string &context, const std::string &name, const Tensor &tensor,
                                    const std::string &referenceName, const Tensor &reference) {
    if (tensor.getDimensions() != reference.getDimensions())
        throw nb::value_error((context + ": " + name + " dimensions " + describeTensor(tensor) + " must match " + referenceName +
                               " dimensions " + describeTensor(reference))
                                  .c_str());
}

// The message, unless the tensor is fp16 or fp32.
inline void checkHalfOrSingle(const Tensor &tensor, const std::string &message) {
    if (!isHalfOrSingle(tensor.getDataType()))
        throw nb::value_error(message.c_str());
}

// The given loss data type, or the reference tensor's; the message unless fp16 or fp32.
inline DataType resolveHalfOrSingleLossDataType(std::optional<DataType> lossDataType, const Tensor &reference,
                                                const std::string &message) {
    const DataType resolved = lossDataType.value_or(reference.getDataType());
    if (!isHalfOrSingle(resolved))
        throw nb::value_error(message.c_str());
    return resolved;
}

// Plain comparison: a NaN passes and is refused by the builder's setter.
inline void checkEpsAboveZero(float eps, const std::string &message) {
    if (eps <= 0.0f)
        throw nb::value_error(message.c_str());
}

}  // namespace Kavo::PythonBindings
