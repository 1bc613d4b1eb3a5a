/*
 * Keeps one stream busy from two pushing threads while three waiters each push a flag-setting task
 * and synchronize, five times over, and gives them 20 seconds to finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "DeepLearning/Implementation/Device/Stream.h"

using namespace std::chrono_literals;
using KavoImplementation::Stream;

// A synchronize waits for the work pushed before it, not for the queue to run dry: with other
// threads pushing without pause, each of several waiters still returns.
TEST(StreamWaits, SynchronizeEndsWhileOthersKeepPushing) {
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
                // The task writes to a flag on this thread's stack, so it must have run before the
                // iteration ends.
                stream.synchronize();
                EXPECT_TRUE(mine.load());
            }
            finished++;
        });
    const auto start = std::chrono::steady_clock::now();
    while (finished.load() < 3 && std::chrono::steady_clock::now() - start < 20s)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(finished.load(), 3) << "a synchronize waited for the queue to drain";
    // Must come before the joins: pushers loop until they see it. The check above is non-fatal so
    // that the joins still run, as destroying a joinable std::thread terminates the program.
    stop = true;
    for (std::thread &pusher : pushers)
        pusher.join();
    for (std::thread &waiter : waiters)
        waiter.join();
    stream.synchronize();
    EXPECT_GT(ran.load(), 0u);
}
