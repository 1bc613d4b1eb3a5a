#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "DeepLearning/Implementation/Kernels/Convolution/DirectConvolutionLanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "DeepLearning/Implementation/Kernels/Convolution/DirectConvolutionLanes.h"
#include "Utilities/Common/ThreadPool.h"

HWY_BEFORE_NAMESPACE();
namespace KavoImplementation {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<float>;
using V = hn::Vec<D>;

// The register tile: kVectors vectors of output channels by kPositions positions. AVX2: 2 x 6,
// twelve accumulators with two filter vectors and one broadcast in its sixteen registers;
// AVX-512: 2 x 12 of its 32; 128-bit targets: 4 x 2 (16 channels, as a block).
constexpr size_t kN = hn::MaxLanes(D());
constexpr size_t kVectors = kN >= 16 ? 2 : kLaneBlockChannels / kN;
constexpr size_t kPositions = kN >= 16 ? 12 : (kN == 8 ? 6 : 2);
constexpr size_t kTileChannels = kVectors * kN;

// The smallest tile the kernel has its own code for: shorter tiles (only when a run has fewer
// positions than two tiles' worth) repeat their last position in one of this many.
constexpr size_t kMinPositions = kPositions / 2 > 0 ? kPositions / 2 : 1;

// acc[i][v] += sum over channels c in [c0, c1) and taps t of the tile's filters at (c, t) times
// the cell that position i reads at (c, t), in that order, the first kActive vectors of channels
// and kCount positions only. x[i] is position i's first cell in channel c0's planes, w[v] vector
// v's first filter lanes.
template <size_t kActive, size_t kCount>
HWY_INLINE void multiplyTile(const DirectGeometry &g, size_t c0, size_t c1, const float *HWY_RESTRICT const (&x)[kPositions],
                             const int64_t *HWY_RESTRICT offsets, const float *HWY_RESTRICT const (&w)[kVectors],
                             V (&acc)[kCount][kVectors]) {
    const D d;
    const size_t taps = g.taps(), channelStride = g.phases() * g.planeCells();
    const float *HWY_RESTRICT xp[kCount];
    for (size_t i = 0; i < kCount; ++i)
        xp[i] = x[i];
    const float *HWY_RESTRICT wv[kActive];
    for (size_t v = 0; v < kActive; ++v)
        wv[v] = w[v];
    for (size_t c = c0; c < c1; ++c) {
        for (size_t t = 0; t < taps; ++t) {
            const int64_t offset = offsets[t];
            V f[kActive];
            HWY_UNROLL(16)
            for (size_t v = 0; v < kActive; ++v) {
                f[v] = hn::LoadU(d, wv[v]);
                wv[v] += kLaneBlockChannels;
            }
            HWY_UNROLL(16)
            for (size_t i = 0; i < kCount; ++i) {
                const V cell = hn::Set(d, xp[i][offset]);
                for (size_t v = 0; v < kActive; ++v)
                    acc[i][v] = hn::MulAdd(f[v], cell, acc[i][v]);
            }
        }
        for (size_t i = 0; i < kCount; ++i)
            xp[i] += channelStride;
    }
}

// One tile of kCount positions: its sums carried in from `partial` (unless this is the first
// pass), summed over the pass's channels, then carried out again, or (the last pass) left in
// `tile` for the stores.
template <size_t kActive, size_t kCount>
HWY_NOINLINE void runTile(const DirectGeometry &g, const LanesPass &pass, const float *HWY_RESTRICT const (&x)[kPositions],
                          const int64_t *HWY_RESTRICT offsets, const float *HWY_RESTRICT const (&w)[kVectors],
                          float *HWY_RESTRICT partial, float (*HWY_RESTRICT tile)[kTileChannels]) {
    const D d;
    const bool first = pass.c0 == 0, last = pass.c1 == g.channels;
    V acc[kCount][kVectors];
    for (size_t i = 0; i < kCount; ++i)
        for (size_t v = 0; v < kVectors; ++v)
            acc[i][v] = first ? hn::Zero(d) : hn::LoadU(d, partial + i * kTileChannels + v * kN);
    multiplyTile<kActive, kCount>(g, pass.c0, pass.c1, x, offsets, w, acc);
    if (!last) {
        // The sums so far, for the next pass to carry on from (the same sums, in the same order).
        for (size_t i = 0; i < kCount; ++i)
            for (size_t v = 0; v < kVectors; ++v)
                hn::StoreU(acc[i][v], d, partial + i * kTileChannels + v * kN);
        return;
    }
    for (size_t i = 0; i < kCount; ++i)
        for (size_t v = 0; v < kActive; ++v)
            hn::Store(acc[i][v], d, tile[i] + v * kN);
}

// runTile for a tile of `count` positions and `active` vectors of channels, by the code for the
// fewest positions at least `count` (and at least kMinPositions).
template <size_t kActive, size_t kCount = kPositions>
HWY_INLINE void runTileOf(size_t count, const DirectGeometry &g, const LanesPass &pass, const float *HWY_RESTRICT const (&x)[kPositions],
                          const int64_t *HWY_RESTRICT offsets, const float *HWY_RESTRICT const (&w)[kVectors], float *HWY_RESTRICT partial,
                          float (*HWY_RESTRICT tile)[kTileChannels]) {
    if constexpr (kCount > kMinPositions) {
        if (count < kCount)
            return runTileOf<kActive, kCount - 1>(count, g, pass, x, offsets, w, partial, tile);
    }
    runTile<kActive, kCount>(g, pass, x, offsets, w, partial, tile);
}

// The plane cell of output cell p: (row, column) of the output at the same place in the plane.
HWY_INLINE size_t planeCellOf(const DirectGeometry &g, size_t p) { return p / g.outWidth * g.planeWidth + p % g.outWidth; }

void LanesConvolutionBlockTarget(const DirectGeometry &g, const LanesPass &pass, float *y, uint64_t k0, uint64_t k1, uint64_t q0,
                                 uint64_t q1, const ChannelEpilogue<float> *epilogue, uint64_t at) {
    const size_t taps = g.taps(), positions = g.outHeight * g.outWidth, channelStride = g.phases() * g.planeCells();
    const size_t tiles = (positions + kPositions - 1) / kPositions;
    // Tile q holds positions [q * positions / tiles, (q + 1) * positions / tiles): as many tiles
    // as full ones would take, their lengths differing by one at most (a 7x7 output: four tiles
    // of six and five of five on AVX2, rather than eight of six and one of one).
    auto tileStart = [&](size_t q) { return q * positions / tiles; };
    const size_t p0 = tileStart(q0), p1 = tileStart(q1);
    const bool last = pass.c1 == g.channels;
    // Each tap's plane and shift, as the direct kernel reads them.
    int64_t offsets[256];
    int64_t *tapOffsets = taps <= 256 ? offsets : new int64_t[taps];
    for (size_t kh = 0; kh < g.filterHeight; ++kh)
        for (size_t kw = 0; kw < g.filterWidth; ++kw)
            tapOffsets[kh * g.filterWidth + kw] = int64_t(((kh % g.stride) * g.stride + kw % g.stride) * g.planeCells() +
                                                          (kh / g.stride) * g.planeWidth + kw / g.stride);
    HWY_ALIGN float tile[kPositions][kTileChannels];
    float *HWY_RESTRICT partial = pass.partial;
    for (size_t k = k0; k < k1; k += kTileChannels) {
        const size_t channels = std::min<size_t>(kTileChannels, k1 - k), active = (channels + kN - 1) / kN;
        const float *w[kVectors];
        for (size_t v = 0; v < kVectors; ++v) {
            // Vectors past the tile's channels (never read) point at its first.
            const size_t channel = (k - k0) + (v < active ? v * kN : 0);
            w[v] = pass.packed + channel / kLaneBlockChannels * pass.blockStride + channel % kLaneBlockChannels;
        }
        for (size_t q = q0; q < q1; ++q, partial += kPositions * kTileChannels) {
            const size_t p = tileStart(q), count = tileStart(q + 1) - p;
            // Positions past the tile's (in code for more) repeat its last one; their sums are dropped.
            // A division a position: stepping the row and column along the tile instead (one
            // division a tile) measured within the spread of identical builds at 1 and 2 threads.
            const float *x[kPositions];
            for (size_t i = 0; i < kPositions; ++i)
                x[i] = pass.planes + pass.c0 * channelStride + planeCellOf(g, p + std::min(i, count - 1));
            if constexpr (kVectors >= 4) {
                if (active == 1)
                    runTileOf<1>(count, g, pass, x, tapOffsets, w, partial, tile);
                else if (active == 2)
                    runTileOf<2>(count, g, pass, x, tapOffsets, w, partial, tile);
                else if (active == 3)
                    runTileOf<3>(count, g, pass, x, tapOffsets, w, partial, tile);
                else
                    runTileOf<kVectors>(count, g, pass, x, tapOffsets, w, partial, tile);
            } else {
                if (active == 1)
                    runTileOf<1>(count, g, pass, x, tapOffsets, w, partial, tile);
                else
                    runTileOf<kVectors>(count, g, pass, x, tapOffsets, w, partial, tile);
            }
            if (!last)
                continue;
            for (size_t j = 0; j < channels; ++j) {
                float *HWY_RESTRICT target = y + (k + j) * positions + p;
                for (size_t i = 0; i < count; ++i)
                    target[i] = tile[i][j];
            }
        }
        // The epilogue over these channels' cells [p0, p1) while they are in cache.
        if (last && epilogue != nullptr)
            for (size_t j = 0; j < channels; ++j) {
                float *row = y + (k + j) * positions + p0;
                epilogue->applyRow(k + j, row, row, p1 - p0, at + (k + j) * positions + p0);
            }
    }
    if (tapOffsets != offsets)
        delete[] tapOffsets;
}

// packed[b - b0][j][l] = w[b * 16 + l][c0 * taps + j] for the (channel, tap) rows j of input
// channels [c0, c1) of blocks [b0, b1); channels past K are zeros. Runs of 16 rows j at a time,
// each row written whole (a cache line) from sixteen filters read along: eight filters by eight
// rows through an 8 x 8 transpose where vectors have eight lanes or more (and a last run of
// eight rows the same way), else four by four.
void LanesPackFiltersTarget(const DirectGeometry &g, const float *w, float *packed, uint64_t b0, uint64_t b1, uint64_t c0,
                            uint64_t c1) {
    const size_t stride = g.channels * g.taps(), rows = (c1 - c0) * g.taps(), K = g.outChannels;
    constexpr size_t kRun = 16;
    for (size_t b = b0; b < b1; ++b) {
        float *HWY_RESTRICT block = packed + (b - b0) * rows * kLaneBlockChannels;
        const size_t k0 = b * kLaneBlockChannels;
        if (k0 + kLaneBlockChannels > K) {
            for (size_t j = 0; j < rows; ++j)
                for (size_t l = 0; l < kLaneBlockChannels; ++l)
                    block[j * kLaneBlockChannels + l] = k0 + l < K ? w[(k0 + l) * stride + c0 * g.taps() + j] : 0.0f;
            continue;
        }
        const float *HWY_RESTRICT filters = w + k0 * stride + c0 * g.taps();
        size_t j0 = 0;
#if HWY_TARGET != HWY_SCALAR && HWY_MAX_BYTES >= 32
        const hn::FixedTag<float, 8> d8;
        const hn::Repartition<double, decltype(d8)> d4;
        using VD = hn::Vec<decltype(d4)>;
        // Rows [j, j + 8) of filters l .. l + 7 (r0 at filter l, row j) to out (row j, lane l).
        // Within each 128-bit half: filters 2q and 2q + 1 interleaved (t), then pairs of those,
        // leaving four filters' values at rows (j + q, j + q + 4); the halves of filters 0-3 and
        // 4-7 joined give rows j + q and j + q + 4 whole.
        auto transpose8 = [&](const float *HWY_RESTRICT r0, float *HWY_RESTRICT out) {
            VD t[8];
            for (size_t q = 0; q < 8; q += 2) {
                const auto a = hn::LoadU(d8, r0 + q * stride), e = hn::LoadU(d8, r0 + (q + 1) * stride);
                t[q] = hn::BitCast(d4, hn::InterleaveLower(d8, a, e));
                t[q + 1] = hn::BitCast(d4, hn::InterleaveUpper(d8, a, e));
            }
            auto storeRows = [&](size_t q, VD lo, VD hi) {
                hn::StoreU(hn::ConcatLowerLower(d8, hn::BitCast(d8, hi), hn::BitCast(d8, lo)), d8, out + q * kLaneBlockChannels);
                hn::StoreU(hn::ConcatUpperUpper(d8, hn::BitCast(d8, hi), hn::BitCast(d8, lo)), d8, out + (q + 4) * kLaneBlockChannels);
            };
            storeRows(0, hn::InterleaveLower(d4, t[0], t[2]), hn::InterleaveLower(d4, t[4], t[6]));
            storeRows(1, hn::InterleaveUpper(d4, t[0], t[2]), hn::InterleaveUpper(d4, t[4], t[6]));
            storeRows(2, hn::InterleaveLower(d4, t[1], t[3]), hn::InterleaveLower(d4, t[5], t[7]));
            storeRows(3, hn::InterleaveUpper(d4, t[1], t[3]), hn::InterleaveUpper(d4, t[5], t[7]));
        };
        for (; j0 + kRun <= rows; j0 += kRun)
            for (size_t l = 0; l < kLaneBlockChannels; l += 8) {
                const float *HWY_RESTRICT r0 = filters + l * stride + j0;
                // Sixteen filters read along at once outrun the cache's own prefetching: fetch
                // each one's line four runs ahead.
                for (size_t q = 0; q < 8; ++q)
                    hwy::Prefetch(r0 + q * stride + 4 * kRun);
                for (size_t j = 0; j < kRun; j += 8)
                    transpose8(r0 + j, block + (j0 + j) * kLaneBlockChannels + l);
            }
        // A last run of eight rows (a pass of 56 channels by 9 taps: 504 rows) the same way.
        if (j0 + 8 <= rows) {
            for (size_t l = 0; l < kLaneBlockChannels; l += 8)
                transpose8(filters + l * stride + j0, block + j0 * kLaneBlockChannels + l);
            j0 += 8;
        }
#elif HWY_TARGET != HWY_SCALAR
        const hn::FixedTag<float, 4> d4;
        const hn::Repartition<double, decltype(d4)> d2;
        for (; j0 + kRun <= rows; j0 += kRun)
            for (size_t l = 0; l < kLaneBlockChannels; l += 4) {
                const float *HWY_RESTRICT r0 = filters + l * stride + j0;
                for (size_t q = 0; q < 4; ++q)
                    hwy::Prefetch(r0 + q * stride + 4 * kRun);
                HWY_UNROLL(4)
                for (size_t j = 0; j < kRun; j += 4) {
                    const auto a = hn::LoadU(d4, r0 + j), bb = hn::LoadU(d4, r0 + stride + j);
                    const auto c = hn::LoadU(d4, r0 + 2 * stride + j), e = hn::LoadU(d4, r0 + 3 * stride + j);
                    // (a0 b0 a1 b1), (a2 b2 a3 b3), (c0 e0 c1 e1), (c2 e2 c3 e3), then their 64-bit halves paired.
                    const auto ab0 = hn::BitCast(d2, hn::InterleaveLower(d4, a, bb)), ab1 = hn::BitCast(d2, hn::InterleaveUpper(d4, a, bb));
                    const auto ce0 = hn::BitCast(d2, hn::InterleaveLower(d4, c, e)), ce1 = hn::BitCast(d2, hn::InterleaveUpper(d4, c, e));
                    float *HWY_RESTRICT out = block + (j0 + j) * kLaneBlockChannels + l;
                    hn::StoreU(hn::BitCast(d4, hn::InterleaveLower(d2, ab0, ce0)), d4, out);
                    hn::StoreU(hn::BitCast(d4, hn::InterleaveUpper(d2, ab0, ce0)), d4, out + kLaneBlockChannels);
                    hn::StoreU(hn::BitCast(d4, hn::InterleaveLower(d2, ab1, ce1)), d4, out + 2 * kLaneBlockChannels);
                    hn::StoreU(hn::BitCast(d4, hn::InterleaveUpper(d2, ab1, ce1)), d4, out + 3 * kLaneBlockChannels);
                }
            }
#endif
        for (size_t j = j0; j < rows; ++j)
            for (size_t l = 0; l < kLaneBlockChannels; ++l)
                block[j * kLaneBlockChannels + l] = filters[l * stride + j];
    }
}

uint64_t LanesTileChannelsTarget() { return kTileChannels; }
uint64_t LanesTilePositionsTarget() { return kPositions; }
int64_t lanesConvolutionCompiledTargetKernel() { return HWY_TARGET; }

}  // namespace HWY_NAMESPACE
}  // namespace KavoImplementation
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace KavoImplementation {

HWY_EXPORT(LanesConvolutionBlockTarget);
HWY_EXPORT(LanesPackFiltersTarget);
HWY_EXPORT(LanesTileChannelsTarget);
HWY_EXPORT(LanesTilePositionsTarget);
HWY_EXPORT(lanesConvolutionCompiledTargetKernel);

uint64_t lanesPackedElements(const DirectGeometry &g) {
    return (g.outChannels + kLaneBlockChannels - 1) / kLaneBlockChannels * kLaneBlockChannels * g.channels * g.taps();
}

void lanesPackFilters(const DirectGeometry &g, const float *w, float *packed, uint64_t b0, uint64_t b1, uint64_t c0, uint64_t c1) {
    HWY_DYNAMIC_DISPATCH(LanesPackFiltersTarget)(g, w, packed, b0, b1, c0, c1);
}

void lanesConvolutionBlock(const DirectGeometry &g, const LanesPass &pass, float *y, uint64_t k0, uint64_t k1, uint64_t q0,
                           uint64_t q1, const ChannelEpilogue<float> *epilogue, uint64_t at) {
    HWY_DYNAMIC_DISPATCH(LanesConvolutionBlockTarget)(g, pass, y, k0, k1, q0, q1, epilogue, at);
}

uint64_t lanesTileChannels() { return HWY_DYNAMIC_DISPATCH(LanesTileChannelsTarget)(); }
uint64_t lanesTilePositions() { return HWY_DYNAMIC_DISPATCH(LanesTilePositionsTarget)(); }
int64_t lanesConvolutionCompiledTarget() { return HWY_DYNAMIC_DISPATCH(lanesConvolutionCompiledTargetKernel)(); }

namespace {

std::atomic<uint64_t> stagesRun{0};

// How a stage shares out its work, fixed by the geometry, the images and the threads.
struct LanesPlan {
    uint64_t tileChannels = 0, tilePositions = 0;
    uint64_t channelTiles = 0, positionTiles = 0;
    uint64_t passChannels = 0;                     // input channels of one pass over a tile's positions
    uint64_t channelParts = 1, positionParts = 1;  // a single image's units: runs of channel tiles x runs of position tiles
    bool shared = false;                           // filters repacked once for every image (else by each unit, pass by pass)
    bool imagePerTask = false;                     // whole images per task (else each image shared out)
    uint64_t slices = 1;                           // tasks with workspace of their own
    uint64_t sliceElements = 0;                    // one task's planes, repacked pass and carried sums
    uint64_t packElements() const { return tileChannels * passChannels; }
};

// Floats of one pass's filters per output channel: about 2 KiB, 32 KiB a pass of 16 channels,
// which stays in the core's second cache with the pass's planes.
constexpr uint64_t kPassFloats = 512;

LanesPlan lanesPlanOf(const DirectGeometry &g, uint64_t images, uint64_t threads) {
    LanesPlan plan;
    threads = std::max<uint64_t>(threads, 1);
    plan.tileChannels = lanesTileChannels();
    plan.tilePositions = lanesTilePositions();
    plan.channelTiles = (g.outChannels + plan.tileChannels - 1) / plan.tileChannels;
    plan.positionTiles = (g.outHeight * g.outWidth + plan.tilePositions - 1) / plan.tilePositions;
    plan.passChannels = std::clamp<uint64_t>(kPassFloats / std::max<uint64_t>(g.taps(), 1), 1, std::max<uint64_t>(g.channels, 1));
    // A single image repacks only the filters it runs, a pass at a time, each just before its
    // pass; more images share one repacking.
    plan.shared = images > 1;
    plan.imagePerTask = images >= threads;
    const uint64_t carried = plan.positionTiles * plan.tilePositions * plan.tileChannels;
    const uint64_t own = (plan.shared ? 0 : plan.packElements() * g.taps()) + carried;
    if (plan.imagePerTask) {
        plan.slices = std::min(threads, images);
        plan.sliceElements = g.planeElements() + own;
        return plan;
    }
    plan.slices = threads;
    plan.sliceElements = own;
    // Stage time of the longest thread, in position tiles of one channel tile, a unit's channel
    // tile costing a quarter tile more (its tap offsets, its first reads of the filters).
    auto stage = [&](uint64_t channelParts, uint64_t positionParts) {
        const uint64_t units = channelParts * positionParts, rounds = (units + threads - 1) / threads;
        const double tiles = double((plan.channelTiles + channelParts - 1) / channelParts);
        return double(rounds) * tiles * (double((plan.positionTiles + positionParts - 1) / positionParts) + 0.25);
    };
    double best = stage(1, 1);
    for (uint64_t channelParts = 1; channelParts <= plan.channelTiles; ++channelParts)
        for (uint64_t positionParts = 1; positionParts <= plan.positionTiles && channelParts * positionParts <= 16 * threads;
             ++positionParts) {
            const uint64_t units = channelParts * positionParts;
            const double time = stage(channelParts, positionParts);
            const bool whole = units % threads == 0, bestWhole = plan.channelParts * plan.positionParts % threads == 0;
            if (time < best * 0.98 || (time <= best * 1.02 && whole && !bestWhole) || (time <= best && whole == bestWhole)) {
                best = time;
                plan.channelParts = channelParts;
                plan.positionParts = positionParts;
            }
        }
    return plan;
}

// Channel tiles [t0, t1) by position tiles [q0, q1) of one image: each channel tile's positions
// in passes over runs of input channels, the sums carried from pass to pass in `scratch`, which
// also receives each pass's repacked filters unless they are shared.
void runUnit(const DirectGeometry &g, const LanesPlan &plan, const float *planes, const float *w, const float *shared, float *scratch,
             float *y, uint64_t t0, uint64_t t1, uint64_t q0, uint64_t q1, const ChannelEpilogue<float> *epilogue, uint64_t at) {
    const uint64_t taps = g.taps(), C = g.channels, chunk = plan.passChannels;
    if (q0 >= q1)
        return;
    float *packed = scratch, *partial = scratch + (shared != nullptr ? 0 : plan.packElements() * taps);
    for (uint64_t t = t0; t < t1; ++t) {
        const uint64_t k0 = t * plan.tileChannels, k1 = std::min(g.outChannels, k0 + plan.tileChannels);
        const uint64_t b0 = k0 / kLaneBlockChannels, b1 = (k1 + kLaneBlockChannels - 1) / kLaneBlockChannels;
        for (uint64_t c0 = 0; c0 < C; c0 += chunk) {
            const uint64_t c1 = std::min(C, c0 + chunk);
            LanesPass pass;
            pass.planes = planes;
            pass.c0 = c0;
            pass.c1 = c1;
            pass.partial = partial;
            if (shared != nullptr) {
                pass.packed = shared + (b0 * C + c0) * taps * kLaneBlockChannels;
                pass.blockStride = C * taps * kLaneBlockChannels;
            } else {
                // The pass's filters, read from memory as they are repacked (the cache's own
                // prefetching keeps up; fetching them during the pass before slowed its steps).
                // The repack runs at the rate of a plain read of the same bytes (one core: about
                // 30 GB/s from the shared cache, 10-17 GB/s from DRAM), 12-18 % of a 7x7 layer's
                // time on one thread, the tiles' multiply-adds running at 94-96 % of the core's
                // peak. Repacking the next pass a slice after each tile of this one, or one 8 x 8
                // transpose between input channels of its tiles, or prefetching its filters
                // during this one, measured no faster (the transposes between channels slowed
                // the multiply-adds by more than the repack costs on its own).
                lanesPackFilters(g, w, packed, b0, b1, c0, c1);
                pass.packed = packed;
                pass.blockStride = (c1 - c0) * taps * kLaneBlockChannels;
            }
            lanesConvolutionBlock(g, pass, y, k0, k1, q0, q1, epilogue, at);
        }
    }
}

}  // namespace

// Measured on ResNet-18's layers with outputs of 7x7 and 14x14 (128 to 512 channels), against
// the route each took before (the direct kernel, or im2col and the packed product): the 3x3
// layers take 0.85-0.99 of that time at batch 32 on 1, 2 and 8 threads, and the unit-stride
// ones 0.90-0.94 at batch 1 on one and two threads (strided ones 0.96-1.03); batch 1 on eight
// threads (1.0-1.3, a seventh of the work per thread) stays where it was, as do 1x1 filters
// (1.1-1.6: one tap per channel leaves the tile's setup unpaid). Fewer channels were not measured.
constexpr uint64_t kLanesMaxOutput = 14, kLanesMinChannels = 128;
bool lanesConvolutionPays(const DirectGeometry &g, uint64_t images, uint64_t threads) {
    if (g.taps() < 2 || g.outHeight > kLanesMaxOutput || g.outWidth > kLanesMaxOutput || g.channels < kLanesMinChannels ||
        g.outChannels < kLanesMinChannels)
        return false;
    return images >= std::max<uint64_t>(threads, 2) || (images == 1 && threads <= 2);
}

uint64_t lanesWorkspaceElements(const DirectGeometry &g, uint64_t images, uint64_t threads) {
    const LanesPlan plan = lanesPlanOf(g, images, threads);
    return (plan.shared ? lanesPackedElements(g) : 0) + (plan.imagePerTask ? 0 : g.planeElements()) +
           plan.slices * plan.sliceElements;
}

void lanesConvolutionForward(const DirectGeometry &g, uint64_t images, const float *x, const float *w, float *y, float *workspace,
                             const ChannelEpilogue<float> *epilogue, uint64_t threads) {
    stagesRun.fetch_add(1, std::memory_order_relaxed);
    threads = std::max<uint64_t>(threads, 1);
    const LanesPlan plan = lanesPlanOf(g, images, threads);
    const uint64_t positions = g.outHeight * g.outWidth, inCells = g.channels * g.inHeight * g.inWidth;
    const uint64_t blocks = (g.outChannels + kLaneBlockChannels - 1) / kLaneBlockChannels;
    float *shared = plan.shared ? workspace : nullptr;
    float *slices = workspace + (plan.shared ? lanesPackedElements(g) : 0);
    if (shared != nullptr)
        parallelFor(0, blocks, 1, [&](uint64_t b0, uint64_t b1) {
            lanesPackFilters(g, w, shared + b0 * kLaneBlockChannels * g.channels * g.taps(), b0, b1, 0, g.channels);
        });
    if (plan.imagePerTask) {
        // Whole images, taken in turn: planes filled, then every channel tile over every position.
        std::atomic<uint64_t> next{0};
        parallelFor(0, plan.slices, 1, [&](uint64_t begin, uint64_t end) {
            for (uint64_t s = begin; s < end; ++s) {
                float *planes = slices + s * plan.sliceElements, *scratch = planes + g.planeElements();
                for (uint64_t image = next.fetch_add(1); image < images; image = next.fetch_add(1)) {
                    directFillPlanes(g, x + image * inCells, planes, 0, g.channels);
                    const uint64_t at = image * g.outChannels * positions;
                    runUnit(g, plan, planes, w, shared, scratch, y + at, 0, plan.channelTiles, 0, plan.positionTiles, epilogue, at);
                }
            }
        });
        return;
    }
    // Fewer images than threads: each image shared out in one parallel loop. Every thread writes
    // bands of channels' planes it claims until none is left, waits for the bands still being
    // written, then takes units in turn; a thread that joins late holds up no one.
    float *planes = slices, *scratches = slices + g.planeElements();
    const uint64_t channelElements = g.phases() * g.planeCells();
    const uint64_t bandChannels = std::max<uint64_t>({1, (g.channels + 4 * threads - 1) / (4 * threads),
                                                      4096 / std::max<uint64_t>(channelElements, 1)});
    const uint64_t bands = (g.channels + bandChannels - 1) / bandChannels;
    const uint64_t units = plan.channelParts * plan.positionParts;
    for (uint64_t image = 0; image < images; ++image) {
        std::atomic<uint64_t> nextBand{0}, filledBands{0}, nextUnit{0};
        const uint64_t at = image * g.outChannels * positions;
        parallelFor(0, threads, 1, [&](uint64_t begin, uint64_t) {
            for (uint64_t band = nextBand.fetch_add(1); band < bands; band = nextBand.fetch_add(1)) {
                directFillPlanes(g, x + image * inCells, planes, band * bandChannels, std::min(g.channels, (band + 1) * bandChannels));
                filledBands.fetch_add(1, std::memory_order_release);
            }
            while (filledBands.load(std::memory_order_acquire) < bands)
                std::this_thread::yield();
            float *scratch = scratches + begin * plan.sliceElements;
            for (uint64_t unit = nextUnit.fetch_add(1); unit < units; unit = nextUnit.fetch_add(1)) {
                const uint64_t channelPart = unit % plan.channelParts, positionPart = unit / plan.channelParts;
                const uint64_t c0 = channelPart * plan.channelTiles / plan.channelParts;
                const uint64_t c1 = (channelPart + 1) * plan.channelTiles / plan.channelParts;
                const uint64_t q0 = positionPart * plan.positionTiles / plan.positionParts;
                const uint64_t q1 = (positionPart + 1) * plan.positionTiles / plan.positionParts;
                runUnit(g, plan, planes, w, shared, scratch, y + at, c0, c1, q0, q1, epilogue, at);
            }
        });
    }
}

uint64_t lanesConvolutionStagesRun() { return stagesRun.load(std::memory_order_relaxed); }

}  // namespace KavoImplementation
#endif
