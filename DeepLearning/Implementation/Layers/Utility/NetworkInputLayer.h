#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"

namespace KavoImplementation {

// Where a batch enters a stamp: the supplied tensor is copied (on the stream) into this layer's
// device tensor of shape [batch, ...], which the next layer reads.
class NetworkInputLayer : public Layer {
   public:
    NetworkInputLayer(std::string name, TensorDescriptor batchDescriptor, TensorPlacement placement, Stream stream);

    std::string getLayerType() const override { return "NetworkInput"; }
    std::optional<Tensor> createFeatureOutputTensor() override { return _deviceTensor; }
    const TensorDescriptor &getBatchDescriptor() const { return _deviceTensor.descriptor(); }
    const Tensor &getDeviceTensor() const { return _deviceTensor; }

    // Enqueues the copy of `batchTensor` and forwards the batch through the network.
    void forwardBatch(const Tensor &batchTensor, bool validationPass, uint32_t batchSize);

    void infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) override;
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}

   private:
    Tensor _deviceTensor;
};

}  // namespace KavoImplementation
