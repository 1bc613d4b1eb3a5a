/*
 * Runs a producer thread that moves batches from the session into a queue, from which next() takes
 * them in order. _mutex guards the queue, the acquired count, the finished flag and the stored
 * error; _handedOut belongs to the calling thread, so next() must not run on two threads at once.
 */
#include "DeepLearning/Api/Training/BatchPrefetcher.h"

#include <limits>

namespace Kavo {
namespace {

// Asks the session for the split's next batch, whatever its number.
constexpr uint64_t nextBatchOfSplit = std::numeric_limits<uint64_t>::max();

}  // namespace

BatchPrefetcher::BatchPrefetcher(std::shared_ptr<BatchSession> session, ExampleType split, uint64_t numBatches,
                                 bool useWorker)
    : _session(std::move(session)), _split(split), _numBatches(numBatches), _useWorker(useWorker) {
    // With zero batches no thread starts, and next() returns false at once.
    if (_useWorker && _numBatches > 0)
        _worker = std::thread([this] { work(); });
}

BatchPrefetcher::~BatchPrefetcher() {
    if (!_worker.joinable())
        return;
    bool stillAcquiring;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // A worker that has acquired every batch only has to return: the session stays usable.
        stillAcquiring = !_finished && _acquired < _numBatches;
    }
    // A worker waiting for a free buffer only wakes when the session is cancelled.
    if (stillAcquiring)
        _session->cancel();
    _worker.join();
    std::lock_guard<std::mutex> lock(_mutex);
    // Batches that next() did not hand out go back to the session here.
    for (Batch &batch : _batches)
        _session->recycleBatch(_split, batch);
}

void BatchPrefetcher::work() {
    for (uint64_t i = 0; i < _numBatches; ++i) {
        try {
            uint64_t batchNum = nextBatchOfSplit;
            // Acquired before the lock is taken, because it may wait and next() needs the mutex
            // meanwhile.
            Batch batch = _session->acquireBatch(_split, batchNum);
            std::lock_guard<std::mutex> lock(_mutex);
            _batches.push_back(std::move(batch));
            ++_acquired;
        } catch (...) {
            // Unwinding has already released the lock taken in the try block, so locking again
            // does not deadlock.
            std::lock_guard<std::mutex> lock(_mutex);
            _error = std::current_exception();
            _finished = true;
            _ready.notify_all();
            return;
        }
        _ready.notify_all();
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _finished = true;
    _ready.notify_all();
}

bool BatchPrefetcher::next(Batch &batch) {
    if (_handedOut >= _numBatches)
        return false;
    if (!_useWorker) {
        uint64_t batchNum = nextBatchOfSplit;
        batch = _session->acquireBatch(_split, batchNum);
        ++_handedOut;
        return true;
    }
    std::unique_lock<std::mutex> lock(_mutex);
    _ready.wait(lock, [this] { return !_batches.empty() || _finished; });
    // An error surfaces only once the batches acquired before it are used up.
    if (_batches.empty()) {
        if (_error)
            std::rethrow_exception(_error);
        return false;
    }
    batch = std::move(_batches.front());
    _batches.pop_front();
    ++_handedOut;
    return true;
}

void BatchPrefetcher::recycle(Batch &batch) { _session->recycleBatch(_split, batch); }

uint64_t BatchPrefetcher::numReady() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _batches.size();
}

}  // namespace Kavo
