#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"

namespace KavoImplementation {

// Where a batch enters a stamp: the next layer reads this layer's device tensor of shape
// [batch, ...]. A batch of its element type and shape is read where it lies for one pass (the
// device tensor's storage points at the batch until endBatch()), so a large input costs no copy
// per step; any other batch is copied into it on the stream, converting its element type.
class NetworkInputLayer : public Layer {
   public:
    NetworkInputLayer(std::string name, TensorDescriptor batchDescriptor, TensorPlacement placement, Stream stream);
    ~NetworkInputLayer() override;

    std::string getLayerType() const override { return "NetworkInput"; }
    std::optional<Tensor> createFeatureOutputTensor() override { return _deviceTensor; }
    const TensorDescriptor &getBatchDescriptor() const { return _deviceTensor.descriptor(); }
    const Tensor &getDeviceTensor() const { return _deviceTensor; }

    // Forwards `batchTensor` through the network, reading it in place or enqueueing its copy.
    // The caller must keep the batch unchanged until the stream has run the pass, then call
    // endBatch() (also when the pass failed).
    void forwardBatch(const Tensor &batchTensor, bool validationPass, uint32_t batchSize);
    // Gives the device tensor its own storage back once no queued work reads the batch.
    void endBatch();

    void infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) override;
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}

   private:
    bool readsInPlace(const Tensor &batchTensor) const;

    Tensor _deviceTensor;
    // The batch the device tensor points at during a pass (its storage kept alive here).
    std::optional<Tensor> _borrowedBatch;
};

}  // namespace KavoImplementation
