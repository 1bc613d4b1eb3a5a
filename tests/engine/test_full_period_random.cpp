#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Random/FullPeriodRandom.h"

using KavoImplementation::FullPeriodRandom;

namespace {

// The next `period` draws, with a failure when they are not a permutation of [0, period).
void expectPermutation(FullPeriodRandom &random, uint64_t period, const std::string &where) {
    std::vector<char> seen(period, 0);
    for (uint64_t i = 0; i < period; ++i) {
        uint64_t value = random.getRandomNumber();
        ASSERT_LT(value, period) << where;
        ASSERT_FALSE(seen[value]) << where << ": " << value << " repeated at draw " << i;
        seen[value] = 1;
    }
}

std::vector<uint64_t> draw(FullPeriodRandom &random, uint64_t count) {
    std::vector<uint64_t> values(count);
    for (uint64_t &value : values)
        value = random.getRandomNumber();
    return values;
}

}  // namespace

TEST(FullPeriodRandom, EveryCycleIsAPermutation) {
    // Small periods take the modulus-doubling path, larger ones the skip ranges of 10, N/10 and
    // N/1000 + 1000; 65536 has only the prime factor 2, 30030 is square-free.
    for (uint64_t period : {2ull, 3ull, 7ull, 10ull, 100ull, 101ull, 1024ull, 10007ull, 30030ull, 65536ull, 100003ull}) {
        FullPeriodRandom random(period);
        for (int cycle = 0; cycle < 3; ++cycle)
            expectPermutation(random, period, "period " + std::to_string(period) + " cycle " + std::to_string(cycle));
    }
}

TEST(FullPeriodRandom, SeededCyclesAreAPermutationForExtremeSeeds) {
    // The first step of a cycle starts from the seed itself, which may be far above the modulus.
    for (uint64_t seed : {0ull, 1ull, 0xFFFFFFFFull, 0x8000000000000000ull, ~0ull}) {
        FullPeriodRandom random(977);
        random.reseed(seed);
        for (int cycle = 0; cycle < 3; ++cycle)
            expectPermutation(random, 977, "seed " + std::to_string(seed));
    }
}

TEST(FullPeriodRandom, PeriodOneAlwaysGivesZero) {
    FullPeriodRandom random(1);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(random.getRandomNumber(), 0u);
    random.reseed(42);
    EXPECT_EQ(random.getRandomNumber(), 0u);
    random.reseed();
    EXPECT_EQ(random.getRandomNumber(), 0u);
    EXPECT_EQ(random.getSeed(), 0u);
}

TEST(FullPeriodRandom, SameSeedGivesTheSameSequenceOverSeveralCycles) {
    FullPeriodRandom first(50), second(50);
    first.reseed(12345);
    second.reseed(12345);
    EXPECT_EQ(first.getSeed(), 12345u);
    std::vector<uint64_t> firstCycle = draw(first, 50);
    EXPECT_EQ(first.getSeed(), 12345u);
    EXPECT_EQ(firstCycle, draw(second, 50));
    EXPECT_EQ(draw(first, 200), draw(second, 200));
    // After the first cycle the seed comes from the chain, not from the caller.
    EXPECT_NE(first.getSeed(), 12345u);
    EXPECT_EQ(first.getSeed(), second.getSeed());

    FullPeriodRandom other(50);
    other.reseed(12346);
    EXPECT_NE(draw(other, 50), firstCycle);
}

TEST(FullPeriodRandom, UnseededGeneratorsDiffer) {
    FullPeriodRandom first(1000), second(1000);
    EXPECT_NE(draw(first, 1000), draw(second, 1000));

    // A reseed without a seed leaves the reproducible chain.
    FullPeriodRandom seeded(1000), reference(1000);
    seeded.reseed(7);
    reference.reseed(7);
    seeded.reseed();
    EXPECT_NE(draw(seeded, 1000), draw(reference, 1000));
}

TEST(FullPeriodRandom, ReseedInTheMiddleOfACycleStartsAFreshPermutation) {
    FullPeriodRandom random(31);
    random.reseed(3);
    draw(random, 10);
    random.reseed(4);
    expectPermutation(random, 31, "after reseed");
    expectPermutation(random, 31, "the cycle after");
}

TEST(FullPeriodRandom, RefusesPeriodsItCannotServe) {
    try {
        FullPeriodRandom random(0);
        FAIL() << "period 0 was accepted";
    } catch (const std::logic_error &error) {
        EXPECT_EQ(std::string(error.what()).rfind("Kavo check failed: period != 0 at ", 0), 0u) << error.what();
        EXPECT_NE(std::string(error.what()).find("FullPeriodRandom.h:30 in FullPeriodRandom()"), std::string::npos)
            << error.what();
    }
    try {
        FullPeriodRandom random(FullPeriodRandom::MAX_PERIOD + 1);
        FAIL() << "an oversized period was accepted";
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(),
                     "FullPeriodRandom period 4294967297 is larger than the largest supported period 4294967296");
    }
}

TEST(FullPeriodRandom, SynchronizedGeneratorServesSeveralThreads) {
    // Draws from many threads across several end-of-cycle reseeds: every value still comes out
    // exactly once per cycle, so each is seen exactly `cycles` times in total.
    const uint64_t period = 1009;
    const uint64_t cycles = 40;
    const unsigned threadCount = 8;
    FullPeriodRandom random(period, true);
    random.reseed(99);
    std::vector<std::atomic<uint32_t>> counts(period);
    std::atomic<uint64_t> remaining{period * cycles};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < threadCount; ++t)
        threads.emplace_back([&] {
            while (true) {
                uint64_t before = remaining.load();
                if (before == 0)
                    return;
                if (!remaining.compare_exchange_weak(before, before - 1))
                    continue;
                uint64_t value = random.getRandomNumber();
                if (value < period)
                    counts[value].fetch_add(1);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    for (uint64_t value = 0; value < period; ++value)
        ASSERT_EQ(counts[value].load(), cycles) << "value " << value;
}
