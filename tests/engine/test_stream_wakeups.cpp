#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "DeepLearning/Implementation/Device/Event.h"
#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Device/StreamQueue.h"

using namespace std::chrono_literals;
using KavoImplementation::DeferredStreamWakeups;

// Work pushed while wake-ups are deferred runs in order once the scope ends, on every stream it
// went to; and whatever the thread waits for inside the scope (a stream, an event recorded on
// another stream, an event it polls) is woken first instead of waiting for ever.
TEST(DeferredStreamWakeups, DeferredWorkRunsAndWaitsInsideTheScopeEnd) {
    enum class Wait { None, Synchronize, EventOfOtherStream, PollEvent, NestedScope };
    for (Wait wait : {Wait::None, Wait::Synchronize, Wait::EventOfOtherStream, Wait::PollEvent, Wait::NestedScope}) {
        Stream first(0), second(1);
        std::vector<int> order;
        std::atomic<int> secondRan{0};
        {
            DeferredStreamWakeups deferred;
            for (int i = 0; i < 50; ++i)
                first.enqueue([&order, i] { order.push_back(i); });
            second.enqueue([&] { secondRan++; });
            if (wait == Wait::Synchronize) {
                first.synchronize();
                EXPECT_EQ(order.size(), 50u);
            } else if (wait == Wait::EventOfOtherStream) {
                Event done = first.putEvent();
                second.waitEvent(done);
                Event after = second.putEvent();
                after.synchronize();
                EXPECT_EQ(order.size(), 50u);
                EXPECT_EQ(secondRan.load(), 1);
            } else if (wait == Wait::PollEvent) {
                Event done = first.putEvent();
                const auto start = std::chrono::steady_clock::now();
                while (!done.isComplete())
                    ASSERT_LT(std::chrono::steady_clock::now() - start, 10s) << "polling never saw the work run";
                EXPECT_EQ(order.size(), 50u);
            } else if (wait == Wait::NestedScope) {
                { DeferredStreamWakeups inner; }
                first.enqueue([&order] { order.push_back(50); });
            }
        }
        first.synchronize();
        second.synchronize();
        const size_t expected = wait == Wait::NestedScope ? 51u : 50u;
        ASSERT_EQ(order.size(), expected);
        for (size_t i = 0; i < expected; ++i)
            EXPECT_EQ(order[i], static_cast<int>(i));
        EXPECT_EQ(secondRan.load(), 1);
    }
}

// A synchronize waits for the work pushed before it, not for the queue to run dry: with other
// threads pushing without pause, each of several waiters still returns.
TEST(DeferredStreamWakeups, SynchronizeEndsWhileOthersKeepPushing) {
    Stream stream(0);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> ran{0};
    std::vector<std::thread> pushers;
    for (int p = 0; p < 2; ++p)
        pushers.emplace_back([&] {
            while (!stop.load())
                stream.enqueue([&] { ran++; });
        });
    std::atomic<int> finished{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < 3; ++w)
        waiters.emplace_back([&] {
            for (int repeat = 0; repeat < 5; ++repeat) {
                std::atomic<bool> mine{false};
                stream.enqueue([&] { mine = true; });
                stream.synchronize();
                EXPECT_TRUE(mine.load());
            }
            finished++;
        });
    const auto start = std::chrono::steady_clock::now();
    while (finished.load() < 3 && std::chrono::steady_clock::now() - start < 20s)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(finished.load(), 3) << "a synchronize waited for the queue to drain";
    stop = true;
    for (std::thread &pusher : pushers)
        pusher.join();
    for (std::thread &waiter : waiters)
        waiter.join();
    stream.synchronize();
    EXPECT_GT(ran.load(), 0u);
}
