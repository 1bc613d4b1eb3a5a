/*
 * Checks how work queued on streams is ordered, waited for, failed and cancelled, using host
 * lambdas as the work. A task goes in through enqueue, and synchronize, an event or
 * deviceSynchronize then brings the caller to a point where its effects can be read. Most lambdas
 * capture locals by reference, so a test has to wait for them before those locals go out of scope.
 * Atomic flags hold work back where a test must look at the queue before it drains. The last tests
 * cover interrupting a host wait and the current device of each thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "DeepLearning/Implementation/Device/Event.h"
#include "DeepLearning/Implementation/Device/HostWait.h"
#include "DeepLearning/Implementation/Device/ScopedGpu.h"
#include "DeepLearning/Implementation/Device/Stream.h"

using namespace std::chrono_literals;
using KavoImplementation::Event;
using KavoImplementation::HostFunctionArgsBase;
using KavoImplementation::ScopedGpu;
using KavoImplementation::Stream;

TEST(Stream, RunsWorkInOrderAndCopiesShareTheQueue) {
    Stream stream(1);
    Stream copy = stream;
    EXPECT_EQ(copy.getId(), stream.getId());
    EXPECT_EQ(stream.getGpuNum(), 1);
    EXPECT_EQ(stream.getPriority(), Stream::Priority::REGULAR);
    // Needs no lock: the tasks run one at a time even though they are pushed through two handles,
    // and synchronize comes before the read.
    std::vector<int> order;
    for (int i = 0; i < 100; ++i)
        (i % 2 ? copy : stream).enqueue([&order, i] { order.push_back(i); });
    stream.synchronize();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
}

// The queue keeps its tasks in a ring: order must hold while it grows with its first task in
// the middle of its slots, and while it empties and fills again around its end.
TEST(Stream, OrderHoldsWhileTheQueueGrowsAndWrapsAround) {
    Stream stream(0);
    std::vector<int> order;
    // Incremented while the lambda is created, on the pushing thread, so each value records the
    // push order and not the run order.
    int next = 0;
    for (int round = 0; round < 6; ++round) {
        // Gives 3, 40, 77, 114, 151 and 188 tasks, 573 in all.
        const int queued = 3 + round * 37;  // past one, two, ... growths
        // Holds the round's first task so that the rest pile up behind it; otherwise they could
        // drain as fast as they are pushed and the queue would stay short.
        std::atomic<bool> release{false};
        stream.enqueue([&] {
            while (!release)
                std::this_thread::yield();
        });
        for (int i = 0; i < queued; ++i)
            stream.enqueue([&order, value = next++] { order.push_back(value); });
        // Must come before synchronize, which would otherwise wait for a task that nobody
        // releases.
        release = true;
        stream.synchronize();
    }
    ASSERT_EQ(order.size(), static_cast<size_t>(next));
    for (int i = 0; i < next; ++i)
        ASSERT_EQ(order[i], i);
}

TEST(Stream, HostStreamBelongsToNoGpu) {
    Stream host(KavoImplementation::TensorPlacement(KavoImplementation::TensorPlacement::MemDevices::CPU, 0));
    EXPECT_EQ(host.getGpuNum(), Stream::HOST_DEVICE);
    EXPECT_EQ(host.getPlacement().getMemDevice(), KavoImplementation::TensorPlacement::MemDevices::CPU);
    std::atomic<bool> ran{false};
    host.enqueue([&] { ran = true; });
    // Waits by device and not through the handle, so it also shows that the host's pseudo device
    // number is accepted here.
    Stream::deviceSynchronize(Stream::HOST_DEVICE);
    EXPECT_TRUE(ran);
}

TEST(Stream, UnknownDevicesAreRefused) {
    EXPECT_THROW(Stream(-1), std::invalid_argument);
    EXPECT_THROW(Stream(64), std::invalid_argument);
    EXPECT_THROW(Event(17), std::invalid_argument);
    EXPECT_THROW(Stream::deviceSynchronize(99), std::invalid_argument);
    EXPECT_THROW(Stream(KavoImplementation::TensorPlacement()), std::invalid_argument);
    // An empty Stream can be constructed; it is asking for its id that throws, and with a
    // different exception type than a bad device number.
    EXPECT_THROW(Stream().getId(), std::logic_error);
}

TEST(Stream, FailureIsKeptSkipsLaterWorkAndIsReportedOnce) {
    Stream stream(0);
    std::atomic<int> ranAfter{0};
    stream.enqueue([] { throw std::runtime_error("kernel failed"); });
    stream.enqueue([&] { ranAfter++; });
    // The marker still completes although the work before it is skipped, so whoever waits for the
    // event is not left hanging.
    Event marker = stream.putEvent();
    try {
        stream.synchronize();
        FAIL() << "the failure was dropped";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "kernel failed");
    }
    EXPECT_EQ(ranAfter.load(), 0);
    EXPECT_TRUE(marker.isComplete());
    // The synchronize above handed over the failure and cleared it, so this task runs and takes
    // the counter from 0 to 1.
    stream.enqueue([&] { ranAfter++; });
    stream.synchronize();
    EXPECT_EQ(ranAfter.load(), 1);
}

// The sleep lets the handle go away before the task throws, leaving no stream to ask for the
// error. The device keeps it instead: the first deviceSynchronize throws it, and the second finds
// nothing.
TEST(Stream, DeviceSynchronizeReportsFailuresOfDroppedStreams) {
    {
        Stream stream(3);
        stream.enqueue([] {
            std::this_thread::sleep_for(5ms);
            throw std::runtime_error("late failure");
        });
    }
    EXPECT_THROW(Stream::deviceSynchronize(3), std::runtime_error);
    EXPECT_NO_THROW(Stream::deviceSynchronize(3));
}

TEST(Stream, WorkOfADroppedStreamStillRuns) {
    std::atomic<bool> ran{false};
    {
        Stream stream(2);
        stream.enqueue([&] {
            std::this_thread::sleep_for(10ms);
            ran = true;
        });
    }
    // Also keeps the capture valid, since the task writes to ran by reference and must finish
    // before this function returns.
    Stream::deviceSynchronize(2);
    EXPECT_TRUE(ran);
}

TEST(Stream, SynchronizingFromItsOwnWorkIsRefused) {
    Stream stream(0);
    // The lambda holds its own copy of the handle, which refers to the same queue. Waiting there
    // could never end, so the inner call throws; that exception becomes the task's failure, and
    // the outer synchronize rethrows it.
    stream.enqueue([stream]() mutable { stream.synchronize(); });
    EXPECT_THROW(stream.synchronize(), std::logic_error);
}

namespace {
// Counts its own destruction, which makes the moment of release visible to a test. The counter is
// not owned and must outlive the object.
struct Flagged : HostFunctionArgsBase {
    std::atomic<int> *destroyed;
    explicit Flagged(std::atomic<int> *d) : destroyed(d) {}
    ~Flagged() override { destroyed->fetch_add(1); }
};
// Global because countCall is a plain function and can capture nothing. The test resets it so that
// repeated runs start from zero.
std::atomic<int> hostCalls{0};
void countCall(void *) { hostCalls++; }
}  // namespace

TEST(Stream, HostFunctionArgumentsAreReleasedAfterTheCallEvenAfterAFailure) {
    Stream stream(0);
    std::atomic<int> destroyed{0};
    hostCalls = 0;
    stream.enqueueHostFunction(countCall, std::make_unique<Flagged>(&destroyed));
    stream.synchronize();
    EXPECT_EQ(hostCalls.load(), 1);
    EXPECT_EQ(destroyed.load(), 1);

    // The failure makes the stream skip the host function, so hostCalls stays at 1, yet its
    // arguments are still freed and destroyed reaches 2.
    stream.enqueue([] { throw std::runtime_error("x"); });
    stream.enqueueHostFunction(countCall, std::make_unique<Flagged>(&destroyed));
    EXPECT_THROW(stream.synchronize(), std::runtime_error);
    EXPECT_EQ(hostCalls.load(), 1);
    EXPECT_EQ(destroyed.load(), 2);
}

// State handed to enqueue for work that reads it through a plain pointer lives until that work
// has run (also when it is skipped after a failure), and not past the synchronize that ends it.
TEST(Stream, KeptStateLivesUntilItsWorkHasRun) {
    Stream stream(0);
    for (const bool failFirst : {false, true}) {
        std::atomic<int> destroyed{0};
        std::weak_ptr<const void> watch;
        std::atomic<int> read{-1};
        // Keeps the earlier task running while the test checks that the state is still alive;
        // without it the work might already have run and released it.
        std::atomic<bool> release{false};
        stream.enqueue([&] {
            while (!release)
                std::this_thread::yield();
            if (failFirst)
                throw std::runtime_error("earlier work failed");
        });
        {
            auto state = std::make_shared<Flagged>(&destroyed);
            const Flagged *raw = state.get();
            // Neither this weak pointer nor raw owns the state, so after the move below the stream
            // holds the only reference.
            watch = state;
            // Stores the destruction count seen by the work: 0 means the state was alive, 1 that
            // it was already gone, and an untouched -1 that the work was skipped.
            stream.enqueue([&read, &destroyed, raw] { read = raw != nullptr ? destroyed.load() : -2; }, std::move(state));
        }
        EXPECT_FALSE(watch.expired()) << "released before its work ran";
        release = true;
        if (failFirst)
            EXPECT_THROW(stream.synchronize(), std::runtime_error);
        else
            stream.synchronize();
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(destroyed.load(), 1);
        EXPECT_EQ(read.load(), failFirst ? -1 : 0);  // run while alive, or skipped
    }
}

TEST(Event, WaitEventOrdersTwoStreams) {
    Stream first(0), second(1);
    std::atomic<bool> firstDone{false};
    std::atomic<bool> sawFirstDone{false};
    first.enqueue([&] {
        std::this_thread::sleep_for(30ms);
        firstDone = true;
    });
    // Holds back the second stream and not the host. The test then synchronizes only that stream,
    // so the flag can be true only if the wait carried over the 30 ms of work on the first.
    second.waitEvent(first.putEvent());
    second.enqueue([&] { sawFirstDone = firstDone.load(); });
    second.synchronize();
    EXPECT_TRUE(sawFirstDone);
}

// An event that was never put on a stream has nothing to wait for, so both kinds of wait return at
// once. It has no recorded time either, so asking for elapsed time throws even though timing was
// requested.
TEST(Event, NeverRecordedEventIsComplete) {
    Event event(0, true);
    EXPECT_TRUE(event.isComplete());
    event.synchronize();
    Stream stream(0);
    stream.waitEvent(event);
    stream.synchronize();
    EXPECT_THROW(event.synchronizeAndReportElapsedTimeInMilliseconds(event), std::runtime_error);
}

TEST(Event, ElapsedTimeNeedsTimingOnBothEvents) {
    Stream stream(0);
    Event start = stream.putEvent(true);
    stream.enqueue([] { std::this_thread::sleep_for(20ms); });
    Event end = stream.putEvent(true);
    // Called on the later event with the earlier one as argument. The bound of 15 ms leaves slack
    // below the 20 ms sleep.
    float ms = end.synchronizeAndReportElapsedTimeInMilliseconds(start);
    EXPECT_GE(ms, 15.0f);
    Event untimed = stream.putEvent(false);
    EXPECT_THROW(untimed.synchronizeAndReportElapsedTimeInMilliseconds(start), std::runtime_error);
    EXPECT_THROW(end.synchronizeAndReportElapsedTimeInMilliseconds(untimed), std::runtime_error);
}

namespace {

// Work that runs until the interrupted wait cancels what its worker runs.
std::mutex cancelledMutex;
// Guarded by cancelledMutex, as the cancelling thread writes it while spinning workers read it.
std::set<std::thread::id> cancelledWorkers;

// Only records the id; the work stops by itself when spinUntilCancelled next looks for its thread
// here.
bool cancelSpinning(std::thread::id worker) {
    std::lock_guard<std::mutex> lock(cancelledMutex);
    cancelledWorkers.insert(worker);
    return true;
}

// The lock is released before each sleep so that cancelSpinning can get in. It returns normally
// instead of throwing, so work queued behind it is not skipped as after a failure.
void spinUntilCancelled() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(cancelledMutex);
            if (cancelledWorkers.count(std::this_thread::get_id()))
                return;
        }
        std::this_thread::sleep_for(1ms);
    }
}

}  // namespace

TEST(HostWait, AnInterruptedWaitCancelsTheWorkItWaitsForThroughEventWaits) {
    KavoImplementation::addRunningWorkCanceller(&cancelSpinning);
    {
        // A repeated run's workers may reuse the ids of an earlier run's cancelled ones.
        std::lock_guard<std::mutex> lock(cancelledMutex);
        cancelledWorkers.clear();
    }
    // spinning <- waiting (waits for an event of spinning) <- the host waits for an event of waiting.
    Stream spinning(0), waiting(0);
    spinning.enqueue(&spinUntilCancelled);
    waiting.waitEvent(spinning.putEvent());
    std::atomic<bool> ranAfter{false};
    waiting.enqueue([&] { ranAfter = true; });
    Event last = waiting.putEvent();
    int checks = 0;
    // A null result lets the wait go on, and an exception interrupts it. Here the first two checks
    // return null and the third interrupts.
    KavoImplementation::HostWaitInterruption scope([&checks]() -> std::exception_ptr {
        ++checks;
        return checks == 3 ? std::make_exception_ptr(std::runtime_error("interrupted")) : nullptr;
    });
    // The interruption is not thrown from here: the wait ends normally, and the exception is
    // fetched from the scope afterwards.
    last.synchronize();  // returns once the cancelled work has drained
    EXPECT_TRUE(ranAfter);
    ASSERT_NE(scope.interrupt(), nullptr);
    EXPECT_EQ(checks, 3);  // no check after the interrupt
    spinning.synchronize();
}

TEST(HostWait, AWaitWithoutAnInterruptRunsTheCheckAndEndsWithTheWork) {
    // The work ends only once the check has run, so the wait must have polled.
    Stream stream(0);
    std::atomic<bool> released{false};
    // On the worker: run by the waiting thread itself, the work would never see the check.
    stream.enqueueOnWorker([&] {
        while (!released)
            std::this_thread::sleep_for(1ms);
    });
    // May be called repeatedly, which does no harm because it just sets the flag again. It returns
    // null each time, so interrupt() has nothing to report.
    KavoImplementation::HostWaitInterruption scope([&released]() -> std::exception_ptr {
        released = true;
        return nullptr;
    });
    stream.synchronize();
    EXPECT_EQ(scope.interrupt(), nullptr);
}

TEST(ScopedGpu, CurrentDeviceIsPerThreadAndRestored) {
    EXPECT_EQ(ScopedGpu::getActiveDevice(), 0);
    {
        ScopedGpu outer(1);
        EXPECT_EQ(ScopedGpu::getActiveDevice(), 1);
        // A new thread starts on device 0 and does not inherit the 1 set by its creator.
        std::thread([] { EXPECT_EQ(ScopedGpu::getActiveDevice(), 0); }).join();
        {
            ScopedGpu inner(2);
            EXPECT_EQ(ScopedGpu::getActiveDevice(), 2);
        }
        // The inner scope restores the value it found, 1, and not the default of 0.
        EXPECT_EQ(ScopedGpu::getActiveDevice(), 1);
    }
    EXPECT_EQ(ScopedGpu::getActiveDevice(), 0);
    // A constructor that throws gets no destructor call, so it must refuse the number before
    // changing the current device.
    EXPECT_THROW(ScopedGpu(9), std::invalid_argument);
    EXPECT_EQ(ScopedGpu::getActiveDevice(), 0);
}
