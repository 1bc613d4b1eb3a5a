#include "DeepLearning/Implementation/Layers/Utility/NetworkInputLayer.h"

namespace KavoImplementation {

NetworkInputLayer::NetworkInputLayer(std::string name, TensorDescriptor batchDescriptor, TensorPlacement placement, Stream stream)
    : _deviceTensor(placement, std::move(batchDescriptor)) {
    setName(name);
    _stream = std::move(stream);
}

void NetworkInputLayer::forwardBatch(const Tensor &batchTensor, bool validationPass, uint32_t batchSize) {
    forward(batchTensor, validationPass, batchSize);
}

void NetworkInputLayer::infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) {
    KAVO_CHECK(inputTensor.has_value());
    if (!sameTensor(inputTensor.value(), _deviceTensor))
        _deviceTensor.copyFromAsync(inputTensor.value(), stream);
}

}  // namespace KavoImplementation
