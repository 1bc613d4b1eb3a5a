/*
 * Checks the arguments of the list-wise losses before their builders are used, turning a bad one
 * into a Python ValueError that starts with the caller's context. Shapes are checked first, then
 * dtypes, then the reported loss shape, and the first failure ends the call. Both functions only
 * read their arguments and return nothing on success.
 */
#include "core/losses/ranking/ListwiseArguments.h"

#include "core/losses/LossFrame.h"

namespace Kavo::PythonBindings {

void validateListwiseLossArguments(const std::string &context, const Tensor &predictions, const Tensor &labels,
                                   std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape,
                                   const std::optional<Tensor> &mask) {
    // Throws on every call, so the code after a failed check never runs and later checks can build
    // on earlier ones.
    auto refuse = [&](const std::string &text) { throw nb::value_error((context + ": " + text).c_str()); };
    const std::vector<uint64_t> dimensions = predictions.getDimensions();
    // The size test comes first so that dimensions[0] is not read from an empty vector. A shape of
    // [1] is refused and [2] is the smallest accepted.
    if (dimensions.size() != 1 || dimensions[0] < 2)
        refuse("predictions must be a 1 dimensional fixed-size list score tensor with more than one document but predictions is " +
               describeTensor(predictions));
    if (labels.getDimensions() != dimensions)
        refuse("labels dimensions " + describeTensor(labels) + " must match predictions dimensions " + describeTensor(predictions));
    if (mask.has_value() && mask->getDimensions() != dimensions)
        refuse("mask dimensions " + describeTensor(mask.value()) + " must match predictions dimensions " + describeTensor(predictions));
    if (!isHalfOrSingle(predictions.getDataType()))
        refuse("predictions must use fp16 or fp32 dtype");
    if (!isHalfOrSingle(labels.getDataType()))
        refuse("labels must use fp16 or fp32 dtype");
    // A mask may also be bool or uint8, which predictions and labels may not.
    if (mask.has_value()) {
        const DataType type = mask->getDataType();
        if (type != DataType::BOOLEAN && type != DataType::UINT8 && !isHalfOrSingle(type))
            refuse("mask must use bool, uint8, fp16, or fp32 dtype");
    }
    // With no loss_data_type this tests the predictions dtype again, which has already passed, so
    // only an explicit value can fail here.
    if (!isHalfOrSingle(lossDataType.value_or(predictions.getDataType())))
        refuse("loss_data_type must be fp16 or fp32");
    validateReportedLossShape(reportedLossShape, context);
}

void validatePositiveArgument(const std::string &context, const std::string &name, float value) {
    // Zero is refused too, unlike in validateNonNegativeArgument for the segmentation losses.
    if (value <= 0)
        throw nb::value_error((context + ": " + name + " must be greater than zero").c_str());
}

}  // namespace Kavo::PythonBindings
