#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include "DeepLearning/Implementation/Device/DeviceRegistry.h"

namespace KavoImplementation {

Tensor::Tensor(TensorPlacement placement, TensorDescriptor descriptor, uint32_t alignmentBytes, DeviceMemory::Contents contents)
    : _placement(placement), _descriptor(std::move(descriptor)) {
    DeviceRegistry::instance().requireValidPlacement(placement);
    KAVO_CHECK(_descriptor.getTotalNumElements() > 0);
    _storage = std::make_shared<DeviceMemory>(placement, _descriptor.getArraySizeInBytes(), alignmentBytes, contents);
}

Tensor Tensor::aliasAs(const TensorDescriptor &descriptor) const {
    KAVO_CHECK(!uninitialized());
    KAVO_CHECK(_byteOffset + descriptor.getArraySizeInBytes() <= _storage->size());
    Tensor alias(*this);
    alias._descriptor = descriptor;
    return alias;
}

Tensor Tensor::clone() const {
    if (uninitialized())
        return Tensor();
    return Tensor(_placement, _descriptor, 0);
}

Tensor Tensor::clone(const TensorPlacement &placement) const {
    if (uninitialized())
        return Tensor();
    return Tensor(placement, _descriptor, 0);
}

Tensor Tensor::clone(DataType dataType) const {
    if (uninitialized())
        return Tensor();
    return Tensor(_placement, TensorDescriptor(dataType, _descriptor.getDimensions()), 0);
}

Tensor Tensor::clone(const TensorPlacement &placement, DataType dataType) const {
    if (uninitialized())
        return Tensor();
    return Tensor(placement, TensorDescriptor(dataType, _descriptor.getDimensions()), 0);
}

Tensor Tensor::clone(const std::vector<uint64_t> &dimensions) const {
    if (uninitialized())
        return Tensor();
    return Tensor(_placement, TensorDescriptor(_descriptor.getDataType(), dimensions), 0);
}

}  // namespace KavoImplementation
