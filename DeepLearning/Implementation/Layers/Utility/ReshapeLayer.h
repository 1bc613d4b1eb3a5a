#pragma once

#include <vector>

#include "DeepLearning/Implementation/Layers/Layer.h"

namespace KavoImplementation {

// A new shape over the same elements in the same order: the output is the input's storage seen
// through the new dimensions (no copy); the error is copied back into the input's shape.
// `featureDimensions` excludes the leading (batch or packed row) axis, which is kept.
class ReshapeLayer : public Layer {
   public:
    explicit ReshapeLayer(std::vector<uint64_t> featureDimensions) : _featureDimensions(std::move(featureDimensions)) {}

    std::string getLayerType() const override { return "Reshape"; }
    std::optional<Tensor> createFeatureOutputTensor() override;
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor> dataIn, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                  Stream stream) override;

   private:
    std::vector<uint64_t> _featureDimensions;
};

}  // namespace KavoImplementation
