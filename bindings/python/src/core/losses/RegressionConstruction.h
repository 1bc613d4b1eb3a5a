#pragma once

// The construction bodies the regression losses share; each class supplies its context text and
// the setters of its own parameters, which run between the labels and the loss data type.

#include <optional>
#include <string>

#include "core/losses/LossFrame.h"
#include "core/losses/RegressionChecks.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

// MSE, MAE and MeanPowerError: data types first, the dimension match last.
template <class LossClass, class SetParameters>
void constructPointwiseLoss(LossClass *self, const std::string &context, Network &network, const Tensor &predictions,
                            const Tensor &labels, std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape,
                            std::optional<float> lossWeight, const std::optional<Tensor> &exampleWeights, SetParameters setParameters) {
    checkRegressionPredictionsDataType(context, predictions);
    checkRegressionLabelsDataType(context, labels);
    const DataType resolvedLossDataType = resolveRegressionLossDataType(context, predictions.getDataType(), lossDataType);
    validateReportedLossShape(reportedLossShape, context);
    typename LossClass::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    setParameters(builder);
    builder.lossDataType(resolvedLossDataType);
    builder.lossWeight(lossWeight.value_or(1.0f));
    if (exampleWeights.has_value()) {
        checkRegressionExampleWeights(context, exampleWeights.value(), predictions, labels);
        builder.exampleWeights(exampleWeights.value());
    }
    checkPredictionsAndLabelsDimensionsMatch(context, predictions, labels);
    setReportedLossShape(builder, reportedLossShape);
    new (self) LossClass(builder.build());
}

// QuantileLoss, ExpectileLoss and AsymmetricPowerLoss: data types, dimensions, then the class's
// own parameter checks (`checkParameters`), then the loss data type.
template <class LossClass, class CheckParameters, class SetParameters>
void constructAsymmetricLoss(LossClass *self, const std::string &context, Network &network, const Tensor &predictions,
                             const Tensor &labels, std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape,
                             std::optional<float> lossWeight, const std::optional<Tensor> &exampleWeights,
                             CheckParameters checkParameters, SetParameters setParameters) {
    checkRegressionPredictionsDataType(context, predictions);
    checkRegressionLabelsDataType(context, labels);
    checkRegressionDimensions(context, predictions, labels);
    checkParameters();
    const DataType resolvedLossDataType = resolveRegressionLossDataType(context, predictions.getDataType(), lossDataType);
    validateReportedLossShape(reportedLossShape, context);
    typename LossClass::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    setParameters(builder);
    builder.lossDataType(resolvedLossDataType);
    builder.lossWeight(lossWeight.value_or(1.0f));
    if (exampleWeights.has_value()) {
        checkRegressionExampleWeights(context, exampleWeights.value(), predictions, labels);
        builder.exampleWeights(exampleWeights.value());
    }
    setReportedLossShape(builder, reportedLossShape);
    new (self) LossClass(builder.build());
}

// HuberLoss and SmoothL1Loss: dimensions, the threshold (`parameterName`, refused when not above
// zero; a NaN passes here and is refused by the builder's setter), the loss data type; the
// tensors' own types are not checked.
template <class LossClass, class SetThreshold>
void constructRobustLoss(LossClass *self, const std::string &context, Network &network, const Tensor &predictions,
                         const Tensor &labels, const std::string &parameterName, float threshold, std::optional<DataType> lossDataType,
                         Loss::LossShape reportedLossShape, std::optional<float> lossWeight, SetThreshold setThreshold) {
    checkRegressionDimensions(context, predictions, labels);
    if (threshold <= 0.0f)
        throw nb::value_error((context + ": " + parameterName + " must be greater than zero").c_str());
    const DataType resolvedLossDataType = lossDataType.value_or(predictions.getDataType());
    if (resolvedLossDataType != DataType::FP16 && resolvedLossDataType != DataType::FP32)
        throw nb::value_error((context + ": loss_data_type must be fp16 or fp32").c_str());
    validateReportedLossShape(reportedLossShape, context);
    typename LossClass::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    setThreshold(builder);
    builder.lossDataType(resolvedLossDataType);
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    new (self) LossClass(builder.build());
}

// The reported_loss_shape part of the regression docstrings.
constexpr const char *regressionReportedLossShapeDoc = R"(reported_loss_shape : kavo.losses.LossShape, default kavo.losses.LossShape.batch
    Controls the reported loss tensor:

    * ``none`` does not expose a reportable loss tensor; the raw loss remains the training objective.
    * ``batch`` averages over the batch after summing all non-batch values.
    * ``per_example`` sums all non-batch values independently for each example.
    * ``per_output`` averages over the batch and preserves every non-batch dimension.
    * ``raw`` reports the unreduced pointwise loss.
)";

}  // namespace Kavo::PythonBindings
