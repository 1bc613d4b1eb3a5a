#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Common/ThreadPool.h"

TEST(ThreadPool, EveryIndexRunsExactlyOnce) {
    for (uint64_t count : {0ull, 1ull, 7ull, 1000ull, 100003ull}) {
        std::vector<std::atomic<int>> hits(count);
        KavoImplementation::parallelFor(0, count, 16, [&](uint64_t begin, uint64_t end) {
            for (uint64_t i = begin; i < end; ++i)
                hits[i].fetch_add(1);
        });
        for (uint64_t i = 0; i < count; ++i)
            ASSERT_EQ(hits[i].load(), 1) << "index " << i << " of " << count;
    }
}

TEST(ThreadPool, NestedLoopsRunSeriallyWithoutDeadlock) {
    std::atomic<uint64_t> total{0};
    KavoImplementation::parallelFor(0, 64, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i)
            KavoImplementation::parallelFor(0, 100, 1, [&](uint64_t b, uint64_t e) { total.fetch_add(e - b); });
    });
    EXPECT_EQ(total.load(), 6400u);
}

TEST(ThreadPool, FirstExceptionIsRethrownAfterAllChunksFinish) {
    std::atomic<uint64_t> ran{0};
    EXPECT_THROW(KavoImplementation::parallelFor(0, 1000, 1,
                                   [&](uint64_t begin, uint64_t end) {
                                       ran.fetch_add(end - begin);
                                       if (begin == 0)
                                           throw std::runtime_error("chunk failed");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 1000u);
}

TEST(ThreadPool, ConcurrentCallersShareThePool) {
    std::vector<std::thread> callers;
    std::atomic<uint64_t> total{0};
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&] {
            for (int repeat = 0; repeat < 50; ++repeat)
                KavoImplementation::parallelFor(0, 1000, 10, [&](uint64_t b, uint64_t e) { total.fetch_add(e - b); });
        });
    for (std::thread &caller : callers)
        caller.join();
    EXPECT_EQ(total.load(), 4u * 50u * 1000u);
}

// Loop records are kept and reused: a reused one must carry nothing over (claimed or finished
// chunks, the last loop's failure), also while other callers' loops and late workers overlap.
TEST(ThreadPool, ReusedLoopRecordsCarryNothingOverFromEarlierLoops) {
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&, c] {
            for (int repeat = 0; repeat < 200; ++repeat) {
                const uint64_t count = 64 + static_cast<uint64_t>((repeat * 7 + c) % 300);
                std::vector<std::atomic<int>> hits(count);
                const bool fails = repeat % 3 == 0;
                try {
                    KavoImplementation::parallelFor(0, count, 4, [&](uint64_t begin, uint64_t end) {
                        for (uint64_t i = begin; i < end; ++i)
                            hits[i].fetch_add(1);
                        if (fails && begin == 0)
                            throw std::runtime_error("loop " + std::to_string(repeat));
                    });
                    wrong += fails;  // a failing loop returned
                } catch (const std::runtime_error &error) {
                    wrong += !fails || std::string(error.what()) != "loop " + std::to_string(repeat);
                }
                for (uint64_t i = 0; i < count; ++i)
                    wrong += hits[i].load() != 1;
            }
        });
    for (std::thread &caller : callers)
        caller.join();
    EXPECT_EQ(wrong.load(), 0);
}
