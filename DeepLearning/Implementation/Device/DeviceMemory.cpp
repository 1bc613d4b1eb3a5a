#include "DeepLearning/Implementation/Device/DeviceMemory.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include <sys/mman.h>

#include "DeepLearning/Implementation/Device/DeviceRegistry.h"

namespace KavoImplementation {

namespace {

// From this size on a block is mapped on its own: its pages come zeroed, and are returned to the
// system when the block goes, and pages never written cost no memory. Smaller blocks come from the
// heap and are cleared here: the heap reuses the pages of freed blocks, and clearing a page in use
// is cheaper than faulting in a new one (a fresh 4 MiB result per inference call).
constexpr uint64_t kMappedBlockBytes = uint64_t(8) << 20;
// WrittenBeforeRead blocks are mapped from this size; smaller ones are cheap to clear.
constexpr uint64_t kMappedOnTouchBytes = uint64_t(64) << 10;
constexpr uint64_t kPageBytes = 4096;
// The most memory that freed blocks of the WrittenBeforeRead kind keep for later requests: a
// training session of 32 batches of 1024 MNIST-sized examples holds 103 MB of them.
constexpr uint64_t kKeptBytes = uint64_t(128) << 20;

// Mapped blocks of the WrittenBeforeRead kind, kept when freed for the next request of the same
// size. Never destroyed: blocks may be freed while the process exits.
class KeptBlocks {
   public:
    static KeptBlocks &instance() {
        static KeptBlocks *kept = new KeptBlocks;
        return *kept;
    }
    void *take(uint64_t bytes) {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _blocks.find(bytes);
        if (it == _blocks.end())
            return nullptr;
        void *block = it->second;
        _blocks.erase(it);
        _total -= bytes;
        return block;
    }
    bool keep(void *block, uint64_t bytes) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_total + bytes > kKeptBytes)
            return false;
        _blocks.emplace(bytes, block);
        _total += bytes;
        return true;
    }

   private:
    std::mutex _mutex;
    std::multimap<uint64_t, void *> _blocks;
    uint64_t _total = 0;
};

}  // namespace

DeviceMemory::DeviceMemory(TensorPlacement placement, uint64_t bytes, uint32_t alignmentBytes, Contents contents)
    : _placement(placement), _bytes(bytes), _reservedBytes(0), _data(nullptr), _ownData(nullptr), _mapped(false) {
    uint64_t alignment = alignmentBytes < 64 ? 64 : alignmentBytes;
    if ((alignment & (alignment - 1)) != 0)
        throw std::invalid_argument("Tensor alignment must be a power of two, got " + std::to_string(alignmentBytes) + ".");
    // aligned_alloc wants a multiple of the alignment; an empty request still gets one block.
    uint64_t rounded = bytes == 0 ? alignment : bytes;
    if (rounded > UINT64_MAX - (alignment - 1))
        throw std::bad_alloc();
    rounded = (rounded + alignment - 1) / alignment * alignment;

    DeviceRegistry::instance().reserve(placement, rounded);
    const uint64_t mappedFrom = contents == Contents::WrittenBeforeRead ? kMappedOnTouchBytes : kMappedBlockBytes;
    if (rounded >= mappedFrom && alignment <= kPageBytes) {
        _keepable = contents == Contents::WrittenBeforeRead;
        if (void *kept = _keepable ? KeptBlocks::instance().take(rounded) : nullptr) {
            _data = kept;
            _mapped = true;
        } else if (void *mapped = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                   mapped != MAP_FAILED) {
            _data = mapped;
            _mapped = true;
        }
    }
    if (_data == nullptr) {
        _data = std::aligned_alloc(alignment, rounded);
        if (_data == nullptr) {
            DeviceRegistry::instance().release(placement, rounded);
            throw std::bad_alloc();
        }
        std::memset(_data, 0, rounded);
    }
    _reservedBytes = rounded;
    _ownData = _data;
}

DeviceMemory::~DeviceMemory() {
    if (_mapped && _keepable && KeptBlocks::instance().keep(_ownData, _reservedBytes)) {
    } else if (_mapped)
        munmap(_ownData, _reservedBytes);
    else
        std::free(_ownData);
    DeviceRegistry::instance().release(_placement, _reservedBytes);
}

}  // namespace KavoImplementation
