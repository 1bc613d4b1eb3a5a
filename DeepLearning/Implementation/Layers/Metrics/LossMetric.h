#pragma once

#include "DeepLearning/Implementation/Layers/Metrics/CustomMetric.h"
#include "DeepLearning/Implementation/Layers/Metrics/LossExpression.h"

namespace KavoImplementation {

// sum over the valid rows and every element of the formula's element loss, divided by
// (valid rows * elements per example).
class LossMetric : public CustomMetric {
   public:
    LossMetric(LossExpression::Formula formula,
               float epsilon,
               float maxMagnitude,
               std::string predictionsName,
               std::string labelsName,
               std::string metricName,
               std::string displayName);

    std::string getLayerType() const override { return "LossMetric"; }
    std::optional<Tensor> createFeatureOutputTensor() override;

   protected:
    void compileImpl() override;
    bool requiresMatchingInputDimensions() const override { return true; }

   private:
    void validateInputs() const;
};

}  // namespace KavoImplementation
