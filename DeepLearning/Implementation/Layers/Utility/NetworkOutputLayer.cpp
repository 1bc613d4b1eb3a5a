#include "DeepLearning/Implementation/Layers/Utility/NetworkOutputLayer.h"

namespace KavoImplementation {

NetworkOutputLayer::NetworkOutputLayer(std::string name, DataType dataType, TensorPlacement outputPlacement)
    : _dataType(dataType), _outputPlacement(outputPlacement) {
    setName(name);
}

void NetworkOutputLayer::infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) {
    KAVO_CHECK(inputTensor.has_value());
    const Tensor &input = inputTensor.value();
    // The last batch's tensor is written again once this layer alone holds it: the caller has let
    // go of every handle and view of it, and no queued work reads it. A result still held is
    // never written again; the next batch goes to a fresh tensor.
    const bool reusable = _latestOutput.has_value() && _latestOutput->getStorage().use_count() == 1 &&
                          _latestOutput->getDimensions() == input.getDimensions();
    Tensor output = reusable ? std::move(_latestOutput.value())
                             : Tensor(_outputPlacement, TensorDescriptor(_dataType, input.getDimensions()));
    if (input.getPlacement() != _outputPlacement && input.getDataType() != _dataType) {
        // Convert where the value is, then move it: a copy never narrows across placements.
        Tensor converted(input.getPlacement(), TensorDescriptor(_dataType, input.getDimensions()));
        converted.copyFromAsync(input, stream);
        output.copyFromAsync(converted, stream);
    } else {
        output.copyFromAsync(input, stream);
    }
    _latestOutput = std::move(output);
}

}  // namespace KavoImplementation
