#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "DeepLearning/Implementation/Kernels/Convolution/DirectConvolution.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "DeepLearning/Implementation/Kernels/Convolution/DirectConvolution.h"

HWY_BEFORE_NAMESPACE();
namespace KavoImplementation {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<float>;
using V = hn::Vec<D>;

// The register tile: four output channels by three vectors of positions, twelve accumulators,
// with three vectors of input and one broadcast filter value the sixteen registers of AVX2.
constexpr size_t kTileChannels = 4;
constexpr size_t kTileVectors = 3;

// sum[r][v] = sum over channels c and taps t of w[r][c, t] * x[c, t][v], x the planes at the
// tile's first position, offsets[t] the tap's plane and shift.
template <size_t kRows>
HWY_INLINE void multiplyTile(const DirectGeometry &g, const float *HWY_RESTRICT x, const int64_t *HWY_RESTRICT offsets,
                             const float *HWY_RESTRICT w, V (&sum)[kTileChannels][kTileVectors]) {
    const D d;
    const size_t N = hn::Lanes(d);
    const size_t taps = g.taps(), channelStride = g.phases() * g.planeCells(), filterStride = g.channels * taps;
    const float *HWY_RESTRICT w0 = w, *HWY_RESTRICT w1 = w + filterStride, *HWY_RESTRICT w2 = w + 2 * filterStride;
    const float *HWY_RESTRICT w3 = w + 3 * filterStride;
    V c00 = hn::Zero(d), c01 = c00, c02 = c00, c10 = c00, c11 = c00, c12 = c00;
    V c20 = c00, c21 = c00, c22 = c00, c30 = c00, c31 = c00, c32 = c00;
    for (size_t c = 0; c < g.channels; ++c, x += channelStride, w0 += taps, w1 += taps, w2 += taps, w3 += taps) {
        for (size_t t = 0; t < taps; ++t) {
            const float *HWY_RESTRICT xt = x + offsets[t];
            // The next channel's cells of this tap are a plane away, past what the cache's own
            // prefetching follows: fetch them while this channel's taps run.
            hwy::Prefetch(xt + channelStride);
            hwy::Prefetch(xt + channelStride + 3 * N - 1);
            const V x0 = hn::LoadU(d, xt), x1 = hn::LoadU(d, xt + N), x2 = hn::LoadU(d, xt + 2 * N);
            V f = hn::Set(d, w0[t]);
            c00 = hn::MulAdd(f, x0, c00);
            c01 = hn::MulAdd(f, x1, c01);
            c02 = hn::MulAdd(f, x2, c02);
            if constexpr (kRows > 1) {
                f = hn::Set(d, w1[t]);
                c10 = hn::MulAdd(f, x0, c10);
                c11 = hn::MulAdd(f, x1, c11);
                c12 = hn::MulAdd(f, x2, c12);
            }
            if constexpr (kRows > 2) {
                f = hn::Set(d, w2[t]);
                c20 = hn::MulAdd(f, x0, c20);
                c21 = hn::MulAdd(f, x1, c21);
                c22 = hn::MulAdd(f, x2, c22);
            }
            if constexpr (kRows > 3) {
                f = hn::Set(d, w3[t]);
                c30 = hn::MulAdd(f, x0, c30);
                c31 = hn::MulAdd(f, x1, c31);
                c32 = hn::MulAdd(f, x2, c32);
            }
        }
    }
    sum[0][0] = c00, sum[0][1] = c01, sum[0][2] = c02, sum[1][0] = c10, sum[1][1] = c11, sum[1][2] = c12;
    sum[2][0] = c20, sum[2][1] = c21, sum[2][2] = c22, sum[3][0] = c30, sum[3][1] = c31, sum[3][2] = c32;
}

// The output cell of wide position q, or the first cell after it for a position in a row's extra columns.
HWY_INLINE size_t cellOf(const DirectGeometry &g, size_t q) {
    return q / g.planeWidth * g.outWidth + std::min<size_t>(q % g.planeWidth, g.outWidth);
}

// Rows [0, rows) of a tile of wide positions [p, end) into y, without the plane's extra columns.
void storeTile(const DirectGeometry &g, const V (&sum)[kTileChannels][kTileVectors], size_t rows, size_t k0, size_t p,
               size_t end, float *HWY_RESTRICT y) {
    const D d;
    const size_t N = hn::Lanes(d), positions = g.outChannelCells;
    HWY_ALIGN float tile[kTileChannels][kTileVectors * HWY_MAX_BYTES / sizeof(float)];
    for (size_t r = 0; r < rows; ++r)
        for (size_t v = 0; v < kTileVectors; ++v)
            hn::Store(sum[r][v], d, tile[r] + v * N);
    for (size_t q = p; q < end;) {
        const size_t oh = q / g.planeWidth, ow = q % g.planeWidth, next = std::min(end, (oh + 1) * g.planeWidth);
        const size_t count = ow < g.outWidth ? std::min(next - q, g.outWidth - ow) : 0;
        for (size_t r = 0; r < rows && count > 0; ++r) {
            const size_t k = k0 + r, cell = k * positions + oh * g.outWidth + ow;
            const float *HWY_RESTRICT source = tile[r] + (q - p);
            float *HWY_RESTRICT target = y + cell;
            for (size_t j = 0; j < count; ++j)
                target[j] = source[j];
        }
        q = next;
    }
}

void DirectConvolutionBlockTarget(const DirectGeometry &g, const float *planes, const float *w, float *y, uint64_t k0,
                                  uint64_t k1, uint64_t p0, uint64_t p1, const ChannelEpilogue<float> *epilogue, uint64_t at) {
    const size_t width = kTileVectors * hn::Lanes(D()), taps = g.taps();
    // Each tap's plane and shift: tap (kh, kw) reads plane (kh % s, kw % s) from cell (kh / s, kw / s) on.
    int64_t offsets[256];
    int64_t *tapOffsets = taps <= 256 ? offsets : new int64_t[taps];
    for (size_t kh = 0; kh < g.filterHeight; ++kh)
        for (size_t kw = 0; kw < g.filterWidth; ++kw)
            tapOffsets[kh * g.filterWidth + kw] = int64_t(((kh % g.stride) * g.stride + kw % g.stride) * g.planeCells() +
                                                          (kh / g.stride) * g.planeWidth + kw / g.stride);
    p1 = std::min<uint64_t>(p1, g.widePositions());
    const size_t filterStride = g.channels * taps;
    for (size_t k = k0; k < k1; k += kTileChannels) {
        const size_t rows = std::min<size_t>(kTileChannels, k1 - k);
        const float *wk = w + k * filterStride;
        for (size_t p = p0; p < p1; p += width) {
            V sum[kTileChannels][kTileVectors];
            const float *x = planes + p;
            switch (rows) {
                case 4: multiplyTile<4>(g, x, tapOffsets, wk, sum); break;
                case 3: multiplyTile<3>(g, x, tapOffsets, wk, sum); break;
                case 2: multiplyTile<2>(g, x, tapOffsets, wk, sum); break;
                default: multiplyTile<1>(g, x, tapOffsets, wk, sum); break;
            }
            storeTile(g, sum, rows, k, p, std::min<size_t>(p1, p + width), y);
        }
        // The epilogue over the cells of these channels' rows while they are in cache: the wide
        // positions [p0, p1) are one run of cells of each output channel.
        if (epilogue != nullptr) {
            const size_t positions = g.outChannelCells, c0 = cellOf(g, p0), c1 = cellOf(g, p1);
            for (size_t r = 0; r < rows; ++r) {
                float *row = y + (k + r) * positions + c0;
                epilogue->applyRow(k + r, row, row, c1 - c0, at + (k + r) * positions + c0);
            }
        }
    }
    if (tapOffsets != offsets)
        delete[] tapOffsets;
}

// Zeros in row[from, to) of a plane row of `width` cells, for pads of a few cells without a call
// per pad: a vector at the row's start or end, before the row's data is written over its rest.
HWY_INLINE void zeroPad(float *HWY_RESTRICT row, size_t width, size_t from, size_t to) {
    const D d;
    const size_t N = hn::Lanes(d);
    if (from >= to)
        return;
    if (to - from > N || width < N)
        std::fill(row + from, row + to, 0.0f);
    else if (from == 0)
        hn::StoreU(hn::Zero(d), d, row);
    else if (to == width)
        hn::StoreU(hn::Zero(d), d, row + width - N);
    else
        std::fill(row + from, row + to, 0.0f);
}

// Plane rows [r0, r1) of channels [c0, c1). Phases that no tap reads (a filter shorter than the
// stride along an axis: a 1x1 filter of stride 2 reads one phase of four) are left unwritten:
// only lanes the store drops ever read them. At stride 2 both column phases of an input row are
// written in one pass, its pairs of cells split into the two planes in vectors.
void FillPlaneRowsTarget(const DirectGeometry &g, const float *x, float *planes, uint64_t c0, uint64_t c1, uint64_t r0,
                         uint64_t r1) {
    const D d;
    const size_t N = hn::Lanes(d);
    const uint64_t s = g.stride, cells = g.planeCells(), width = g.planeWidth;
    const uint64_t phaseRows = std::min(s, g.filterHeight), phaseColumns = std::min(s, g.filterWidth);
    // Plane column j of column phase b holds input column j * s + b - padLeft: [lo[b], hi[b]) inside the input.
    std::vector<uint64_t> lo(phaseColumns), hi(phaseColumns);
    for (uint64_t b = 0; b < phaseColumns; ++b) {
        const int64_t first = int64_t(b) - g.padLeft, beyond = int64_t(g.inWidth) - first;
        lo[b] = std::min<uint64_t>(width, first >= 0 ? 0 : uint64_t((-first + int64_t(s) - 1) / int64_t(s)));
        hi[b] = std::max(lo[b], std::min<uint64_t>(width, beyond <= 0 ? 0 : uint64_t((beyond + int64_t(s) - 1) / int64_t(s))));
    }
    // At stride 2 with both column phases read: the columns both take from the input, whose
    // cells are the pairs (2j - padLeft, 2j + 1 - padLeft).
    const bool paired = s == 2 && phaseColumns == 2 && std::max(lo[0], lo[1]) < std::min(hi[0], hi[1]);
    const uint64_t pairLo = paired ? std::max(lo[0], lo[1]) : 0, pairHi = paired ? std::min(hi[0], hi[1]) : 0;
    for (uint64_t c = c0; c < c1; ++c)
        for (uint64_t a = 0; a < phaseRows; ++a) {
            float *phaseRow = planes + (c * g.phases() + a * s) * cells;  // column phase b is b planes on
            for (uint64_t i = r0; i < r1; ++i) {
                const int64_t ih = int64_t(i * s + a) - g.padTop;
                const bool inside = ih >= 0 && ih < int64_t(g.inHeight);
                for (uint64_t b = 0; b < phaseColumns; ++b) {
                    float *row = phaseRow + b * cells + i * width;
                    if (!inside || lo[b] == hi[b]) {
                        std::fill(row, row + width, 0.0f);
                    } else {
                        zeroPad(row, width, 0, lo[b]);
                        zeroPad(row, width, hi[b], width);
                    }
                }
                if (!inside)
                    continue;
                const float *HWY_RESTRICT source = x + (c * g.inHeight + uint64_t(ih)) * g.inWidth;
                if (s == 1) {
                    if (lo[0] < hi[0])
                        std::memcpy(phaseRow + i * width + lo[0], source + (int64_t(lo[0]) - g.padLeft),
                                    (hi[0] - lo[0]) * sizeof(float));
                    continue;
                }
                for (uint64_t b = 0; b < phaseColumns; ++b) {
                    float *HWY_RESTRICT row = phaseRow + b * cells + i * width;
                    const int64_t first = int64_t(b) - g.padLeft;
                    // Paired columns are written below, both phases at once.
                    const uint64_t skip0 = paired ? pairLo : hi[b], skip1 = paired ? pairHi : hi[b];
                    for (uint64_t j = lo[b]; j < skip0; ++j)
                        row[j] = source[int64_t(j * s) + first];
                    for (uint64_t j = skip1; j < hi[b]; ++j)
                        row[j] = source[int64_t(j * s) + first];
                }
                if (paired) {
                    const float *HWY_RESTRICT pairs = source + (int64_t(2 * pairLo) - g.padLeft);
                    float *HWY_RESTRICT even = phaseRow + i * width + pairLo, *HWY_RESTRICT odd = even + cells;
                    const uint64_t count = pairHi - pairLo;
                    uint64_t m = 0;
                    for (; m + N <= count; m += N) {
                        V v0, v1;
                        hn::LoadInterleaved2(d, pairs + 2 * m, v0, v1);
                        hn::StoreU(v0, d, even + m);
                        hn::StoreU(v1, d, odd + m);
                    }
                    for (; m < count; ++m) {
                        even[m] = pairs[2 * m];
                        odd[m] = pairs[2 * m + 1];
                    }
                }
            }
        }
}

uint64_t DirectTileWidthTarget() { return kTileVectors * hn::Lanes(D()); }

int64_t directConvolutionCompiledTargetKernel() { return HWY_TARGET; }

}  // namespace HWY_NAMESPACE
}  // namespace KavoImplementation
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace KavoImplementation {

HWY_EXPORT(DirectConvolutionBlockTarget);
HWY_EXPORT(DirectTileWidthTarget);
HWY_EXPORT(FillPlaneRowsTarget);
HWY_EXPORT(directConvolutionCompiledTargetKernel);

DirectGeometry directGeometry(uint64_t channels, uint64_t outChannels, uint64_t inHeight, uint64_t inWidth, uint64_t outHeight,
                              uint64_t outWidth, uint64_t filterHeight, uint64_t filterWidth, uint64_t stride, int64_t padTop,
                              int64_t padLeft) {
    DirectGeometry g;
    g.channels = channels;
    g.outChannels = outChannels;
    g.inHeight = inHeight;
    g.inWidth = inWidth;
    g.outHeight = outHeight;
    g.outWidth = outWidth;
    g.filterHeight = filterHeight;
    g.filterWidth = filterWidth;
    g.stride = stride;
    g.padTop = padTop;
    g.padLeft = padLeft;
    // Output (oh, ow) at tap (kh, kw) reads plane cell (oh + kh / s, ow + kw / s).
    g.planeHeight = outHeight + (filterHeight - 1) / stride;
    g.planeWidth = outWidth + (filterWidth - 1) / stride;
    g.outChannelCells = outHeight * outWidth;
    return g;
}

DirectGeometry directSharingPads(const DirectGeometry &g) {
    if (g.stride != 1)
        return g;
    const int64_t padRight = int64_t(g.planeWidth) - g.padLeft - int64_t(g.inWidth);
    // A row still holds every output column: at most filterWidth - 1 cells fewer.
    const int64_t shared = std::min<int64_t>(
        {g.padLeft, padRight, int64_t(g.filterWidth) - 1, int64_t(DirectGeometry::kMaxSharedPads)});
    DirectGeometry narrowed = g;
    if (shared > 0)
        narrowed.planeWidth -= uint64_t(shared);
    return narrowed;
}

DirectGeometry directBand(const DirectGeometry &g, uint64_t row0, uint64_t row1) {
    DirectGeometry band = g;
    band.outHeight = row1 - row0;
    band.planeHeight = band.outHeight + (g.filterHeight - 1) / g.stride;
    // Plane row i of the band is plane row row0 + i of the image.
    band.padTop = g.padTop - int64_t(row0 * g.stride);
    return band;
}

namespace {
std::atomic<uint64_t> directStages{0};
}  // namespace

void directStageStarted() { directStages.fetch_add(1, std::memory_order_relaxed); }

uint64_t directConvolutionStagesRun() { return directStages.load(std::memory_order_relaxed); }

uint64_t directThreadNumber() {
    static std::atomic<uint64_t> numbers{0};
    thread_local const uint64_t number = numbers.fetch_add(1, std::memory_order_relaxed);
    return number;
}

namespace {

void zeroPlaneSlack(const DirectGeometry &g, float *planes) {
    std::fill(planes + g.channels * g.phases() * g.planeCells(), planes + g.planeElements(), 0.0f);
}

}  // namespace

void directFillPlanes(const DirectGeometry &g, const float *x, float *planes, uint64_t c0, uint64_t c1) {
    HWY_DYNAMIC_DISPATCH(FillPlaneRowsTarget)(g, x, planes, c0, c1, 0, g.planeHeight);
    if (c1 == g.channels && c1 > c0)
        zeroPlaneSlack(g, planes);
}

void directFillPlaneRows(const DirectGeometry &g, const float *x, float *planes, uint64_t r0, uint64_t r1) {
    HWY_DYNAMIC_DISPATCH(FillPlaneRowsTarget)(g, x, planes, 0, g.channels, r0, r1);
    if (r1 == g.planeHeight && r1 > r0)
        zeroPlaneSlack(g, planes);
}

void directConvolutionBlock(const DirectGeometry &g, const float *planes, const float *w, float *y, uint64_t k0, uint64_t k1,
                            uint64_t p0, uint64_t p1, const ChannelEpilogue<float> *epilogue, uint64_t at) {
    HWY_DYNAMIC_DISPATCH(DirectConvolutionBlockTarget)(g, planes, w, y, k0, k1, p0, p1, epilogue, at);
}

uint64_t directTileWidth() { return HWY_DYNAMIC_DISPATCH(DirectTileWidthTarget)(); }

int64_t directConvolutionCompiledTarget() { return HWY_DYNAMIC_DISPATCH(directConvolutionCompiledTargetKernel)(); }

}  // namespace KavoImplementation
#endif
