#pragma once

// The one rule for how finely a stage splits its work over the compute pool: by the time the work
// takes on one thread, never by its element count alone. A chunk must hold enough work to repay the
// worker it wakes (and the caches it leaves cold for the next stage); a stage whose work fills less
// than six such chunks runs on the calling thread. Costs are in nanoseconds of one thread of an
// AVX2 core, measured per element (bench/bench_small_stages.py shows the effect at 1, 2 and 8
// threads).

#include <cstdint>
#include <functional>

namespace KavoImplementation {

// Per-element costs of the common kinds of work, in nanoseconds of one thread.
namespace ElementCost {
// A copy, a type conversion, a gather of whole rows, one add or multiply: streamed from cache.
inline constexpr double kMove = 0.2;
// A pass of a few vector operations per element: a sum, a normalisation, a scan, an optimizer's
// update in vector lanes.
inline constexpr double kArithmetic = 0.6;
// A vector exp, log, tanh or sine per element (softmax, rotary tables, sigmoid-like ops).
inline constexpr double kTranscendental = 1.5;
// Scalar loops in double over converted rows (the general paths of other element types).
inline constexpr double kScalar = 3.0;
// One multiply-add of a vectorised tile product (attention's score and value tiles).
inline constexpr double kMultiplyAdd = 0.05;
}  // namespace ElementCost

// The least work, in nanoseconds of one thread, that a chunk of a split must hold.
double minimumChunkNanoseconds();
// The least work of a stage that splits at all (six minimum chunks).
double minimumSplitNanoseconds();

// The number of chunks that `count` indices of `nanosecondsPerIndex` each repay: 1 (the calling
// thread alone) below minimumSplitNanoseconds of work, then one per minimum chunk of work, at most
// four per pool thread and one per index. Fewer than six indices make coarse pieces, which a late
// helper holds back whole: they split only into pieces of minimumSplitNanoseconds each.
uint64_t chunksForWork(uint64_t count, double nanosecondsPerIndex);

// The indices per chunk of that split: at least ceil(count / chunksForWork), so parallelFor's
// grain, and the whole range when the work is small.
uint64_t grainForWork(uint64_t count, double nanosecondsPerIndex);

// parallelFor over [0, count) in chunksForWork(count, nanosecondsPerIndex) chunks of consecutive
// indices: one call of body with the whole range, on the calling thread, when the work is small.
void parallelForWork(uint64_t count, double nanosecondsPerIndex, const std::function<void(uint64_t, uint64_t)> &body);

}  // namespace KavoImplementation
