/*
 * Moves buffer indices between two queues under one mutex. A request pops the front of _free or
 * _loaded and marks that buffer LOADING or UNLOADING; the matching completion call finds the
 * buffer again by its storage and pushes its index onto the other queue. One condition variable
 * serves both kinds of waiter, so completions and close() notify all of them. A new queue is
 * closed until open() is called.
 */
#include "DeepLearning/Api/Data/AsyncTensorQueue.h"

#include "Utilities/Common/Check.h"

namespace Kavo {

using KavoImplementation::Tensor;

AsyncTensorQueue::AsyncTensorQueue(uint64_t depth, KavoImplementation::TensorDescriptor descriptor,
                                   KavoImplementation::TensorPlacement placement,
                                   KavoImplementation::DeviceMemory::Contents contents) {
    KAVO_CHECK(depth >= 1);
    _buffers.reserve(depth);
    for (uint64_t i = 0; i < depth; ++i) {
        _buffers.emplace_back(placement, descriptor, 0, contents);
        _free.push_back(i);
    }
    _states.assign(depth, State::FREE);
}

void AsyncTensorQueue::open() {
    // No notification is needed here: while the queue is closed the wait predicates are already
    // true, so no request goes to sleep.
    std::lock_guard<std::mutex> lock(_mutex);
    _open = true;
}

void AsyncTensorQueue::close() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = false;
    }
    _changed.notify_all();
}

bool AsyncTensorQueue::isOpen() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _open;
}

int64_t AsyncTensorQueue::indexOf(const Tensor &buffer) const {
    for (uint64_t i = 0; i < _buffers.size(); ++i)
        if (_buffers[i].sharesStorageWith(buffer))
            return static_cast<int64_t>(i);
    return -1;
}

bool AsyncTensorQueue::getBufferToLoad(Tensor &buffer) {
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait(lock, [this] { return !_open || !_free.empty(); });
    if (!_open)
        return false;
    const uint64_t index = _free.front();
    _free.pop_front();
    _states[index] = State::LOADING;
    buffer = _buffers[index];
    return true;
}

bool AsyncTensorQueue::bufferLoaded(const Tensor &buffer) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const int64_t index = indexOf(buffer);
        // The state check refuses a buffer that is reported twice or was not handed out for
        // loading, which keeps an index from entering _loaded twice. A refusal leaves the state as
        // it was.
        if (!_open || index < 0 || _states[index] != State::LOADING)
            return false;
        _states[index] = State::LOADED;
        _loaded.push_back(static_cast<uint64_t>(index));
    }
    // Sent after the lock is released, so a woken thread does not run straight into a held mutex.
    _changed.notify_all();
    return true;
}

bool AsyncTensorQueue::getBufferToUnload(Tensor &buffer) {
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait(lock, [this] { return !_open || !_loaded.empty(); });
    if (!_open)
        return false;
    const uint64_t index = _loaded.front();
    _loaded.pop_front();
    _states[index] = State::UNLOADING;
    buffer = _buffers[index];
    return true;
}

bool AsyncTensorQueue::bufferUnloaded(const Tensor &buffer) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const int64_t index = indexOf(buffer);
        if (!_open || index < 0 || _states[index] != State::UNLOADING)
            return false;
        _states[index] = State::FREE;
        _free.push_back(static_cast<uint64_t>(index));
    }
    _changed.notify_all();
    return true;
}

}  // namespace Kavo
