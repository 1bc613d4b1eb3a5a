#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "DeepLearning/Implementation/Device/Event.h"
#include "DeepLearning/Implementation/Device/StreamQueue.h"

namespace KavoImplementation {

// Records are numbered from 1; the event is complete once the marker of its latest record ran.
struct Event::State {
    uint64_t id = 0;
    int32_t gpuNum = 0;
    bool enableTiming = false;
    bool expectingHostToWait = false;

    std::mutex mutex;
    std::condition_variable completed;
    uint64_t latestRecord = 0;
    uint64_t latestCompletedRecord = 0;
    std::chrono::steady_clock::time_point completedAt;
    // The stream of the latest record, to refuse a wait from that stream's own worker.
    std::weak_ptr<StreamQueue> recordedOn;

    // Blocks until record `target` (or a later one) has completed.
    void waitFor(uint64_t target) {
        std::unique_lock<std::mutex> lock(mutex);
        completed.wait(lock, [&] { return latestCompletedRecord >= target; });
    }
    // The same, for at most `timeout`: true when the record has completed.
    bool waitFor(uint64_t target, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return completed.wait_for(lock, timeout, [&] { return latestCompletedRecord >= target; });
    }
};

}  // namespace KavoImplementation
