#pragma once

#include "DeepLearning/Implementation/Layers/Metrics/CustomMetric.h"

namespace KavoImplementation {

// correct = argmax(predictions) == (one-hot ? argmax(labels) : labels), counted over the valid
// rows: sum(where(correct, 1, 0) * m) / sum(m). Both argmaxes take the first largest entry; an
// index label outside [0, numClasses) is never correct.
class CategoricalAccuracy : public CustomMetric {
   public:
    CategoricalAccuracy(bool oneHotLabels, uint32_t numClasses);

    std::string getLayerType() const override { return "CategoricalAccuracy"; }
    std::optional<Tensor> createFeatureOutputTensor() override;

   protected:
    void compileImpl() override;

   private:
    // predictions [batch, numClasses] of a float type; labels [batch, 1] (uint8, uint16, uint32)
    // or [batch, numClasses] (a float or an 8- to 32-bit integer type); one GPU.
    void validateInputs() const;

    bool _oneHotLabels;
    uint32_t _numClasses;
};

}  // namespace KavoImplementation
