/*
 * Checks how batches of host memory are queued, filled and handed out, from the tensor queue and
 * the index sets up to whole sessions. A manifest divides the examples of a small dataset into
 * splits, openSession turns it into a session, and the session writes each example into a buffer
 * through copyExample. Since an example's value is its index times 10, the contents of a batch
 * tell which examples it holds and in what order. A caller acquires a batch, copies out what it
 * needs and then recycles it, because the number of buffers is limited and an acquire waits when
 * none is free.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "DeepLearning/Api/Data/AsyncTensorQueue.h"
#include "DeepLearning/Api/Data/DatasetSplitManifest.h"
#include "DeepLearning/Api/Data/ExampleIndexSet.h"
#include "DeepLearning/Api/Data/HostBatchSession.h"
#include "DeepLearning/Api/Data/NamedDataset.h"

using namespace std::chrono_literals;
using Kavo::AsyncTensorQueue;
using Kavo::Batch;
using KavoImplementation::DataType;
using KavoImplementation::Tensor;
using KavoImplementation::TensorDescriptor;
using KavoImplementation::TensorPlacement;

namespace {

const TensorPlacement HOST(TensorPlacement::MemDevices::CPU, 0);

// A session of the base class's defaults.
class MinimalSession : public Kavo::BatchSession {
   public:
    // These overrides only make the class usable. The tail mode, field requirements and dataset
    // name that the test reads all come from the base class.
    uint64_t getNumBatches(Kavo::ExampleType) const override { return 0; }
    uint64_t getNumExamples(Kavo::ExampleType) const override { return 0; }
    uint64_t getNextBatchNum(Kavo::ExampleType) const override { return 0; }
    Batch acquireBatch(Kavo::ExampleType, uint64_t &) override { return Batch(); }
    void recycleBatch(Kavo::ExampleType, Batch &) override {}
};

// N examples of one int64 field holding the example index times 10.
class CountingDataset : public Kavo::NamedDataset {
   public:
    // One dense INT64 value of shape {1} makes 8 bytes per example, exactly what
    // CountingSession::copyExample writes. The two have to change together.
    explicit CountingDataset(uint64_t n)
        : _n(n), _schema({Kavo::DatasetField{1, "v", DataType::INT64, {1}, Kavo::DatasetFieldKind::DENSE}}) {}
    const Kavo::DatasetId &getId() const override { return _id; }
    uint64_t getNumExamples() const override { return _n; }
    const Kavo::DatasetSchema &getSchema() const override { return _schema; }
    const Kavo::DatasetField &getField(std::string_view name) const override { return _schema.getField(name); }
    // Defined further down, because it constructs a CountingSession, which is declared after this
    // class.
    std::shared_ptr<Kavo::BatchSession> openSession(const Kavo::DatasetSplitManifest &manifest,
                                                    const Kavo::BatchPolicy &policy,
                                                    const Kavo::DatasetAccessPolicy &,
                                                    uint64_t queueDepth,
                                                    const Kavo::FieldRequirements &requirements) const override;
    std::unique_ptr<Kavo::DatasetDescription> describeDataset() const override { return nullptr; }
    Kavo::MaterializedDatasetSnapshot materializeSnapshot(uint64_t) const override { return {}; }

   private:
    Kavo::DatasetId _id{"counting"};
    uint64_t _n;
    Kavo::DatasetSchema _schema;
};

// Supplies just the contents of an example; splitting, batching and buffering are left to
// HostBatchSession. The session is given shared ownership of its dataset.
class CountingSession : public Kavo::HostBatchSession {
   public:
    CountingSession(std::shared_ptr<const Kavo::NamedDataset> dataset, const Kavo::DatasetSplitManifest &manifest,
                    const Kavo::BatchPolicy &policy, uint64_t queueDepth, const Kavo::FieldRequirements &requirements)
        : HostBatchSession("CountingSession", std::move(dataset), manifest, policy, queueDepth, requirements) {}

   protected:
    // The second argument is the index in the dataset, not the position within the split: the
    // first validation example is 600 and yields 6000. The method touches no shared state, so
    // concurrent calls for different destinations do not disturb each other.
    void copyExample(uint64_t, uint64_t example, uint8_t *destination) const override {
        const int64_t value = static_cast<int64_t>(example) * 10;
        // memcpy is used because a byte pointer carries no promise of alignment for an int64_t.
        std::memcpy(destination, &value, 8);
    }
    // The schema has no ragged field, so there are no rows to measure or copy.
    uint64_t raggedRowLength(uint64_t, uint64_t) const override { return 0; }
    void copyRaggedRow(uint64_t, uint64_t, uint64_t, uint8_t *) const override {}
};

std::shared_ptr<Kavo::BatchSession> CountingDataset::openSession(const Kavo::DatasetSplitManifest &manifest,
                                                                 const Kavo::BatchPolicy &policy,
                                                                 const Kavo::DatasetAccessPolicy &,
                                                                 uint64_t queueDepth,
                                                                 const Kavo::FieldRequirements &requirements) const {
    // shared_from_this() works only if a shared_ptr already owns the dataset, so the tests create
    // it with make_shared. A dataset on the stack would throw std::bad_weak_ptr here.
    return std::make_shared<CountingSession>(shared_from_this(), manifest, policy, queueDepth, requirements);
}

// Returns a copy, so the values stay valid after the batch has been recycled. The length is the
// tensor's first dimension, which may include rows beyond the valid examples of a short batch;
// callers trim those themselves.
std::vector<int64_t> valuesOf(const Batch &batch) {
    const Tensor &tensor = batch.getTensor("v");
    const int64_t *values = tensor.getMemPtr<int64_t>();
    return std::vector<int64_t>(values, values + tensor.getDimensions()[0]);
}

}  // namespace

TEST(BatchSession, DefaultImplementationRefusesTheWrappedTail) {
    MinimalSession session;
    // An accepted mode is set first so that the check after the refusal can show that the failed
    // call left it in place.
    session.setBatchTailModeForRuntime(Kavo::BatchTailMode::EXACT_PARTIAL);
    try {
        session.setBatchTailModeForRuntime(Kavo::BatchTailMode::WRAPPED_TAIL);
        FAIL();
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "BatchSession backend does not implement legacy wrapped-tail batching.");
    }
    EXPECT_EQ(session.getBatchTailMode(), Kavo::BatchTailMode::EXACT_PARTIAL);
    EXPECT_TRUE(session.getFieldRequirements().empty());
    EXPECT_EQ(session.getDatasetName(), "");
}

TEST(AsyncTensorQueue, UnloadsInLoadOrderAndCloseWakesWaiters) {
    AsyncTensorQueue queue(2, TensorDescriptor(DataType::FP32, {4}), HOST);
    queue.open();
    Tensor a, b, c;
    ASSERT_TRUE(queue.getBufferToLoad(a));
    ASSERT_TRUE(queue.getBufferToLoad(b));
    EXPECT_FALSE(a.sharesStorageWith(b));
    // The buffers are reported loaded in the reverse of the order they were handed out. Getting b
    // first below therefore proves that unloading follows load order and not the order of the
    // requests.
    ASSERT_TRUE(queue.bufferLoaded(b));
    ASSERT_TRUE(queue.bufferLoaded(a));
    EXPECT_FALSE(queue.bufferLoaded(a));  // already loaded
    ASSERT_TRUE(queue.getBufferToUnload(c));
    EXPECT_TRUE(c.sharesStorageWith(b));
    EXPECT_FALSE(queue.bufferUnloaded(a));  // loaded, not taken for unloading
    ASSERT_TRUE(queue.bufferUnloaded(c));
    Tensor d, e;
    ASSERT_TRUE(queue.getBufferToLoad(d));  // the freed one; both are now out
    // Starts as true so that only a failed request in the waiter can turn it to false.
    std::atomic<bool> gotBuffer{true};
    std::thread waiter([&] { gotBuffer = queue.getBufferToLoad(e); });
    // The pause makes it likely, though not certain, that the waiter is already blocked when the
    // queue closes.
    std::this_thread::sleep_for(20ms);
    queue.close();
    // The waiter is passed e by reference, so the join must come before this thread uses e again.
    waiter.join();
    EXPECT_FALSE(gotBuffer);
    // Buffer a is still loaded and was never unloaded, yet the closed queue no longer hands it
    // out.
    EXPECT_FALSE(queue.getBufferToUnload(e));
}

TEST(ExampleIndexSet, PositionsThroughSeveralRanges) {
    // Each range is a start, a count and a step: {100, 2, 5} gives 100 and 105, {0, 1, 1} gives 0,
    // and {7, 3, 2} gives 7, 9 and 11. Positions run on across the ranges, so at(3) is the first
    // index of the third range.
    Kavo::ExampleIndexSet set(std::vector<Kavo::ExampleIndexRange>{{100, 2, 5}, {0, 1, 1}, {7, 3, 2}});
    EXPECT_EQ(set.size(), 6u);
    std::vector<uint64_t> expected{100, 105, 0, 7, 9, 11};
    for (uint64_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(set.at(i), expected[i]);
    EXPECT_EQ(set.materialize(), expected);
    // The largest index comes from the first range, so looking at the last range or the last
    // position would give a wrong answer.
    EXPECT_EQ(set.maxIndex(), std::optional<uint64_t>(105));
    // Equality depends on the indices in order, not on whether the set was built from ranges or
    // from a list.
    EXPECT_TRUE(set == Kavo::ExampleIndexSet(expected));
    EXPECT_THROW(set.at(6), std::logic_error);
    EXPECT_THROW(Kavo::ExampleIndexSet(std::vector<Kavo::ExampleIndexRange>{{0, 0, 1}}), std::invalid_argument);
}

TEST(HostBatchSession, SplitsAreServedConcurrentlyWithoutInterference) {
    auto dataset = std::make_shared<CountingDataset>(1000);
    std::vector<uint64_t> train(600), validation(400);
    for (uint64_t i = 0; i < 600; ++i)
        train[i] = i;
    for (uint64_t i = 0; i < 400; ++i)
        validation[i] = 600 + i;
    Kavo::DatasetSplitManifest manifest(*dataset, Kavo::ExampleIndexSet(train), Kavo::ExampleIndexSet(validation),
                                        std::nullopt);
    // Neither split divides evenly by 7: 600 is 85 full batches and 5 examples, 400 is 57 full
    // batches and 1 example. Both splits therefore end in a short batch.
    auto session = dataset->openSession(manifest, Kavo::BatchPolicy(7, false), {}, 3, {});
    auto serve = [&](Kavo::ExampleType type, uint64_t first, uint64_t n) {
        std::vector<int64_t> seen;
        for (uint64_t b = 0; b < session->getNumBatches(type); ++b) {
            uint64_t number = UINT64_MAX;
            Batch batch = session->acquireBatch(type, number);
            std::vector<int64_t> values = valuesOf(batch);
            // Drops the rows past the valid count. When a batch carries no count, all its rows are
            // taken as valid.
            values.resize(batch.getValidExampleCount().value_or(values.size()));
            seen.insert(seen.end(), values.begin(), values.end());
            session->recycleBatch(type, batch);
        }
        bool ordered = seen.size() == n;
        // Testing ordered in the loop condition stops at the first mismatch, and also keeps seen
        // from being read past its end when too few values arrived.
        for (uint64_t i = 0; ordered && i < n; ++i)
            ordered = seen[i] == static_cast<int64_t>((first + i) * 10);
        return ordered;
    };
    // A plain bool is enough here: only the trainer thread writes it, and it is read after the
    // join.
    bool trainOrdered = false;
    std::thread trainer([&] { trainOrdered = serve(Kavo::ExampleType::TRAIN, 0, 600); });
    const bool validationOrdered = serve(Kavo::ExampleType::VALIDATE, 600, 400);
    trainer.join();
    EXPECT_TRUE(trainOrdered);
    EXPECT_TRUE(validationOrdered);
}

TEST(HostBatchSession, CancelReleasesAnAcquireWaitingForABuffer) {
    auto dataset = std::make_shared<CountingDataset>(10);
    Kavo::DatasetSplitManifest manifest(*dataset, Kavo::ExampleIndexSet::contiguous(0, 10),
                                        Kavo::ExampleIndexSet::contiguous(0, 2), std::nullopt);
    // With a queue depth of 1, the batch held below takes the split's only buffer, so the second
    // acquire has nothing to take until a recycle or a cancel.
    auto session = dataset->openSession(manifest, Kavo::BatchPolicy(2, false), {}, 1, {});
    uint64_t number = 0;
    Batch held = session->acquireBatch(Kavo::ExampleType::TRAIN, number);
    std::atomic<bool> failed{false};
    std::thread second([&] {
        // The exception has to be caught inside the thread, since one that escapes a std::thread
        // ends the whole process.
        try {
            uint64_t next = 1;
            session->acquireBatch(Kavo::ExampleType::TRAIN, next);
        } catch (const std::exception &) {
            // A failed buffer request if it was waiting, "has been cancelled" if it came later.
            failed = true;
        }
    });
    std::this_thread::sleep_for(20ms);
    session->cancel();
    second.join();
    EXPECT_TRUE(failed);
    session->recycleBatch(Kavo::ExampleType::TRAIN, held);  // ignored after cancel
    // The held tensor remains readable after the cancel and still has examples 0 and 1, stored as
    // 0 and 10.
    EXPECT_EQ(valuesOf(held), (std::vector<int64_t>{0, 10}));
}
