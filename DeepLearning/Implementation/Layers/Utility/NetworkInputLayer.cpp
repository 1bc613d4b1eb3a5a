#include "DeepLearning/Implementation/Layers/Utility/NetworkInputLayer.h"

#include <cstdint>

namespace KavoImplementation {

NetworkInputLayer::NetworkInputLayer(std::string name, TensorDescriptor batchDescriptor, TensorPlacement placement, Stream stream)
    : _deviceTensor(placement, std::move(batchDescriptor)) {
    setName(name);
    _stream = std::move(stream);
}

NetworkInputLayer::~NetworkInputLayer() { endBatch(); }

// The stamp's kernels were set up for the device tensor: a batch stands in for it when it has the
// same element type and shape and at least the allocator's alignment. Every placement's memory is
// host memory (a virtual GPU's is host memory counted against its budget), so a CPU batch is read
// in place by a GPU stamp as well. A batch in the device tensor's own block (a view of it) is
// read or copied as before.
bool NetworkInputLayer::readsInPlace(const Tensor &batchTensor) const {
    return batchTensor.descriptor() == _deviceTensor.descriptor() && !batchTensor.sharesStorageWith(_deviceTensor) &&
           reinterpret_cast<uintptr_t>(batchTensor.getMemPtr<void>()) % 64 == 0;
}

void NetworkInputLayer::forwardBatch(const Tensor &batchTensor, bool validationPass, uint32_t batchSize) {
    endBatch();
    if (!readsInPlace(batchTensor)) {
        forward(batchTensor, validationPass, batchSize);
        return;
    }
    _borrowedBatch = batchTensor;
    _deviceTensor.getStorage()->borrowMemory(batchTensor.getMemPtr<void>());
    forward(_deviceTensor, validationPass, batchSize);
}

void NetworkInputLayer::endBatch() {
    if (!_borrowedBatch.has_value())
        return;
    _deviceTensor.getStorage()->restoreOwnMemory();
    _borrowedBatch.reset();
}

void NetworkInputLayer::infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) {
    KAVO_CHECK(inputTensor.has_value());
    if (!sameTensor(inputTensor.value(), _deviceTensor))
        _deviceTensor.copyFromAsync(inputTensor.value(), stream);
}

}  // namespace KavoImplementation
