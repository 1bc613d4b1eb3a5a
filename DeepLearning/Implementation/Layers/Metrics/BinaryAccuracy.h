#pragma once

#include "DeepLearning/Implementation/Layers/Metrics/CustomMetric.h"

namespace KavoImplementation {

// Checks the physical inputs of a binary accuracy: both [batch, 1] on one GPU, predictions fp16
// or fp32, labels of an 8-, 16- or 32-bit integer type, fp16 or fp32.
void validateBinaryAccuracyInputs(const std::optional<Tensor> &featureInput, const std::optional<Tensor> &labelsInput);

class BinaryAccuracy : public CustomMetric {
   public:
    using CustomMetric::CustomMetric;

    // accuracy = sum(where(where(p >= 0.5, 1, 0) == y, 1, 0) * m) / sum(m) over the batch, with the
    // predictions p, the labels y and the validity mask m, all read as fp32.
    static DynamicExpression makeExpression();

    std::string getLayerType() const override { return "BinaryAccuracy"; }
    std::optional<Tensor> createFeatureOutputTensor() override;

   protected:
    void compileImpl() override;
};

}  // namespace KavoImplementation
