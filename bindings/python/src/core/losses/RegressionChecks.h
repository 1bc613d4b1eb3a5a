#pragma once

// The checks the pointwise, quantile, expectile and asymmetric power losses share. Each takes
// the class's context text ("MeanPowerError instance"), which begins its ValueError messages.

#include <optional>
#include <string>

#include "DeepLearning/Api/Tensor/Tensor.h"

namespace Kavo::PythonBindings {

// "<context>: predictions must use fp8_e4m3, fp8_e5m2, fp16, bf16, or fp32 dtype."
void checkRegressionPredictionsDataType(const std::string &context, const Tensor &predictions);
// Float, integer or bool labels, else "<context>: labels must use a Kavo integer dtype, bool,
// fp8_e4m3, fp8_e5m2, fp16, bf16, or fp32."
void checkRegressionLabelsDataType(const std::string &context, const Tensor &labels);
// Distinct from predictions and labels, a float type, dimensions [1] or the predictions'.
void checkRegressionExampleWeights(const std::string &context, const Tensor &exampleWeights, const Tensor &predictions,
                                   const Tensor &labels);
// The given loss data type, or the predictions' default (computed first, so predictions of a
// type that is no float type are refused with its RuntimeError); fp16 or fp32, else
// "<context>: loss_data_type must be fp16 or fp32.".
DataType resolveRegressionLossDataType(const std::string &context, DataType predictionsDataType, std::optional<DataType> lossDataType);
// Predictions with a dimension, labels of their dimensions ("labels dimensions ... must match
// predictions dimensions ...", no closing full stop).
void checkRegressionDimensions(const std::string &context, const Tensor &predictions, const Tensor &labels);
// "<context>: predictions and labels dimensions must match. predictions tensor is ...; labels tensor is ...."
void checkPredictionsAndLabelsDimensionsMatch(const std::string &context, const Tensor &predictions, const Tensor &labels);

}  // namespace Kavo::PythonBindings
