#include "DeepLearning/Implementation/Kernels/WorkSplit.h"

#include <algorithm>
#include <cmath>

#include "Utilities/Common/ThreadPool.h"

namespace KavoImplementation {

namespace {

// Measured with bench/bench_small_stages.py on 2 and 8 threads of an AVX2 virtual machine: chunks of
// 2 us of work made 8 threads slower than 2 for stages of a few tens of microseconds, chunks of
// 8 us never did for a stage run alone; larger chunks only gave up the speed of medium stages
// (a 128 x 256 softmax: 26 us at 8 threads with 8 us chunks, 40 us with 20 us chunks, 55 us alone).
constexpr double kMinimumChunkNanoseconds = 8000.0;
// The least work a stage splits at all. Inside a pass a stage's helpers wake from sleep and read
// what the caller's previous stage just wrote into its own cache: a LayerNorm training step of
// 128 x 512 (stages of 30-40 us) split each stage into 2-4 chunks that took 50-100 us instead of
// 40, and ran in 190-230 us at 8 threads against 120 us on one; with six chunks at least it runs
// in 130-140 us, and stages of 50 us and more still gain.
constexpr double kMinimumSplitNanoseconds = 6 * kMinimumChunkNanoseconds;
// Pieces are claimed as threads come: a helper that wakes late (tens of microseconds on a virtual
// machine) claims a piece the caller would have started then, and that piece ends as much later.
// Many small chunks bound the loss to a chunk; a split into fewer pieces than this, each as large as
// the indices make it, repays a late helper only when every piece holds a whole split's work. A
// LayerNorm backward of 128 x 512 (two 64-row pieces of ~40 us) in a training step ran 167 us at 8
// threads split in two, 147 us on the calling thread.
constexpr uint64_t kFewPieces = 6;

}  // namespace

double minimumChunkNanoseconds() { return kMinimumChunkNanoseconds; }

double minimumSplitNanoseconds() { return kMinimumSplitNanoseconds; }

uint64_t chunksForWork(uint64_t count, double nanosecondsPerIndex) {
    if (count <= 1)
        return 1;
    const double work = static_cast<double>(count) * std::max(nanosecondsPerIndex, 0.0);
    if (work < kMinimumSplitNanoseconds)
        return 1;
    // Fewer indices than minimum chunks: each piece must hold a whole split's work (below).
    if (count < kFewPieces) {
        const double pieces = std::floor(work / kMinimumSplitNanoseconds);
        return pieces >= static_cast<double>(count) ? count : std::max<uint64_t>(1, static_cast<uint64_t>(pieces));
    }
    const double chunks = std::floor(work / kMinimumChunkNanoseconds);
    const uint64_t most = std::min<uint64_t>(count, 4 * static_cast<uint64_t>(getComputeThreadCount()));
    return chunks >= static_cast<double>(most) ? most : static_cast<uint64_t>(chunks);
}

uint64_t grainForWork(uint64_t count, double nanosecondsPerIndex) {
    const uint64_t chunks = chunksForWork(count, nanosecondsPerIndex);
    return std::max<uint64_t>(1, (count + chunks - 1) / chunks);
}

void parallelForWork(uint64_t count, double nanosecondsPerIndex, const std::function<void(uint64_t, uint64_t)> &body) {
    parallelFor(0, count, grainForWork(count, nanosecondsPerIndex), body);
}

}  // namespace KavoImplementation
