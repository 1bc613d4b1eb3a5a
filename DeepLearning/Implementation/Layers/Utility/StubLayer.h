#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"

namespace KavoImplementation {

// Consumes a tensor and does nothing with it: no output, no error sent back.
class StubLayer : public Layer {
   public:
    std::string getLayerType() const override { return "Stub"; }
    std::optional<Tensor> createErrorOutputTensor(bool) override { return std::nullopt; }
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
};

}  // namespace KavoImplementation
