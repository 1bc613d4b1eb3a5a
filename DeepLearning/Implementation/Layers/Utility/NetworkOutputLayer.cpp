#include "DeepLearning/Implementation/Layers/Utility/NetworkOutputLayer.h"

namespace KavoImplementation {

NetworkOutputLayer::NetworkOutputLayer(std::string name, DataType dataType, TensorPlacement outputPlacement)
    : _dataType(dataType), _outputPlacement(outputPlacement) {
    setName(name);
}

void NetworkOutputLayer::infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) {
    KAVO_CHECK(inputTensor.has_value());
    const Tensor &input = inputTensor.value();
    Tensor output(_outputPlacement, TensorDescriptor(_dataType, input.getDimensions()));
    if (input.getPlacement() != _outputPlacement && input.getDataType() != _dataType) {
        // Convert where the value is, then move it: a copy never narrows across placements.
        Tensor converted(input.getPlacement(), TensorDescriptor(_dataType, input.getDimensions()));
        converted.copyFromAsync(input, stream);
        output.copyFromAsync(converted, stream);
    } else {
        output.copyFromAsync(input, stream);
    }
    _latestOutput = output;
}

}  // namespace KavoImplementation
