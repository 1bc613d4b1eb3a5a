/*
 * Computes the gradient of a convolution's filters as dot products: the upstream plane of an
 * output channel times the input as one filter tap sees it, summed over positions and images.
 * filterGradientTapRows lays out one image's input, shifted and zero-padded, so that each tap's
 * cells form one contiguous run. filterGradientAccumulate then takes those runs and the upstream
 * planes of several images and adds the products into `partial`, so the tap rows of every image
 * passed must be filled first. The vector code is compiled once per Highway target and chosen at
 * run time.
 */
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each further target, so the path must
// keep matching this file's own.
#define HWY_TARGET_INCLUDE "DeepLearning/Implementation/Kernels/Convolution/DirectFilterGradient.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "DeepLearning/Implementation/Kernels/Convolution/DirectFilterGradient.h"

HWY_BEFORE_NAMESPACE();
namespace KavoImplementation {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<float>;
using V = hn::Vec<D>;

// The register tile: three output channels by four rows, twelve accumulators, with the three
// channels' upstream vectors and one tap row vector the sixteen registers of AVX2.
constexpr size_t kTileChannels = 3;
constexpr size_t kTileRows = 4;

// sum[i][j] += dy rows a[i] times tap rows b[j] over `positions` positions.
HWY_INLINE void multiplyTile(const float *const (&a)[kTileChannels], const float *const (&b)[kTileRows], size_t positions,
                             V (&sum)[kTileChannels][kTileRows]) {
    const D d;
    const size_t N = hn::Lanes(d);
    // The sums stay in locals through the loop and go back to `sum` at the end. `step` captures
    // them by reference, so the whole vectors and the short-row case add to the same twelve.
    V c00 = sum[0][0], c01 = sum[0][1], c02 = sum[0][2], c03 = sum[0][3];
    V c10 = sum[1][0], c11 = sum[1][1], c12 = sum[1][2], c13 = sum[1][3];
    V c20 = sum[2][0], c21 = sum[2][1], c22 = sum[2][2], c23 = sum[2][3];
    const float *HWY_RESTRICT a0 = a[0], *HWY_RESTRICT a1 = a[1], *HWY_RESTRICT a2 = a[2];
    const float *HWY_RESTRICT b0 = b[0], *HWY_RESTRICT b1 = b[1], *HWY_RESTRICT b2 = b[2], *HWY_RESTRICT b3 = b[3];
    auto step = [&](const float *HWY_RESTRICT x0, const float *HWY_RESTRICT x1, const float *HWY_RESTRICT x2,
                    const float *HWY_RESTRICT p0, const float *HWY_RESTRICT p1, const float *HWY_RESTRICT p2,
                    const float *HWY_RESTRICT p3) {
        const V u0 = hn::LoadU(d, x0), u1 = hn::LoadU(d, x1), u2 = hn::LoadU(d, x2);
        V y = hn::LoadU(d, p0);
        c00 = hn::MulAdd(u0, y, c00), c10 = hn::MulAdd(u1, y, c10), c20 = hn::MulAdd(u2, y, c20);
        y = hn::LoadU(d, p1);
        c01 = hn::MulAdd(u0, y, c01), c11 = hn::MulAdd(u1, y, c11), c21 = hn::MulAdd(u2, y, c21);
        y = hn::LoadU(d, p2);
        c02 = hn::MulAdd(u0, y, c02), c12 = hn::MulAdd(u1, y, c12), c22 = hn::MulAdd(u2, y, c22);
        y = hn::LoadU(d, p3);
        c03 = hn::MulAdd(u0, y, c03), c13 = hn::MulAdd(u1, y, c13), c23 = hn::MulAdd(u2, y, c23);
    };
    size_t p = 0;
    for (; p + N <= positions; p += N)
        step(a0 + p, a1 + p, a2 + p, b0 + p, b1 + p, b2 + p, b3 + p);
    if (p < positions && positions >= N) {
        // The last positions: the vector ending at the last one, its lanes counted already zeroed
        // on both sides (so that they add 0 * 0 whatever the cells hold).
        const size_t at = positions - N;
        // With 8 lanes and 49 positions the loop stops at p = 48 and the last vector starts at 41.
        // Its first 7 lanes (cells 41 to 47) are already summed, so FirstN(7) zeroes them and only
        // cell 48 adds. Without the mask those cells would count twice.
        const auto counted = hn::FirstN(d, p - at);
        auto load = [&](const float *HWY_RESTRICT row) { return hn::IfThenZeroElse(counted, hn::LoadU(d, row + at)); };
        const V u0 = load(a0), u1 = load(a1), u2 = load(a2);
        V y = load(b0);
        c00 = hn::MulAdd(u0, y, c00), c10 = hn::MulAdd(u1, y, c10), c20 = hn::MulAdd(u2, y, c20);
        y = load(b1);
        c01 = hn::MulAdd(u0, y, c01), c11 = hn::MulAdd(u1, y, c11), c21 = hn::MulAdd(u2, y, c21);
        y = load(b2);
        c02 = hn::MulAdd(u0, y, c02), c12 = hn::MulAdd(u1, y, c12), c22 = hn::MulAdd(u2, y, c22);
        y = load(b3);
        c03 = hn::MulAdd(u0, y, c03), c13 = hn::MulAdd(u1, y, c13), c23 = hn::MulAdd(u2, y, c23);
    } else if (p < positions) {
        // Fewer positions than a vector: copied into zeroed vectors.
        constexpr size_t kMax = HWY_MAX_BYTES / sizeof(float);
        HWY_ALIGN float tail[7][kMax];
        const float *sources[7] = {a0, a1, a2, b0, b1, b2, b3};
        // The test on j keeps reads inside the rows, which have only `positions` cells to give.
        // Lanes past them add 0 * 0.
        for (size_t i = 0; i < 7; ++i)
            for (size_t j = 0; j < N; ++j)
                tail[i][j] = j < positions ? sources[i][j] : 0.0f;
        step(tail[0], tail[1], tail[2], tail[3], tail[4], tail[5], tail[6]);
    }
    sum[0][0] = c00, sum[0][1] = c01, sum[0][2] = c02, sum[0][3] = c03;
    sum[1][0] = c10, sum[1][1] = c11, sum[1][2] = c12, sum[1][3] = c13;
    sum[2][0] = c20, sum[2][1] = c21, sum[2][2] = c22, sum[2][3] = c23;
}

// Adds to partial [K, rows], indexed by the absolute output channel, so calls over disjoint [k0,
// k1) write disjoint parts of one buffer. It adds to what is there, so the caller sets the
// starting values.
void FilterGradientAccumulateTarget(const FilterGradientGeometry &g, const float *const *dy, const float *const *tapRows, uint64_t count,
                                    float *partial, uint64_t k0, uint64_t k1) {
    const D d;
    const size_t positions = g.positions(), rows = g.rows(), taps = g.taps();
    const size_t rowCells = g.tapRowHeight() * g.outWidth;
    // Where row r = (c, kh, kw) starts in an image's tap rows.
    std::vector<size_t> rowOffset(rows);
    // A tap's run starts kh rows down the plane of its (kw, c), so the taps of one filter column
    // share a plane and overlap, while each kw has a plane of its own. With 2 channels and a 3x3
    // filter, c = 1, kh = 2, kw = 0 is row 15 and starts at 1 * rowCells + 2 * outWidth.
    for (size_t c = 0; c < g.channels; ++c)
        for (size_t kh = 0; kh < g.filterHeight; ++kh)
            for (size_t kw = 0; kw < g.filterWidth; ++kw)
                rowOffset[c * taps + kh * g.filterWidth + kw] = (kw * g.channels + c) * rowCells + kh * g.outWidth;
    for (size_t k = k0; k < k1; k += kTileChannels) {
        const size_t channels = std::min<size_t>(kTileChannels, k1 - k);
        for (size_t r = 0; r < rows; r += kTileRows) {
            const size_t tileRows = std::min<size_t>(kTileRows, rows - r);
            V sum[kTileChannels][kTileRows];
            for (auto &line : sum)
                for (V &v : line)
                    v = hn::Zero(d);
            // The accumulators run on through all the images and are reduced once per tile, so how
            // images are grouped into calls can change the rounding.
            for (size_t image = 0; image < count; ++image) {
                // A tile's missing channels and rows repeat its last ones; their sums are dropped.
                const float *a[kTileChannels], *b[kTileRows];
                for (size_t i = 0; i < kTileChannels; ++i)
                    a[i] = dy[image] + (k + std::min(i, channels - 1)) * positions;
                // With 9 rows the last tile has r = 8 and tileRows = 1, so all four pointers take
                // row 8. Clamping keeps the index inside rowOffset and lets multiplyTile keep one
                // fixed shape.
                for (size_t j = 0; j < kTileRows; ++j)
                    b[j] = tapRows[image] + rowOffset[r + std::min(j, tileRows - 1)];
                multiplyTile(a, b, positions, sum);
            }
            // Only the real channels and rows are stored; writing the repeated ones would run into
            // the next channel's entries or past the range.
            for (size_t i = 0; i < channels; ++i)
                for (size_t j = 0; j < tileRows; ++j)
                    partial[(k + i) * rows + r + j] += hn::GetLane(hn::SumOfLanes(d, sum[i][j]));
        }
    }
}

int64_t FilterGradientCompiledTargetKernel() { return HWY_TARGET; }

}  // namespace HWY_NAMESPACE
}  // namespace KavoImplementation
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace KavoImplementation {

// HWY_EXPORT builds the table of per-target copies that HWY_DYNAMIC_DISPATCH reads, and must stand
// in the namespace that encloses HWY_NAMESPACE.
HWY_EXPORT(FilterGradientAccumulateTarget);
HWY_EXPORT(FilterGradientCompiledTargetKernel);

// Fills planes ordered [kw][c][height][outWidth], the layout that rowOffset indexes; the two must
// change together.
void filterGradientTapRows(const FilterGradientGeometry &g, const float *x, float *tapRows) {
    const uint64_t height = g.tapRowHeight(), width = g.outWidth;
    for (uint64_t kw = 0; kw < g.filterWidth; ++kw) {
        // Tap row column j holds input column j + kw - padLeft: the run of j inside the input.
        const int64_t first = int64_t(kw) - g.padLeft;
        // With inWidth = outWidth = 5 and padLeft = 1, kw = 0 gives first = -1, lo = 1, hi = 5: a
        // zero, then input columns 0 to 3. kw = 2 gives first = 1, lo = 0, hi = 4: columns 1 to 4,
        // then a zero.
        const uint64_t lo = uint64_t(std::clamp<int64_t>(-first, 0, int64_t(width)));
        // The lower bound lo keeps hi - lo from wrapping when the run is empty.
        const uint64_t hi = uint64_t(std::clamp<int64_t>(int64_t(g.inWidth) - first, int64_t(lo), int64_t(width)));
        for (uint64_t c = 0; c < g.channels; ++c)
            for (uint64_t i = 0; i < height; ++i) {
                float *row = tapRows + ((kw * g.channels + c) * height + i) * width;
                const int64_t ih = int64_t(i) - g.padTop;
                // Rows wholly in the padding are zeroed here, before `source` is formed from an ih
                // that may be negative.
                if (ih < 0 || ih >= int64_t(g.inHeight) || lo >= hi) {
                    std::fill(row, row + width, 0.0f);
                    continue;
                }
                const float *source = x + (c * g.inHeight + uint64_t(ih)) * g.inWidth;
                std::fill(row, row + lo, 0.0f);
                // lo + first is the first input column copied; the sum is signed because first is
                // negative in the left padding.
                std::memcpy(row + lo, source + (int64_t(lo) + first), (hi - lo) * sizeof(float));
                std::fill(row + hi, row + width, 0.0f);
            }
    }
}

void filterGradientAccumulate(const FilterGradientGeometry &g, const float *const *dy, const float *const *tapRows, uint64_t count,
                              float *partial, uint64_t k0, uint64_t k1) {
    HWY_DYNAMIC_DISPATCH(FilterGradientAccumulateTarget)(g, dy, tapRows, count, partial, k0, k1);
}

int64_t filterGradientCompiledTarget() { return HWY_DYNAMIC_DISPATCH(FilterGradientCompiledTargetKernel)(); }

}  // namespace KavoImplementation
#endif
