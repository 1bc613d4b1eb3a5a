#pragma once

#include <memory>
#include <optional>

#include "DeepLearning/Implementation/Expression/FusedEquation.h"
#include "DeepLearning/Implementation/Layers/Layer.h"

namespace KavoImplementation {

// Identity forward without a copy (the output is the input's storage); backward sends
// scale * error, computed by a compiled equation.
class ScaleGradientLayer : public Layer {
   public:
    explicit ScaleGradientLayer(float scale) : _scale(scale) {}

    std::string getLayerType() const override { return "ScaleGradient"; }
    std::optional<Tensor> createFeatureOutputTensor() override {
        KAVO_CHECK_TEXT(_featureInput.has_value(), "featureInput.has_value()");
        return _featureInput;
    }
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor> dataIn, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                  Stream stream) override;

   protected:
    void compileImpl() override;

   private:
    float _scale;
    std::optional<StampedExecutionPlan> _backward;
};

}  // namespace KavoImplementation
