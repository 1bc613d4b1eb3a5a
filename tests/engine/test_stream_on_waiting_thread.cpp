// Work a synchronizing thread runs itself (the stream's worker idle) keeps the stream's promises:
// order, kept failures, the engine's floating-point mode, refusal to wait for itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "DeepLearning/Implementation/Device/Event.h"
#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Device/StreamQueue.h"
#include "Utilities/Common/ThreadPool.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define KAVO_TEST_HAS_MXCSR 1
#else
#define KAVO_TEST_HAS_MXCSR 0
#endif

using KavoImplementation::Event;
using KavoImplementation::Stream;

namespace {

// Rounds of push-then-synchronize, as a loop of small passes does: the worker sleeps between
// them, so the synchronizing thread finds the work queued and runs it.
constexpr int ROUNDS = 400;

bool onWorker(const Stream &stream) { return std::this_thread::get_id() == stream.queue().workerThreadId(); }

}  // namespace

TEST(StreamOnWaitingThread, OrderIsKeptWhoeverRunsTheWork) {
    Stream stream(0);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int> order;
    int onCaller = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        for (int i = 0; i < 4; ++i)
            stream.enqueue([&, value = round * 4 + i] {
                order.push_back(value);
                onCaller += std::this_thread::get_id() == caller;
            });
        // An event marker and a wait for an event of this stream sit among the work.
        Event marker = stream.putEvent();
        stream.waitEvent(marker);
        stream.enqueue([&, value = round * 4 + 3] { order.push_back(-value); });
        stream.synchronize();
        EXPECT_TRUE(marker.isComplete());
    }
    ASSERT_EQ(order.size(), static_cast<size_t>(ROUNDS * 5));
    for (int round = 0; round < ROUNDS; ++round) {
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(order[round * 5 + i], round * 4 + i);
        ASSERT_EQ(order[round * 5 + 4], -(round * 4 + 3));
    }
    EXPECT_GT(onCaller, 0) << "no work ran on the synchronizing thread";
}

TEST(StreamOnWaitingThread, FailuresAreKeptForSynchronizeAndLaterWorkIsSkipped) {
    Stream stream(0);
    int failedOnCaller = 0;
    std::atomic<int> ranAfterFailure{0};
    for (int round = 0; round < ROUNDS; ++round) {
        std::atomic<bool> failedOnWorker{true};
        stream.enqueue([] {});
        stream.enqueue([&] {
            failedOnWorker = onWorker(stream);
            throw std::runtime_error("round " + std::to_string(round));
        });
        stream.enqueue([&] { ranAfterFailure++; });
        Event marker = stream.putEvent();
        try {
            stream.synchronize();
            FAIL() << "the failure of round " << round << " was dropped";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(std::string(error.what()), "round " + std::to_string(round));
        }
        EXPECT_TRUE(marker.isComplete());  // bookkeeping still ran
        failedOnCaller += !failedOnWorker;
        // Reported once: the stream works again.
        std::atomic<bool> ran{false};
        stream.enqueue([&] { ran = true; });
        stream.synchronize();
        EXPECT_TRUE(ran);
    }
    EXPECT_EQ(ranAfterFailure.load(), 0);
    EXPECT_GT(failedOnCaller, 0) << "no failing work ran on the synchronizing thread";
}

TEST(StreamOnWaitingThread, SynchronizingFromWorkRunOnTheCallerIsRefused) {
    Stream stream(0);
    int refusedOnCaller = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        std::atomic<bool> onCaller{false};
        stream.enqueue([&] {
            onCaller = !onWorker(stream);
            EXPECT_TRUE(stream.queue().isWorkerThread());
            stream.synchronize();
        });
        EXPECT_THROW(stream.synchronize(), std::logic_error);
        EXPECT_FALSE(stream.queue().isWorkerThread());
        refusedOnCaller += onCaller;
    }
    EXPECT_GT(refusedOnCaller, 0);
}

#if KAVO_TEST_HAS_MXCSR
TEST(StreamOnWaitingThread, WorkRunsFlushingSubnormalsAndTheCallersModeIsRestored) {
    constexpr unsigned FLUSH_BITS = 0x8040;  // flush-to-zero, denormals-are-zero
    constexpr unsigned ROUND_TOWARD_ZERO = 0x6000;
    const unsigned saved = _mm_getcsr();
    // The caller keeps subnormals and rounds toward zero: both must come back as they were.
    const unsigned callerMode = (saved & ~FLUSH_BITS & ~0x6000u & ~0x3Fu) | ROUND_TOWARD_ZERO;
    Stream stream(0);
    int onCaller = 0;
    std::atomic<int> withoutFlushing{0};
    volatile float subnormal = 1e-40f;
    volatile float one = 1.0f;
    std::vector<float> products(ROUNDS, -1.0f);
    _mm_setcsr(callerMode);
    for (int round = 0; round < ROUNDS; ++round) {
        stream.enqueue([&, round] {
            onCaller += !onWorker(stream);
            if ((_mm_getcsr() & FLUSH_BITS) != FLUSH_BITS)
                withoutFlushing++;
            products[round] = subnormal * one;  // 0 when subnormals are flushed
            // Chunks of a loop inside the work run with the same mode.
            KavoImplementation::parallelFor(0, 64, 1, [&](uint64_t, uint64_t) {
                if ((_mm_getcsr() & FLUSH_BITS) != FLUSH_BITS)
                    withoutFlushing++;
            });
        });
        stream.synchronize();
        const unsigned after = _mm_getcsr() & ~0x3Fu;  // exception flags aside
        if (after != (callerMode & ~0x3Fu)) {
            _mm_setcsr(saved);
            FAIL() << "round " << round << ": the caller's mode came back as " << std::hex << after;
        }
    }
    volatile float callerProduct = subnormal * one;
    const bool callerKeepsSubnormals = callerProduct != 0.0f;
    _mm_setcsr(saved);
    EXPECT_TRUE(callerKeepsSubnormals);
    EXPECT_EQ(withoutFlushing.load(), 0);
    for (int round = 0; round < ROUNDS; ++round)
        ASSERT_EQ(products[round], 0.0f) << "round " << round;
    EXPECT_GT(onCaller, 0);
}
#endif

