#include "DeepLearning/Implementation/Layers/Utility/AddLayer.h"

#include "DeepLearning/Implementation/Kernels/Elementwise/Elementwise.h"

namespace KavoImplementation {

void AddLayer::computeForward(bool validationPass, uint32_t batchSize) {
    if (!_outputs[0].featureOutput.has_value())
        return;
    enqueueSum({_inputs[0].featureInput.value(), _inputs[1].featureInput.value()}, _outputs[0].featureOutput.value(), _stream,
               offsets());
}

void AddLayer::computeBackward(uint32_t batchSize) {
    const std::optional<Tensor> &error = _outputs[0].errorInput;
    for (InputConnection &input : _inputs)
        if (input.errorOutput.has_value())
            enqueueSum({error.value()}, input.errorOutput.value(), _stream, offsets());
}

}  // namespace KavoImplementation
