/*
 * Checks the tensors and scalar parameters of the segmentation losses and reports a bad one as a
 * Python ValueError under the caller's prefix. Shapes come before dtypes, and the first failure
 * ends the call. The loss dtype and the reported shape are left to the constructors.
 */
#include "core/losses/segmentation/SegmentationArguments.h"

#include "core/losses/LossFrame.h"

namespace Kavo::PythonBindings {

void validateSegmentationTensors(const std::string &prefix, const Tensor &predictions, const Tensor &labels) {
    auto refuse = [&](const std::string &text) { throw nb::value_error((prefix + ": " + text).c_str()); };
    if (predictions.getDimensions().empty())
        refuse("predictions must have at least one feature dimension but predictions is " + describeTensor(predictions));
    // Needs an exact match in rank and sizes: labels [4, 8] do not pass for predictions [1, 4, 8].
    if (labels.getDimensions() != predictions.getDimensions())
        refuse("labels dimensions " + describeTensor(labels) + " must match predictions dimensions " + describeTensor(predictions));
    if (!isHalfOrSingle(predictions.getDataType()))
        refuse("predictions must use fp16 or fp32 dtype");
    if (!isLossLabelDataType(labels.getDataType()))
        refuse("labels must use bool, uint8, uint16, uint32, fp16, or fp32 dtype");
}

void validateNonNegativeArgument(const std::string &prefix, const std::string &name, float value) {
    // Zero passes.
    if (value < 0)
        throw nb::value_error((prefix + ": " + name + " must be non-negative").c_str());
}

}  // namespace Kavo::PythonBindings