// A pass queues its work without waking the worker and synchronizes right after. Waits started
// in between, and a scope left by an exception, must still see the work run.
TEST(StreamOnWaitingThread, DeferredWorkStillRunsForOtherWaitsAndAfterAnException) {
    using KavoImplementation::StreamQueue;
    Stream pass(0), other(0);
    for (int round = 0; round < 50; ++round) {
        std::atomic<bool> ran{false};
        {
            StreamQueue::DeferredWake deferred(pass.queue());
            pass.enqueue([&] { ran = true; });
            // Another stream waits for the deferred work; this thread waits for that stream.
            other.waitEvent(pass.putEvent());
            other.synchronize();
            EXPECT_TRUE(ran);
        }
        ran = false;
        {
            StreamQueue::DeferredWake deferred(pass.queue());
            pass.enqueue([&] { ran = true; });
            Event marker = pass.putEvent();
            marker.synchronize();  // an event of the deferred stream itself
            EXPECT_TRUE(ran);
        }
        ran = false;
        try {
            StreamQueue::DeferredWake deferred(pass.queue());
            pass.enqueue([&] { ran = true; });
            throw std::runtime_error("the pass failed before its synchronize");
        } catch (const std::runtime_error &) {
        }
        // Nothing else is pushed or waited for: only the scope's end can have woken the worker.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!ran && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_TRUE(ran) << "work queued by a scope left by an exception never ran";
        pass.synchronize();
    }
}

// A loop of small passes run by the thread that synchronizes them: the worker must neither be
// woken for each push nor race that thread for the work (a hand-over to another CPU and back
// cost a small softmax pass more than the pass). A thread preempted for long between its push
// and its synchronize may see the worker take its pass, hence the small allowance.
TEST(StreamOnWaitingThread, ALoopOfSynchronizedPassesStaysOnTheCallingThread) {
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "the worker can only race the caller on a second CPU";
    constexpr int PASSES = 3000;
    Stream stream(0);
    int onWorkerCount = 0;
    for (int pass = 0; pass < PASSES; ++pass) {
        bool ranOnWorker = false;
        stream.enqueue([&] {
            ranOnWorker = onWorker(stream);
            // A few microseconds of work, as a small stage takes.
            const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
            while (std::chrono::steady_clock::now() < end) {
            }
        });
        stream.enqueue([] {});
        stream.synchronize();
        onWorkerCount += ranOnWorker;
    }
    EXPECT_LE(onWorkerCount, PASSES / 100) << "the worker took " << onWorkerCount << " of " << PASSES << " passes";
}

// Once host threads run the stream's work, work that nobody synchronizes must still run on the
// worker by itself, and an event polled or awaited must still complete, in order.
TEST(StreamOnWaitingThread, WorkNobodySynchronizesStillRunsAfterPassesRanOnTheCaller) {
    Stream stream(0), other(0);
    const auto warmUp = [&] {
        for (int pass = 0; pass < 50; ++pass) {
            stream.enqueue([] {});
            stream.synchronize();
        }
    };
    const auto waitUntil = [](const std::function<bool()> &done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        return done();
    };
    for (int round = 0; round < 20; ++round) {
        // Left alone: only the worker can run it.
        warmUp();
        std::atomic<int> step{0};
        stream.enqueue([&] { step = 1; });
        ASSERT_TRUE(waitUntil([&] { return step.load() == 1; })) << "round " << round << ": unsynchronized work never ran";

        // Polled through an event recorded after it: the work runs before the event completes.
        warmUp();
        stream.enqueue([&] { step = 2; });
        Event polled = stream.putEvent();
        ASSERT_TRUE(waitUntil([&] { return polled.isComplete(); })) << "round " << round;
        EXPECT_EQ(step.load(), 2);

        // Awaited by another stream, then by this thread through that stream.
        warmUp();
        stream.enqueue([&] { step = 3; });
        other.waitEvent(stream.putEvent());
        other.enqueue([&] { EXPECT_EQ(step.load(), 3); step = 4; });
        other.synchronize();
        EXPECT_EQ(step.load(), 4);
    }
}
