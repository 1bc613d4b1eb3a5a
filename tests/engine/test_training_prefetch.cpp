/*
 * Tests a prefetcher that draws batches from a session, with or without a worker thread, and the
 * lookup and counting helpers of training results. A scripted session stands behind the
 * prefetcher: it numbers its batches, can fail or block at a chosen point, and counts what is
 * acquired and recycled. The tests take batches with next, give them back with recycle, and then
 * use those counters and the cancelled flag to see how the session was treated.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Training/TrainingRunsResult.h"
#include "DeepLearning/Api/Training/BatchPrefetcher.h"

namespace {

using Kavo::Batch;
using Kavo::ExampleType;
using Kavo::BatchPrefetcher;

// Hands out empty batches numbered in order; can fail at one batch, or hold back every batch
// after the first `available` until it is cancelled.
class ScriptedSession : public Kavo::BatchSession {
   public:
    // With the default limits neither the failure nor the block is ever reached.
    explicit ScriptedSession(uint64_t failAt = UINT64_MAX, uint64_t available = UINT64_MAX)
        : _failAt(failAt), _available(available) {}

    uint64_t getNumBatches(ExampleType) const override { return 100; }
    uint64_t getNumExamples(ExampleType) const override { return 100; }
    uint64_t getNextBatchNum(ExampleType) const override { return _next; }
    // The flag is set under the mutex, so a waiter cannot miss the wake-up between testing its
    // condition and going to sleep. Nothing resets it: a cancelled session refuses every later
    // acquire.
    void cancel() override {
        std::lock_guard<std::mutex> lock(_mutex);
        _cancelled = true;
        _wake.notify_all();
    }
    Batch acquireBatch(ExampleType, uint64_t &batchNum) override {
        std::unique_lock<std::mutex> lock(_mutex);
        // Thrown before _next advances, so asking again fails at the same batch.
        if (_next == _failAt)
            throw std::runtime_error("batch " + std::to_string(_next) + " cannot be read");
        // Once _next reaches _available, only a cancel ends this wait, as no other code changes
        // either value.
        _wake.wait(lock, [this] { return _cancelled || _next < _available; });
        if (_cancelled)
            throw std::runtime_error("cancelled");
        batchNum = _next++;
        ++acquired;
        Batch batch;
        // The example count doubles as a label: batch 0 carries 1 and batch 4 carries 5, which
        // lets a test check the order from the batch alone.
        batch.setValidExampleCount(batchNum + 1);
        return batch;
    }
    void recycleBatch(ExampleType, Batch &) override { ++recycled; }

    bool wasCancelled() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _cancelled;
    }

    // Atomic because the prefetcher's worker may update the counters while the test thread reads
    // or updates them.
    std::atomic<uint64_t> acquired{0};
    std::atomic<uint64_t> recycled{0};

   private:
    std::mutex _mutex;
    std::condition_variable _wake;
    uint64_t _next = 0;
    uint64_t _failAt;
    uint64_t _available;
    bool _cancelled = false;
};

TEST(BatchPrefetcher, HandsOutTheBatchesInOrderWithAndWithoutAWorker) {
    for (bool worker : {true, false}) {
        auto session = std::make_shared<ScriptedSession>();
        BatchPrefetcher prefetcher(session, ExampleType::TRAIN, 5, worker);
        Batch batch;
        for (uint64_t i = 0; i < 5; ++i) {
            ASSERT_TRUE(prefetcher.next(batch));
            EXPECT_EQ(batch.getValidExampleCount().value(), i + 1);
            prefetcher.recycle(batch);
        }
        // The session could still deliver, but the prefetcher was limited to 5 batches, so the
        // sixth request ends with false and not with an exception.
        EXPECT_FALSE(prefetcher.next(batch));
        EXPECT_EQ(session->recycled.load(), 5u);
    }
}

TEST(BatchPrefetcher, ConsumingEveryBatchLeavesTheSessionUsable) {
    // However late the worker notices that it is done, the session must not be cancelled: the
    // next epoch reads from it again.
    auto session = std::make_shared<ScriptedSession>();
    // Each round destroys a prefetcher right after its only batch was consumed, giving a late
    // worker 200 chances to be caught. One wrong cancel is enough to show, since the flag stays
    // set.
    for (int round = 0; round < 200; ++round) {
        BatchPrefetcher prefetcher(session, ExampleType::TRAIN, 1, true);
        Batch batch;
        ASSERT_TRUE(prefetcher.next(batch));
        prefetcher.recycle(batch);
    }
    EXPECT_FALSE(session->wasCancelled());
}

TEST(BatchPrefetcher, RethrowsTheFailureOfAnAcquireAfterTheBatchesBeforeIt) {
    // Batches 0 and 1 succeed and batch 2 fails. The worker may hit the failure early, yet both
    // good batches must come out first.
    auto session = std::make_shared<ScriptedSession>(2);
    BatchPrefetcher prefetcher(session, ExampleType::TRAIN, 5, true);
    Batch batch;
    ASSERT_TRUE(prefetcher.next(batch));
    ASSERT_TRUE(prefetcher.next(batch));
    EXPECT_THROW(
        {
            try {
                prefetcher.next(batch);
            } catch (const std::runtime_error &error) {
                EXPECT_STREQ(error.what(), "batch 2 cannot be read");
                // Rethrown so that the outer macro can check the type after the message was
                // compared here.
                throw;
            }
        },
        std::runtime_error);
}

TEST(BatchPrefetcher, StoppingEarlyCancelsAWaitingWorkerAndRecyclesWhatItHeld) {
    // Batches 0 to 2 are available, and a worker asking for the next one blocks until the session
    // is cancelled.
    auto session = std::make_shared<ScriptedSession>(UINT64_MAX, 3);
    {
        // The inner scope runs the destructor before the counters are compared. The session
        // outlives it through the shared pointer held outside.
        BatchPrefetcher prefetcher(session, ExampleType::TRAIN, 10, true);
        Batch batch;
        ASSERT_TRUE(prefetcher.next(batch));
        prefetcher.recycle(batch);
        // The worker holds what it acquired of batches 1 and 2, or waits for a fourth that never comes.
    }
    EXPECT_GE(session->acquired.load(), 1u);
    // Batch 0 was recycled by the test itself; equality means that whatever else was acquired also
    // went back.
    EXPECT_EQ(session->recycled.load(), session->acquired.load());
}

TEST(TrainingRunsResult, LooksUpRunsAndEnsembles) {
    Kavo::TrainingRunsResult result;
    result.runs.resize(2);
    result.runs[0].runName = "a";
    result.runs[0].status = Kavo::TrainingRunStatus::COMPLETED;
    result.runs[1].runName = "b";
    result.runs[1].status = Kavo::TrainingRunStatus::OOM;
    // Comparing addresses shows that the lookup returns the stored run and not a copy.
    EXPECT_EQ(&result.at(std::string_view("b")), &result.runs[1]);
    EXPECT_THROW(result.at(uint64_t{2}), std::out_of_range);
    EXPECT_THROW(result.at(std::string_view("c")), std::invalid_argument);
    EXPECT_TRUE(result.anyFailed());
    EXPECT_FALSE(result.allCompleted());
    // Statuses that no run has do not appear in the map, not even with a zero.
    EXPECT_EQ(result.statusCounts(), (std::map<std::string, uint64_t>{{"completed", 1}, {"oom", 1}}));

    Kavo::TrainingEnsembleResult ensemble;
    ensemble.members.resize(3);
    ensemble.members[0].status = Kavo::TrainingRunStatus::COMPLETED;
    ensemble.members[0].weight = 0.5;
    ensemble.members[1].status = Kavo::TrainingRunStatus::COMPLETED;
    ensemble.members[1].weight = 2.0;
    ensemble.members[2].status = Kavo::TrainingRunStatus::FAILED;
    EXPECT_EQ(ensemble.successfulModels(), 2u);
    // 0.5 + 2.0 from the two completed members; the failed third one adds nothing.
    EXPECT_DOUBLE_EQ(ensemble.totalWeight(), 2.5);
    // Two successes do not meet the default minimum; lowering it to 2 is enough to change the
    // answer.
    EXPECT_FALSE(ensemble.hasEnoughSuccessfulModels());
    ensemble.minSuccessfulModels = 2;
    EXPECT_TRUE(ensemble.hasEnoughSuccessfulModels());
    EXPECT_TRUE(ensemble.anyFailed());
    // A value outside the enumeration still yields a printable name.
    EXPECT_STREQ(Kavo::trainingRunStatusName(static_cast<Kavo::TrainingRunStatus>(42)), "unknown");
}

}  // namespace
