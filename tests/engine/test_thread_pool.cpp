/*
 * Tests parallelFor through its visible effects: the indices it visits, the threads it runs on and
 * the exceptions it passes on. Chunk bodies add to atomic counters, and the totals are read after
 * the call returns, so the tests also rely on the call not returning before its chunks are done.
 * Later tests add several calling threads, loops that fail now and then, and pauses between loops.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>
#include <set>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Common/ThreadPool.h"

TEST(ThreadPool, EveryIndexRunsExactlyOnce) {
    // The counts include an empty range, ranges shorter than the grain of 16, and 100003, which
    // leaves a remainder of 3 after 6250 full grains.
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
    // Each of the 64 outer indices starts a loop over 100 elements, giving 6400 in total. If inner
    // loops waited for workers that are busy in the outer one, this would hang instead of failing.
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
                                       // Counted before the throw, so the failing chunk is
                                       // included and the total reaches 1000 only if the other
                                       // chunks still run after the failure.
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
                // Sizes run from 64 to 363 and differ between callers in the same round: for
                // repeat 0 they are 64, 65, 66 and 67. Chunk counts left over from a loop of
                // another size would thus show as missed or repeated indices.
                const uint64_t count = 64 + static_cast<uint64_t>((repeat * 7 + c) % 300);
                // Lives for one iteration only, so no chunk may still be running once parallelFor
                // has returned or thrown.
                std::vector<std::atomic<int>> hits(count);
                const bool fails = repeat % 3 == 0;
                try {
                    KavoImplementation::parallelFor(0, count, 4, [&](uint64_t begin, uint64_t end) {
                        for (uint64_t i = begin; i < end; ++i)
                            hits[i].fetch_add(1);
                        // Thrown after the chunk has counted its indices, so the check for exactly
                        // one hit holds for failing loops as well.
                        if (fails && begin == 0)
                            throw std::runtime_error("loop " + std::to_string(repeat));
                    });
                    wrong += fails;  // a failing loop returned
                } catch (const std::runtime_error &error) {
                    // Counts an exception from a loop that should not fail, and also one whose
                    // text names another round, as a leftover failure would.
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

// Every worker must join a loop that has a chunk for each thread, whether it was looking for the
// next loop (back to back), about to sleep (pauses near the look's end) or asleep (long pauses):
// each chunk waits until all threads hold one, so a lost wake-up fails within seconds rather than
// going unseen. The loops run on the same threads throughout (thread numbers stay fixed), nested
// calls inside a chunk run on its thread, and a failing chunk's error reaches its own loop's caller.
TEST(ThreadPool, EveryWorkerJoinsLoopsBackToBackAndAfterPauses) {
    const uint32_t threads = KavoImplementation::getComputeThreadCount();
    if (threads < 2)
        GTEST_SKIP() << "a pool of one thread has no workers to hand loops to";
    std::mutex seenMutex;
    std::set<std::thread::id> seen;
    int pauseIndex = 0;
    // Fifteen pauses over 1500 loops make 100 full rounds.
    const int pausesMicroseconds[] = {0, 0, 0, 3, 0, 45, 50, 55, 0, 120, 0, 0, 250, 40, 60};
    for (int loop = 0; loop < 1500; ++loop) {
        const int pause = pausesMicroseconds[pauseIndex++ % std::size(pausesMicroseconds)];
        if (pause > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(pause));
        std::atomic<uint32_t> arrived{0};
        // Stays zero unless a chunk gives up. A chunk adds itself to arrived before waiting, so a
        // recorded timeout is at least 1 and cannot be mistaken for success.
        std::atomic<uint32_t> arrivedAtTimeout{0};
        std::atomic<uint64_t> nested{0};
        // Loops 3, 10, 17 and so on fail. As 7 and 15 have no common factor, failures fall on
        // every entry of the pause list in turn.
        const bool fails = loop % 7 == 3;
        try {
            KavoImplementation::parallelFor(0, threads, 1, [&](uint64_t begin, uint64_t end) {
                {
                    std::lock_guard<std::mutex> lock(seenMutex);
                    seen.insert(std::this_thread::get_id());
                }
                arrived.fetch_add(1);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                // A thread held here cannot take a second chunk, so the count reaches the number
                // of threads only when each of them has joined.
                while (arrived.load() < threads) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        arrivedAtTimeout = arrived.load();
                        // Leaving the wait lets the loop finish and the test report the shortfall;
                        // otherwise it would hang.
                        break;
                    }
                    std::this_thread::yield();
                }
                const std::thread::id self = std::this_thread::get_id();
                KavoImplementation::parallelFor(0, 100, 1, [&](uint64_t b, uint64_t e) {
                    // An element run on another thread adds a million, which pushes the sum past
                    // the expected 100 per chunk.
                    nested.fetch_add(std::this_thread::get_id() == self ? e - b : 1000000);
                });
                if (fails && begin + 1 == end && begin == threads - 1)
                    throw std::runtime_error("loop " + std::to_string(loop));
            });
            ASSERT_FALSE(fails) << "loop " << loop << " failed but returned";
        } catch (const std::runtime_error &error) {
            ASSERT_TRUE(fails) << error.what();
            ASSERT_EQ(std::string(error.what()), "loop " + std::to_string(loop));
        }
        ASSERT_EQ(arrivedAtTimeout.load(), 0u) << "loop " << loop << " after a pause of " << pause << " us: only " << arrivedAtTimeout.load()
                                               << " of " << threads << " threads joined within 5 s";
        ASSERT_EQ(nested.load(), 100u * threads) << "loop " << loop;
    }
    // The set gathers thread ids over all the loops, so a thread replaced along the way would make
    // it larger than the pool.
    EXPECT_EQ(seen.size(), threads) << "loops ran on threads other than the pool's";
}
