/*
 * Each forward pass queues copies of values and offsets into newly created tensors, so a result
 * handed out earlier is not overwritten by the next batch.
 */
#include "DeepLearning/Implementation/Layers/Utility/RaggedNetworkOutputLayer.h"

namespace KavoImplementation {

void RaggedNetworkOutputLayer::computeForward(bool validationPass, uint32_t batchSize) {
    Tensor values(_outputPlacement, _inputs[0].featureInput->getDescriptor());
    Tensor offsets(_outputPlacement, _inputs[1].featureInput->getDescriptor());
    values.copyFromAsync(_inputs[0].featureInput.value(), _stream);
    offsets.copyFromAsync(_inputs[1].featureInput.value(), _stream);
    _values = values;
    _offsets = offsets;
}

RaggedTensor RaggedNetworkOutputLayer::getLatestOutput() const {
    // Fails until a forward pass has run.
    KAVO_CHECK(_values.has_value() && _offsets.has_value());
    // The row limit is passed on only if one was configured.
    if (_maxValuesPerRow.has_value())
        return RaggedTensor(_values.value(), _offsets.value(), _maxValuesPerRow.value());
    return RaggedTensor(_values.value(), _offsets.value());
}

}  // namespace KavoImplementation
