#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "DeepLearning/Implementation/Device/DeviceMemory.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

namespace KavoImplementation {

class Stream;

// A block of memory on one placement described by a descriptor. Copies are handles that share
// the storage, and the descriptor until one of them is reshaped (a pass hands tensors from layer
// to layer by copy: a copy takes no heap block); a default-constructed tensor has no storage and
// is uninitialized. A described tensor (`described`) has a placement and a descriptor but no
// storage: it stands for a value that is computed but never stored (a merged chain's inner value),
// so that shapes and types can flow through it; it too is uninitialized.
class Tensor {
   public:
    Tensor() = default;
    // Allocates fresh storage, reading as zeros unless `contents` says it is written before it is
    // read (DeviceMemory.h); alignment 0 means the allocator's default (64 bytes).
    Tensor(TensorPlacement placement, TensorDescriptor descriptor, uint32_t alignmentBytes = 0,
           DeviceMemory::Contents contents = DeviceMemory::Contents::Zeros);
    virtual ~Tensor() = default;
    Tensor(const Tensor &) = default;
    Tensor(Tensor &&) = default;
    Tensor &operator=(const Tensor &) = default;
    Tensor &operator=(Tensor &&) = default;

    // A placement and a descriptor, no storage.
    static Tensor described(TensorPlacement placement, TensorDescriptor descriptor);

    bool isInitialized() const { return _storage != nullptr; }
    bool uninitialized() const { return _storage == nullptr; }
    bool hasDescriptor() const { return _descriptor != nullptr; }

    const TensorPlacement &getPlacement() const { return _placement; }
    TensorDescriptor getDescriptor() const { return descriptor(); }
    const TensorDescriptor &descriptor() const { return _descriptor ? *_descriptor : noDescriptor(); }
    DataType getDataType() const { return descriptor().getDataType(); }
    const std::vector<uint64_t> &getDimensions() const { return descriptor().getDimensions(); }
    uint64_t getTotalNumElements() const { return descriptor().getTotalNumElements(); }
    uint64_t getArraySizeInBytes() const {
        KAVO_CHECK(!uninitialized());
        return descriptor().getArraySizeInBytes();
    }

    template <typename T = void>
    T *getMemPtr() const {
        KAVO_CHECK(!uninitialized());
        return reinterpret_cast<T *>(static_cast<char *>(_storage->data()) + _byteOffset);
    }

    // Storage identity: two handles alias when they share a block and an offset.
    const std::shared_ptr<DeviceMemory> &getStorage() const { return _storage; }
    bool sharesStorageWith(const Tensor &other) const { return _storage && _storage == other._storage; }

    // Same storage seen through another descriptor that fits inside it (a reshape or a narrower view).
    Tensor aliasAs(const TensorDescriptor &descriptor) const;
    // Replaces the dimensions in place (same element count).
    void reshape(const std::vector<uint64_t> &dimensions);

    // Like-shaped tensors with fresh storage (a described tensor's too); no data is copied.
    Tensor clone() const;
    Tensor clone(const TensorPlacement &placement) const;
    Tensor clone(DataType dataType) const;
    Tensor clone(const TensorPlacement &placement, DataType dataType) const;
    Tensor clone(const std::vector<uint64_t> &dimensions) const;

    // Enqueues a copy of source into this tensor on the stream, converting element types.
    void copyFromAsync(Tensor source, Stream stream);

   private:
    // The descriptor of a tensor without one (default-constructed).
    static const TensorDescriptor &noDescriptor();

    TensorPlacement _placement;
    std::shared_ptr<DeviceMemory> _storage;
    uint64_t _byteOffset = 0;
    // Never changed in place: a reshape gives this handle a descriptor of its own.
    std::shared_ptr<const TensorDescriptor> _descriptor;
};

}  // namespace KavoImplementation
