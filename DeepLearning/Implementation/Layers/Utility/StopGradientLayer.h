#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"

namespace KavoImplementation {

// Identity forward without a copy (the output is the input's storage); no error flows back, so
// the producer's backward path is pruned at connection time.
class StopGradientLayer : public Layer {
   public:
    std::string getLayerType() const override { return "StopGradient"; }
    std::optional<Tensor> createFeatureOutputTensor() override {
        KAVO_CHECK_TEXT(_featureInput.has_value(), "featureInput.has_value()");
        return _featureInput;
    }
    std::optional<Tensor> createErrorOutputTensor(bool) override { return std::nullopt; }
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
};

}  // namespace KavoImplementation
