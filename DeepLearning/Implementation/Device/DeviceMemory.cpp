#include "DeepLearning/Implementation/Device/DeviceMemory.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "DeepLearning/Implementation/Device/DeviceRegistry.h"

namespace KavoImplementation {

DeviceMemory::DeviceMemory(TensorPlacement placement, uint64_t bytes, uint32_t alignmentBytes)
    : _placement(placement), _bytes(bytes), _reservedBytes(0), _data(nullptr) {
    uint64_t alignment = alignmentBytes < 64 ? 64 : alignmentBytes;
    if ((alignment & (alignment - 1)) != 0)
        throw std::invalid_argument("Tensor alignment must be a power of two, got " + std::to_string(alignmentBytes) + ".");
    // aligned_alloc wants a multiple of the alignment; an empty request still gets one block.
    uint64_t rounded = bytes == 0 ? alignment : bytes;
    if (rounded > UINT64_MAX - (alignment - 1))
        throw std::bad_alloc();
    rounded = (rounded + alignment - 1) / alignment * alignment;

    DeviceRegistry::instance().reserve(placement, rounded);
    _data = std::aligned_alloc(alignment, rounded);
    if (_data == nullptr) {
        DeviceRegistry::instance().release(placement, rounded);
        throw std::bad_alloc();
    }
    _reservedBytes = rounded;
    std::memset(_data, 0, rounded);
}

DeviceMemory::~DeviceMemory() {
    std::free(_data);
    DeviceRegistry::instance().release(_placement, _reservedBytes);
}

}  // namespace KavoImplementation
