#pragma once

#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"

namespace KavoImplementation {

// One tensor feeding several consumers: every consumer reads the same memory, and their errors
// are summed into the one error sent back.
class TensorFanout : public MultiConnectionLayer {
   public:
    explicit TensorFanout(uint32_t numConsumers) : MultiConnectionLayer(1, numConsumers) {}

    std::string getLayerType() const override { return "TensorFanout"; }

   protected:
    std::optional<Tensor> createFeatureOutputTensor(uint32_t outputConnection) override { return _inputs[0].featureInput; }
    void computeForward(bool validationPass, uint32_t batchSize) override {}
    void computeBackward(uint32_t batchSize) override;
};

}  // namespace KavoImplementation
