#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "DeepLearning/Implementation/Kernels/WorkSplit.h"
#include "Utilities/Common/ThreadPool.h"

using namespace KavoImplementation;

// The split follows the work, not the count: less than six minimum chunks of work runs as one
// chunk, then one chunk per minimum of work, up to four per pool thread and never more than the
// indices; fewer than six indices split only into pieces that each hold six minimum chunks (a
// 128 x 512 LayerNorm gradient's two 64-row blocks of ~40 us stay on the caller).
TEST(WorkSplit, ChunksFollowTheWork) {
    const double minimum = minimumChunkNanoseconds();
    ASSERT_EQ(minimumSplitNanoseconds(), 6.0 * minimum);
    const uint64_t most = 4 * static_cast<uint64_t>(KavoImplementation::getComputeThreadCount());
    struct Case {
        uint64_t count;
        double perIndex;
        uint64_t chunks;
    };
    const std::vector<Case> cases = {
        {0, minimum, 1},
        {1, 1000.0 * minimum, 1},
        {1000, 0.0, 1},
        {1000, 5.999 * minimum / 1000.0, 1},
        {1000, 6.0 * minimum / 1000.0, 6},
        {1000, 7.5 * minimum / 1000.0, 7},
        {1000, 1000.0 * minimum, std::min<uint64_t>(most, 1000)},
        {3, 1000.0 * minimum, std::min<uint64_t>(most, 3)},
        {2, 4.9 * minimum, 1},
        {2, 6.0 * minimum, std::min<uint64_t>(most, 2)},
        {3, 4.0 * minimum, std::min<uint64_t>(most, 2)},
        {4, 1.6 * minimum, 1},
        {5, 10.0 * minimum, std::min<uint64_t>(most, 5)},
        {6, 1.0 * minimum, 6},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(chunksForWork(c.count, c.perIndex), c.chunks) << c.count << " indices of " << c.perIndex << " ns";
        const uint64_t grain = grainForWork(c.count, c.perIndex);
        EXPECT_GE(grain * c.chunks, c.count);
        EXPECT_LT(c.count == 0 ? 0 : (grain - 1) * c.chunks, std::max<uint64_t>(c.count, 1));
    }
}

// Every index runs once, in the chunks the rule chose; small work runs as one call on this thread.
TEST(WorkSplit, EveryIndexRunsOnceAndSmallWorkStaysOnTheCaller) {
    const double minimum = minimumChunkNanoseconds();
    for (const double perIndex : {0.0, minimum / 4096.0, 5.0 * minimum / 1000.0, 7.0 * minimum / 1000.0, minimum}) {
        const uint64_t count = 1000;
        std::vector<std::atomic<int>> hits(count);
        std::atomic<uint64_t> calls{0};
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> elsewhere{false};
        parallelForWork(count, perIndex, [&](uint64_t begin, uint64_t end) {
            calls.fetch_add(1);
            if (std::this_thread::get_id() != caller)
                elsewhere = true;
            for (uint64_t i = begin; i < end; ++i)
                hits[i].fetch_add(1);
        });
        for (uint64_t i = 0; i < count; ++i)
            ASSERT_EQ(hits[i].load(), 1) << "index " << i;
        const uint64_t chunks = chunksForWork(count, perIndex);
        EXPECT_LE(calls.load(), chunks);
        if (chunks == 1) {
            EXPECT_EQ(calls.load(), 1u);
            EXPECT_FALSE(elsewhere.load());
        }
    }
}
