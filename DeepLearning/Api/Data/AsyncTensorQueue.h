#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace Kavo {

// A fixed ring of equally described tensors passed between a producer, which loads a free buffer
// and hands it on, and a consumer, which unloads buffers in the order they were loaded and frees
// them again. No buffer is allocated after construction. Requests wait while no buffer is in the
// state they need; close() wakes every waiting request, and every request made after it fails.
class AsyncTensorQueue {
   public:
    // Allocates depth (>= 1) buffers of the descriptor on the placement; `contents` is
    // WrittenBeforeRead for buffers the producer always writes whole (DeviceMemory.h).
    AsyncTensorQueue(uint64_t depth, KavoImplementation::TensorDescriptor descriptor,
                     KavoImplementation::TensorPlacement placement,
                     KavoImplementation::DeviceMemory::Contents contents = KavoImplementation::DeviceMemory::Contents::Zeros);
    AsyncTensorQueue(const AsyncTensorQueue &) = delete;
    AsyncTensorQueue &operator=(const AsyncTensorQueue &) = delete;

    void open();
    void close();
    bool isOpen() const;
    uint64_t getDepth() const { return _buffers.size(); }

    // A free buffer to fill (waits for one); false once the queue is closed.
    bool getBufferToLoad(KavoImplementation::Tensor &buffer);
    // The buffer taken for loading is ready; it joins the end of the loaded order.
    bool bufferLoaded(const KavoImplementation::Tensor &buffer);
    // The oldest loaded buffer (waits for one); false once the queue is closed.
    bool getBufferToUnload(KavoImplementation::Tensor &buffer);
    // The buffer taken for unloading is free again.
    bool bufferUnloaded(const KavoImplementation::Tensor &buffer);

   private:
    enum class State { FREE, LOADING, LOADED, UNLOADING };
    // The buffer sharing the tensor's storage, or -1.
    int64_t indexOf(const KavoImplementation::Tensor &buffer) const;

    std::vector<KavoImplementation::Tensor> _buffers;
    std::vector<State> _states;
    std::deque<uint64_t> _free;
    std::deque<uint64_t> _loaded;
    bool _open = false;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
};

}  // namespace Kavo
