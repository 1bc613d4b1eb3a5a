#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "DeepLearning/Api/Data/BatchSession.h"

namespace Kavo {

// Acquires the next batches of one split of a session on a worker thread while the caller trains
// on earlier ones. How far ahead it gets is bounded by the session: an acquire waits while the
// session's queue depth of batches of the split is held. Without a worker (synchronous) next()
// acquires the batch itself.
class BatchPrefetcher {
   public:
    BatchPrefetcher(std::shared_ptr<BatchSession> session, ExampleType split, uint64_t numBatches,
                    bool useWorker);
    // Cancels the session when batches are still being acquired, then joins the worker.
    ~BatchPrefetcher();
    BatchPrefetcher(const BatchPrefetcher &) = delete;
    BatchPrefetcher &operator=(const BatchPrefetcher &) = delete;

    // The next batch of the split, in order; false after the last. Rethrows what the worker's
    // acquire threw.
    bool next(Batch &batch);
    // Hands a batch from next() back to the session.
    void recycle(Batch &batch);
    // Batches acquired and not yet handed out by next().
    uint64_t numReady() const;

   private:
    void work();

    std::shared_ptr<BatchSession> _session;
    ExampleType _split;
    uint64_t _numBatches;
    uint64_t _handedOut = 0;
    bool _useWorker;

    mutable std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<Batch> _batches;
    uint64_t _acquired = 0;
    bool _finished = false;
    std::exception_ptr _error;
    std::thread _worker;
};

}  // namespace Kavo
