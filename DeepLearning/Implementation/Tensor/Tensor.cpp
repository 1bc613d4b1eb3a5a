/*
 * Builds tensors and derives new handles from existing ones. reshape and aliasAs keep the storage
 * block and swap in a new descriptor for one handle, while the clone overloads allocate a new
 * block and take from this tensor whatever the caller does not override.
 */
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include "DeepLearning/Implementation/Device/DeviceRegistry.h"

namespace KavoImplementation {

Tensor::Tensor(TensorPlacement placement, TensorDescriptor descriptor, uint32_t alignmentBytes, DeviceMemory::Contents contents)
    : _placement(placement) {
    DeviceRegistry::instance().requireValidPlacement(placement);
    // A default-constructed descriptor counts 0 elements and is stopped here.
    KAVO_CHECK(descriptor.getTotalNumElements() > 0);
    _storage = std::make_shared<DeviceMemory>(placement, descriptor.getArraySizeInBytes(), alignmentBytes, contents);
    _descriptor = std::make_shared<const TensorDescriptor>(std::move(descriptor));
}

Tensor Tensor::described(TensorPlacement placement, TensorDescriptor descriptor) {
    Tensor tensor;
    tensor._placement = placement;
    tensor._descriptor = std::make_shared<const TensorDescriptor>(std::move(descriptor));
    return tensor;
}

// One shared empty descriptor lets descriptor() return a reference even for a handle without one;
// it reports FP32, no dimensions and 0 elements.
const TensorDescriptor &Tensor::noDescriptor() {
    static const TensorDescriptor none;
    return none;
}

void Tensor::reshape(const std::vector<uint64_t> &dimensions) {
    // The change is made on a copy because other handles may share the current descriptor. If the
    // reshape throws, this handle keeps its old one too.
    TensorDescriptor reshaped = descriptor();
    reshaped.reshape(dimensions);
    _descriptor = std::make_shared<const TensorDescriptor>(std::move(reshaped));
}

Tensor Tensor::aliasAs(const TensorDescriptor &descriptor) const {
    KAVO_CHECK(!uninitialized());
    // Only bytes are compared, so the element type may change: a 24-byte block fits fp32 [2 3] as
    // well as uint8 [24].
    KAVO_CHECK(_byteOffset + descriptor.getArraySizeInBytes() <= _storage->size());
    Tensor alias(*this);
    alias._descriptor = std::make_shared<const TensorDescriptor>(descriptor);
    return alias;
}

Tensor Tensor::clone() const {
    if (!hasDescriptor())
        return Tensor();
    return Tensor(_placement, descriptor(), 0);
}

Tensor Tensor::clone(const TensorPlacement &placement) const {
    if (!hasDescriptor())
        return Tensor();
    return Tensor(placement, descriptor(), 0);
}

Tensor Tensor::clone(DataType dataType) const {
    if (!hasDescriptor())
        return Tensor();
    return Tensor(_placement, TensorDescriptor(dataType, descriptor().getDimensions()), 0);
}

Tensor Tensor::clone(const TensorPlacement &placement, DataType dataType) const {
    if (!hasDescriptor())
        return Tensor();
    return Tensor(placement, TensorDescriptor(dataType, descriptor().getDimensions()), 0);
}

// Unlike reshape, the new dimensions may have a different element count, because the storage is
// new.
Tensor Tensor::clone(const std::vector<uint64_t> &dimensions) const {
    if (!hasDescriptor())
        return Tensor();
    return Tensor(_placement, TensorDescriptor(descriptor().getDataType(), dimensions), 0);
}

}  // namespace KavoImplementation
