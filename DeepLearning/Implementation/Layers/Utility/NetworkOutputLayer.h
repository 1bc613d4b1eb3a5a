#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"

namespace KavoImplementation {

// Where results leave a stamp: every batch is copied (converting its element type) into a tensor
// on the output placement that no one else holds: the last batch's once the caller has let go of
// it, else a fresh one. Results still held never change.
class NetworkOutputLayer : public Layer {
   public:
    NetworkOutputLayer(std::string name, DataType dataType, TensorPlacement outputPlacement);

    std::string getLayerType() const override { return "NetworkOutput"; }
    bool acceptsFeatureInput() const override { return true; }
    // The tensor delivered for the latest batch.
    std::optional<Tensor> getLatestOutput() const { return _latestOutput; }

    void infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) override;
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}

   private:
    DataType _dataType;
    TensorPlacement _outputPlacement;
    std::optional<Tensor> _latestOutput;
};

}  // namespace KavoImplementation
