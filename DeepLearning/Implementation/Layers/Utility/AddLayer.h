#pragma once

#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"

namespace KavoImplementation {

// out = left + right; the error of out flows unchanged to both operands.
class AddLayer : public MultiConnectionLayer {
   public:
    AddLayer() : MultiConnectionLayer(2, 1) {}

    std::string getLayerType() const override { return "Add"; }

   protected:
    void computeForward(bool validationPass, uint32_t batchSize) override;
    void computeBackward(uint32_t batchSize) override;
};

}  // namespace KavoImplementation
