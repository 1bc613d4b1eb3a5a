#include "DeepLearning/Implementation/Layers/Utility/NetworkOutputLayer.h"

namespace KavoImplementation {

NetworkOutputLayer::NetworkOutputLayer(std::string name, DataType dataType, TensorPlacement outputPlacement)
    : _dataType(dataType), _outputPlacement(outputPlacement) {
    setName(name);
}

void NetworkOutputLayer::infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) {
    KAVO_CHECK(inputTensor.has_value());
    Tensor output(_outputPlacement, TensorDescriptor(_dataType, inputTensor->getDimensions()));
    output.copyFromAsync(inputTensor.value(), stream);
    _latestOutput = output;
}

}  // namespace KavoImplementation
