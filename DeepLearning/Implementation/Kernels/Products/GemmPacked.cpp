#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "DeepLearning/Implementation/Kernels/Products/GemmPacked.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "DeepLearning/Implementation/Kernels/Products/GemmPacked.h"
#include "DeepLearning/Implementation/Kernels/Products/GemmFinish-inl.h"
#include "DeepLearning/Implementation/Kernels/Products/ProductScratch.h"
#include "Utilities/Common/ThreadPool.h"

HWY_BEFORE_NAMESPACE();
namespace KavoImplementation {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<float>;
using V = hn::Vec<D>;

// The register tile: 6 rows by two vectors of C, twelve accumulators, with the two vectors of B
// and one broadcast of A the sixteen registers of AVX2 (AVX-512 has room to spare).
constexpr size_t kTileRows = 6;
constexpr size_t kTileVectors = 2;
// The packed B a product holds at once, in floats; wider products are done in column chunks.
constexpr size_t kMaxPackedB = size_t(1) << 21;
// The largest copy of B, in floats, that a task packs for itself when other tasks need it too.
constexpr size_t kMaxPrivateB = size_t(1) << 20;
// The packed B, in floats, that a task keeps in its core's L2 (512 KiB) beside a block of A.
constexpr size_t kPanelsInL2 = size_t(1) << 16;
// Packing one value costs about this many multiply-adds of the kernel: into a buffer of the
// packing thread's own, and into the shared buffer of B, whose lines the other threads read and so
// hold in their caches (each write must take the line back) and whose reads are spread over
// threads that mostly miss.
constexpr double kPackCost = 16.0;
constexpr double kSharedPackCost = 48.0;

struct Product {
    bool ta, tb;
    size_t m, n, k;
    float alpha, beta;
    const float *a;
    size_t lda;
    const float *b;
    size_t ldb;
    float *c;
    size_t ldc;
    const GemmEpilogue<float> *epilogue;
    size_t tileColumns;  // columns of a register tile: two vectors
    size_t depthBlock;   // rows of B in one packed panel
    size_t rowBlock;     // rows of A packed at once
};

// Depth blocks of up to 1024, split evenly (a depth of 1025 is two blocks of 513): few passes over
// C, and a panel of B streams from L2 as the tile runs down it (measured: 1024 beat 256-768 by
// 3-7% on one core). A block of A, rowBlock x depthBlock, about 192 KiB, stays in L2.
Product describe(bool ta, bool tb, size_t m, size_t n, size_t k, float alpha, const float *a, size_t lda, const float *b, size_t ldb,
                 float beta, float *c, size_t ldc, const GemmEpilogue<float> *epilogue) {
    const D d;
    constexpr size_t kMaxDepth = 1024, kBlockA = 49152;
    const size_t tileColumns = kTileVectors * hn::Lanes(d);
    const size_t depthBlocks = (k + kMaxDepth - 1) / kMaxDepth, depthBlock = (k + depthBlocks - 1) / depthBlocks;
    const size_t rowBlock = std::clamp<size_t>(kBlockA / depthBlock / kTileRows * kTileRows, kTileRows, 40 * kTileRows);
    return Product{ta, tb, m, n, k, alpha, beta, a, lda, b, ldb, c, ldc, epilogue, tileColumns, depthBlock, rowBlock};
}

// `count` panels of op(B) from column j, rows [p0, p0 + depth): each panel tileColumns wide, laid
// out row after row, one panel after another; columns past n are zeros.
void packPanelsB(const Product &P, size_t p0, size_t depth, size_t j, size_t count, float *HWY_RESTRICT out) {
    const D d;
    const size_t N = hn::Lanes(d), width = P.tileColumns, panelSize = depth * width;
    const size_t columns = std::min(count * width, P.n - j), fullPanels = columns / width;
    if (!P.tb) {
        // Row by row, so that each row of B is read as one contiguous run.
        const float *src = P.b + p0 * P.ldb + j;
        for (size_t p = 0; p < depth; ++p, src += P.ldb) {
            for (size_t panel = 0; panel < fullPanels; ++panel)
                for (size_t v = 0; v < width; v += N)
                    hn::Store(hn::LoadU(d, src + panel * width + v), d, out + panel * panelSize + p * width + v);
            if (fullPanels < count) {
                float *row = out + fullPanels * panelSize + p * width;
                const size_t rest = columns - fullPanels * width;
                for (size_t q = 0; q < rest; ++q)
                    row[q] = src[fullPanels * width + q];
                for (size_t q = rest; q < width; ++q)
                    row[q] = 0.0f;
            }
        }
        return;
    }
    // op(B) = B^T: column j of op(B) is row j of B, contiguous in p.
    for (size_t q = 0; q < count * width; ++q) {
        float *panel = out + q / width * panelSize + q % width;
        if (q >= columns) {
            for (size_t p = 0; p < depth; ++p)
                panel[p * width] = 0.0f;
            continue;
        }
        const float *src = P.b + (j + q) * P.ldb + p0;
        for (size_t p = 0; p < depth; ++p)
            panel[p * width] = src[p];
    }
}

// Rows [p0, p1) of a row-major B, every one of the chunk's `panels` panels from column0, into
// packed B laid out as the shared pass holds it. Each row of B is read whole, one contiguous run,
// where packing a few panels at a time would read a short piece of every row (a new page each,
// which the hardware does not fetch ahead).
void packRowsB(const Product &P, size_t p0, size_t p1, size_t column0, size_t panels, float *HWY_RESTRICT packedB) {
    const D d;
    const size_t N = hn::Lanes(d), width = P.tileColumns;
    const size_t columns = std::min(panels * width, P.n - column0), fullPanels = columns / width;
    for (size_t p = p0; p < p1; ++p) {
        const size_t pc = p / P.depthBlock * P.depthBlock, depth = std::min(P.depthBlock, P.k - pc);
        const float *src = P.b + p * P.ldb + column0;
        float *out = packedB + pc * panels * width + (p - pc) * width;
        for (size_t panel = 0; panel < fullPanels; ++panel, src += width, out += depth * width)
            for (size_t v = 0; v < width; v += N)
                hn::Store(hn::LoadU(d, src + v), d, out + v);
        if (fullPanels < panels) {
            const size_t rest = columns - fullPanels * width;
            for (size_t q = 0; q < rest; ++q)
                out[q] = src[q];
            for (size_t q = rest; q < width; ++q)
                out[q] = 0.0f;
        }
    }
}

// Rows [i0, i0 + rows) and depth [p0, p0 + depth) of op(A) = A^T as tiles of kTileRows rows, each
// tile one depth step after another (its kTileRows values of a step together, as A holds them);
// rows past the end are zeros.
void packTransposedA(const Product &P, size_t i0, size_t rows, size_t p0, size_t depth, float *HWY_RESTRICT out) {
    const size_t fullTiles = rows / kTileRows, rest = rows % kTileRows, tileSize = depth * kTileRows;
    // Each step reads a run of another row of A, far from the last: ask for the run a few steps
    // ahead so that the loop does not wait on each row in turn.
    constexpr size_t kAhead = 8;
    for (size_t p = 0; p < depth; ++p) {
        const float *src = P.a + (p0 + p) * P.lda + i0;
        if (p + kAhead < depth)
            for (size_t i = 0; i < rows; i += 16)
                hwy::Prefetch(src + kAhead * P.lda + i);
        float *to = out + p * kTileRows;
        for (size_t t = 0; t < fullTiles; ++t, src += kTileRows, to += tileSize)
            std::memcpy(to, src, kTileRows * sizeof(float));
        if (rest)
            for (size_t r = 0; r < kTileRows; ++r)
                to[r] = r < rest ? src[r] : 0.0f;
    }
}

// The last tile of a row-major A cut short by its last row: its rows copied out and the rest of
// the tile zeros, so that the kernel reads nothing past A.
void packShortTile(const Product &P, size_t i0, size_t rows, size_t p0, size_t depth, float *HWY_RESTRICT out) {
    for (size_t r = 0; r < kTileRows; ++r) {
        if (r < rows)
            std::memcpy(out + r * depth, P.a + (i0 + r) * P.lda + p0, depth * sizeof(float));
        else
            std::memset(out + r * depth, 0, depth * sizeof(float));
    }
}

// A whole tile of the first depth block with beta = 0 and at most a bias and ReLU after it (a
// layer's forward product): the bias vectors and the choice of steps hoisted out of the tile's
// loop. The generic store below tests each epilogue pointer and reloads alpha and beta per vector,
// about as long as the multiply-adds of a 256-deep tile take on their own. The same operations in
// the same order as combine() and epilogue(), and the same bits: alpha = 1 skips its exact
// multiplication, and a bias is only added to an unscaled sum, where the compiler has no
// multiplication to fuse the addition into (alpha * sum + bias as one multiply-add would round
// once where the other kernels round twice).
template <size_t kVectors, bool kScale, bool kBias, bool kRelu>
HWY_INLINE void storeFreshTile(const Product &P, const V (&sum)[kTileRows][kTileVectors], size_t i, size_t j, const float *bias) {
    static_assert(!(kScale && kBias));
    const D d;
    const size_t N = hn::Lanes(d);
    const V alpha = hn::Set(d, P.alpha);
    V biasVector[kVectors];
    for (size_t v = 0; v < kVectors; ++v)
        biasVector[v] = kBias ? hn::LoadU(d, bias + j + v * N) : hn::Zero(d);
    for (size_t r = 0; r < kTileRows; ++r) {
        float *out = P.c + (i + r) * P.ldc + j;
        for (size_t v = 0; v < kVectors; ++v) {
            V x = sum[r][v];
            if constexpr (kScale)
                x = hn::Mul(x, alpha);
            if constexpr (kBias)
                x = hn::Add(x, biasVector[v]);
            if constexpr (kRelu)
                x = hn::IfThenElseZero(hn::Or(hn::Gt(x, hn::Zero(d)), hn::IsNaN(x)), x);
            hn::StoreU(x, d, out + v * N);
        }
    }
}

// Adds a tile's sums into C (kVectors vectors wide; rows x columns of it inside C) as
// GemmFinish-inl.h says. A tile cut short by the edge of C goes through a buffer one row at a
// time, with the same vector operations as a full tile, so an element's bits do not depend on
// where the tile's edge falls.
template <size_t kVectors>
HWY_INLINE void storeTile(const Product &P, const V (&sum)[kTileRows][kTileVectors], size_t i, size_t j, size_t rows,
                          size_t columns, bool first, bool last) {
    namespace gf = gemm_finish;
    const D d;
    const size_t N = hn::Lanes(d);
    const GemmEpilogue<float> *e = last && P.epilogue && !P.epilogue->empty() ? P.epilogue : nullptr;
    const bool gelu = e && e->activation == GemmActivation::Gelu, vectorEpilogue = e && !gelu;
    const bool bias = vectorEpilogue && e->bias, relu = vectorEpilogue && e->activation == GemmActivation::Relu;
    const bool scale = P.alpha != 1.0f;
    const bool fresh = first && P.beta == 0.0f && !(vectorEpilogue && (e->preActivation || e->residual)) && !(bias && scale);
    if (rows == kTileRows && columns == kVectors * N && fresh) {
        const float *b = bias ? e->bias : nullptr;
        if (bias)
            relu ? storeFreshTile<kVectors, false, true, true>(P, sum, i, j, b) : storeFreshTile<kVectors, false, true, false>(P, sum, i, j, b);
        else if (scale)
            relu ? storeFreshTile<kVectors, true, false, true>(P, sum, i, j, b) : storeFreshTile<kVectors, true, false, false>(P, sum, i, j, b);
        else
            relu ? storeFreshTile<kVectors, false, false, true>(P, sum, i, j, b) : storeFreshTile<kVectors, false, false, false>(P, sum, i, j, b);
    } else if (rows == kTileRows && columns == kVectors * N) {
        for (size_t r = 0; r < kTileRows; ++r) {
            float *out = P.c + (i + r) * P.ldc + j;
            for (size_t v = 0; v < kVectors; ++v) {
                V x = gf::combine(sum[r][v], out + v * N, P.alpha, P.beta, first);
                if (vectorEpilogue)
                    x = gf::epilogue(x, *e, e->bias ? e->bias + j + v * N : nullptr,
                                     e->preActivation ? e->preActivation + (i + r) * e->ldPreActivation + j + v * N : nullptr,
                                     e->residual ? e->residual + (i + r) * e->ldResidual + j + v * N : nullptr);
                hn::StoreU(x, d, out + v * N);
            }
        }
    } else {
        constexpr size_t kRow = kTileVectors * HWY_MAX_BYTES / sizeof(float);
        HWY_ALIGN float cRow[kRow] = {}, biasRow[kRow] = {}, preRow[kRow] = {}, residualRow[kRow] = {};
        if (vectorEpilogue && e->bias)
            std::memcpy(biasRow, e->bias + j, columns * sizeof(float));
        for (size_t r = 0; r < rows; ++r) {
            float *out = P.c + (i + r) * P.ldc + j;
            if (!first || P.beta != 0.0f)
                std::memcpy(cRow, out, columns * sizeof(float));
            if (vectorEpilogue && e->residual)
                std::memcpy(residualRow, e->residual + (i + r) * e->ldResidual + j, columns * sizeof(float));
            for (size_t v = 0; v < kVectors; ++v) {
                V x = gf::combine(sum[r][v], cRow + v * N, P.alpha, P.beta, first);
                if (vectorEpilogue)
                    x = gf::epilogue(x, *e, e->bias ? biasRow + v * N : nullptr, e->preActivation ? preRow + v * N : nullptr,
                                     e->residual ? residualRow + v * N : nullptr);
                hn::Store(x, d, cRow + v * N);
            }
            std::memcpy(out, cRow, columns * sizeof(float));
            if (vectorEpilogue && e->preActivation)
                std::memcpy(e->preActivation + (i + r) * e->ldPreActivation + j, preRow, columns * sizeof(float));
        }
    }
    if (gelu)
        for (size_t r = 0; r < rows; ++r)
            for (size_t q = 0; q < columns; ++q) {
                float *out = P.c + (i + r) * P.ldc + j + q;
                *out = gf::epilogueScalar(*e, *out, e->bias ? e->bias[j + q] : 0.0f,
                                          e->preActivation ? e->preActivation + (i + r) * e->ldPreActivation + j + q : nullptr,
                                          e->residual ? e->residual + (i + r) * e->ldResidual + j + q : nullptr);
            }
}

// Lines of the next panel of B one tile asks for per kPrefetchSteps depth steps (below).
constexpr size_t kPrefetchSteps = 8;
HWY_INLINE size_t prefetchLines() { return std::max<size_t>(1, kTileVectors * hn::Lanes(D()) / 16); }

// sum = A tile times B panel (depth x two vectors, packed). The tile's value of row r at depth
// step p is at a[r * aStride + p] (kStepMajor false: A itself, row-major, or a short tile copied
// out) or at a[p * kTileRows + r] (kStepMajor: a packed transposed A).
// Every kPrefetchSteps steps the tile also asks for prefetchLines() lines from `ahead` on into L2:
// its slice of the panel the next tiles run down, which otherwise comes from L3 while the first
// of them waits on it (a 4096-deep panel's first tile took about twice as long as the others).
// Not inlined: inside the task's loops, values the compiler keeps there for storing tiles (alpha's
// broadcast) take one of AVX2's sixteen registers, and three of the twelve sums went through the
// stack every eight steps, the next step's multiply-add waiting on the store (one core, 2048^3:
// 3.6% faster on its own).
template <bool kStepMajor>
HWY_NOINLINE void multiplyTile(size_t depth, const float *HWY_RESTRICT a, size_t aStride, const float *HWY_RESTRICT b,
                             const float *ahead, V (&sum)[kTileRows][kTileVectors]) {
    const D d;
    const size_t N = hn::Lanes(d), lines = prefetchLines();
    const size_t rowStep = kStepMajor ? 1 : aStride, depthStep = kStepMajor ? kTileRows : 1;
    const float *HWY_RESTRICT a0 = a, *HWY_RESTRICT a1 = a + rowStep, *HWY_RESTRICT a2 = a + 2 * rowStep;
    const float *HWY_RESTRICT a3 = a + 3 * rowStep, *HWY_RESTRICT a4 = a + 4 * rowStep, *HWY_RESTRICT a5 = a + 5 * rowStep;
    V c00 = hn::Zero(d), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00;
    V c30 = c00, c31 = c00, c40 = c00, c41 = c00, c50 = c00, c51 = c00;
    size_t at = 0;
    auto step = [&] {
        const V b0 = hn::Load(d, b), b1 = hn::Load(d, b + N);
        V x = hn::Set(d, a0[at]);
        c00 = hn::MulAdd(x, b0, c00);
        c01 = hn::MulAdd(x, b1, c01);
        x = hn::Set(d, a1[at]);
        c10 = hn::MulAdd(x, b0, c10);
        c11 = hn::MulAdd(x, b1, c11);
        x = hn::Set(d, a2[at]);
        c20 = hn::MulAdd(x, b0, c20);
        c21 = hn::MulAdd(x, b1, c21);
        x = hn::Set(d, a3[at]);
        c30 = hn::MulAdd(x, b0, c30);
        c31 = hn::MulAdd(x, b1, c31);
        x = hn::Set(d, a4[at]);
        c40 = hn::MulAdd(x, b0, c40);
        c41 = hn::MulAdd(x, b1, c41);
        x = hn::Set(d, a5[at]);
        c50 = hn::MulAdd(x, b0, c50);
        c51 = hn::MulAdd(x, b1, c51);
        at += depthStep;
        b += 2 * N;
    };
    size_t p = 0;
    for (; p + kPrefetchSteps <= depth; p += kPrefetchSteps) {
        for (size_t line = 0; line < lines; ++line, ahead += 16)
            __builtin_prefetch(ahead, 0, 2);
        for (size_t s = 0; s < kPrefetchSteps; ++s)
            step();
    }
    for (; p < depth; ++p)
        step();
    sum[0][0] = c00, sum[0][1] = c01, sum[1][0] = c10, sum[1][1] = c11, sum[2][0] = c20, sum[2][1] = c21;
    sum[3][0] = c30, sum[3][1] = c31, sum[4][0] = c40, sum[4][1] = c41, sum[5][0] = c50, sum[5][1] = c51;
}

// The same for a panel whose columns fit in one vector (the last panel of a narrow product, n =
// 17, 33, 65, 97): one vector per row, half the multiply-adds of the full tile. The panel keeps
// its two-vector layout, of which the first vector is read.
template <bool kStepMajor>
HWY_INLINE void multiplyNarrowTile(size_t depth, const float *HWY_RESTRICT a, size_t aStride, const float *HWY_RESTRICT b,
                                   V (&sum)[kTileRows][kTileVectors]) {
    const D d;
    const size_t N = hn::Lanes(d);
    const size_t rowStep = kStepMajor ? 1 : aStride, depthStep = kStepMajor ? kTileRows : 1;
    const float *HWY_RESTRICT a0 = a, *HWY_RESTRICT a1 = a + rowStep, *HWY_RESTRICT a2 = a + 2 * rowStep;
    const float *HWY_RESTRICT a3 = a + 3 * rowStep, *HWY_RESTRICT a4 = a + 4 * rowStep, *HWY_RESTRICT a5 = a + 5 * rowStep;
    V c0 = hn::Zero(d), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0;
    for (size_t p = 0, at = 0; p < depth; ++p, at += depthStep, b += 2 * N) {
        const V b0 = hn::Load(d, b);
        c0 = hn::MulAdd(hn::Set(d, a0[at]), b0, c0);
        c1 = hn::MulAdd(hn::Set(d, a1[at]), b0, c1);
        c2 = hn::MulAdd(hn::Set(d, a2[at]), b0, c2);
        c3 = hn::MulAdd(hn::Set(d, a3[at]), b0, c3);
        c4 = hn::MulAdd(hn::Set(d, a4[at]), b0, c4);
        c5 = hn::MulAdd(hn::Set(d, a5[at]), b0, c5);
    }
    sum[0][0] = c0, sum[1][0] = c1, sum[2][0] = c2, sum[3][0] = c3, sum[4][0] = c4, sum[5][0] = c5;
}

// Per thread: a block of A, the panels of B a task packs for itself, and all of B as the thread
// that calls a product packs it for every thread.
thread_local ProductScratch aScratch, bScratch, packedScratch;

// One task: rows [i0, i1) of C against panels [panel0, panel0 + panelCount) of packed B, whose
// depth block starting at pc holds `stride` panels from pc * stride * tileColumns. Row blocks
// outermost, so that a block's rows of C stay in cache over the depth blocks.
void multiplyTask(const Product &P, const float *HWY_RESTRICT packedB, size_t stride, size_t panel0, size_t panelCount,
                  size_t column0, size_t i0, size_t i1, float *HWY_RESTRICT a) {
    const size_t width = P.tileColumns, N = hn::Lanes(D());
    // The task's tiles in row blocks of even size: a short last block (a task of 114 tiles in
    // blocks of 8 left one of 2) streams all the panels of B from L3 for a few tiles.
    if (i1 <= i0)
        return;
    const size_t taskTiles = (i1 - i0 + kTileRows - 1) / kTileRows, blockTiles = P.rowBlock / kTileRows;
    const size_t blocks = (taskTiles + blockTiles - 1) / blockTiles, rowBlock = (taskTiles + blocks - 1) / blocks * kTileRows;
    for (size_t ic = i0; ic < i1; ic += rowBlock) {
        const size_t rows = std::min(rowBlock, i1 - ic);
        for (size_t pc = 0; pc < P.k; pc += P.depthBlock) {
            const size_t depth = std::min(P.depthBlock, P.k - pc);
            const bool first = pc == 0, last = pc + depth == P.k;
            // A row-major A is read in place, a tile's rows lda apart, all but a last short tile;
            // a transposed A is packed.
            const float *aRows = P.a + ic * P.lda + pc;
            if (P.ta)
                packTransposedA(P, ic, rows, pc, depth, a);
            else if (rows % kTileRows) {
                packShortTile(P, ic + rows / kTileRows * kTileRows, rows % kTileRows, pc, depth, a);
            }
            const float *block = packedB + pc * stride * width + panel0 * depth * width;
            for (size_t panel = 0; panel < panelCount; ++panel) {
                const float *b = block + panel * depth * width;
                // The panel the tiles run down next: this block's next one, the next depth
                // block's first, or the first of depth block 0, where the next row block starts.
                const size_t nextDepth = panel + 1 < panelCount ? depth : pc + depth < P.k ? std::min(P.depthBlock, P.k - pc - depth)
                                                                                            : std::min(P.depthBlock, P.k);
                const float *next = panel + 1 < panelCount ? b + depth * width
                                    : pc + depth < P.k     ? packedB + (pc + depth) * stride * width + panel0 * nextDepth * width
                                                           : packedB + panel0 * nextDepth * width;
                // Each tile's slice of it: depth / kPrefetchSteps prefetches of prefetchLines()
                // lines; tiles past the panel's end ask again for its last slice, already cached.
                const size_t slice = depth / kPrefetchSteps * prefetchLines() * 16, nextSize = nextDepth * width;
                const size_t slices = slice ? std::max<size_t>(1, nextSize / slice) : 1;
                const size_t j = column0 + (panel0 + panel) * width, columns = std::min(width, P.n - j);
                for (size_t t = 0; t < rows; t += kTileRows) {
                    // The tile's rows of C lie a row of C apart (4 KiB for 1024 columns) and are
                    // not in L1: fetch them while the tile is computed.
                    for (size_t r = 0; r < std::min(kTileRows, rows - t); ++r) {
                        hwy::Prefetch(P.c + (ic + t + r) * P.ldc + j);
                        hwy::Prefetch(P.c + (ic + t + r) * P.ldc + j + width - 1);
                    }
                    V sum[kTileRows][kTileVectors];
                    const size_t tileRows = std::min(kTileRows, rows - t);
                    const float *aTile = P.ta ? a + t * depth : tileRows == kTileRows ? aRows + t * P.lda : a;
                    const size_t aStride = P.ta ? 0 : tileRows == kTileRows ? P.lda : depth;
                    const float *ahead = next + std::min(t / kTileRows, slices - 1) * slice;
                    if (columns <= N) {
                        if (P.ta)
                            multiplyNarrowTile<true>(depth, aTile, aStride, b, sum);
                        else
                            multiplyNarrowTile<false>(depth, aTile, aStride, b, sum);
                        storeTile<1>(P, sum, ic + t, j, tileRows, columns, first, last);
                    } else {
                        if (P.ta)
                            multiplyTile<true>(depth, aTile, aStride, b, ahead, sum);
                        else
                            multiplyTile<false>(depth, aTile, aStride, b, ahead, sum);
                        storeTile<kTileVectors>(P, sum, ic + t, j, tileRows, columns, first, last);
                    }
                }
            }
        }
    }
}

// How the work is cut: rowTasks x panelTasks tasks, the row tiles and the panels dealt out as
// evenly as they go (task sizes differ by one tile or panel at most), so that tasks as many as
// the threads, or a multiple of them, keep every thread busy to the end. With `shared`, B is
// packed once by all threads before the tasks run; otherwise each task packs its own panels (no
// task shares a panel with another when the split is by columns only, so nothing is packed twice
// and one pass over the pool suffices).
struct Split {
    size_t rowTiles, panels, rowTasks, panelTasks;
    bool shared;
    // Tiles [first, last) of row task `task`, or panels of panel task `task`.
    static std::pair<size_t, size_t> share(size_t count, size_t tasks, size_t task) {
        return {count * task / tasks, count * (task + 1) / tasks};
    }
    std::pair<size_t, size_t> tilesOf(size_t rowTask) const { return share(rowTiles, rowTasks, rowTask); }
    std::pair<size_t, size_t> panelsOf(size_t panelTask) const { return share(panels, panelTasks, panelTask); }
};

// The grid whose slowest task is quickest, in multiply-adds: its own tiles, the packing of its
// rows of A, and either the packing of its panels or its share of packing all of B plus one more
// pass over the pool.
Split chooseSplit(const Product &P, size_t rowTiles, size_t panels, size_t pieces) {
    // What one more pass over the pool costs, in multiply-adds of one thread (a few microseconds).
    constexpr double kPassCost = 2.0e5;
    const double k = double(P.k), width = double(P.tileColumns);
    Split best{rowTiles, panels, 1, 1, false};
    double bestCost = -1.0;
    for (size_t r = 1; r <= std::min(pieces, rowTiles); ++r) {
        const size_t q = std::min(pieces / r, panels);
        const size_t tiles = (rowTiles + r - 1) / r, panelsEach = (panels + q - 1) / q;
        const double rows = double(tiles * kTileRows), columns = double(panelsEach) * width;
        const double own = rows * columns * k + kPackCost * (rows + columns) * k;
        const double shared = rows * columns * k + kPackCost * rows * k + kSharedPackCost * k * double(panels) * width / double(pieces) + kPassCost;
        // Copies of B private to each task past 4 MiB crowd each other out of the shared L3 (a
        // 4096^3 product on two threads: 9% slower than one shared copy).
        const bool privateFits = double(panelsEach) * width * k <= double(kMaxPrivateB);
        const bool useShared = r > 1 && (shared < own || !privateFits);
        const double cost = useShared ? shared : own;
        if (bestCost < 0.0 || cost < bestCost) {
            bestCost = cost;
            best = Split{rowTiles, panels, r, q, useShared};
        }
    }
    // A split over a shared B costs nothing more in smaller tasks: cut its rows three times as
    // fine (tasks of at least four tiles, a whole multiple of the threads), so that threads that
    // are late or lose their CPU for a while (a batch loader, another process) hand their part to
    // the others instead of holding the product back. Measured: a 784-256-256-10 epoch at batch
    // 1024 on 8 threads, 0.243 -> 0.224 s. A 1024^3 product on 8 threads was cut 4 x 2 (its
    // columns in two), tasks of 4 ms; a per-thread timeline shows a thread losing its CPU for
    // 3 ms, which those tasks add whole to the product's time, and 24 x 2 tasks hand to the others.
    if (best.shared) {
        constexpr size_t kOversplit = 3, kMinTiles = 4;
        const size_t rounds = std::clamp<size_t>(rowTiles / (kMinTiles * pieces), 1, kOversplit);
        // Where a task's columns of B outgrow its L2 and four panels or more of all the depth fit
        // in kPanelsInL2, cut the columns into groups that fit instead, so that the task's panels
        // stay in L2 while its row blocks run down them, instead of coming again from L3 for each
        // block; row tasks then make up the count (below). Only for an A read in place and tasks
        // of four row blocks or more: a transposed A is packed again for each group, and a few row
        // blocks do not repay reading A once per group. Measured on 8 threads: 1024^3, 24 x 2 tasks -> 2 x 16, 7-11% faster; 1000 x 700 x
        // 1000 as 8 x 11 tasks of 126 rows 7% slower, 784 x 256 x 1024 with A transposed 9%
        // slower, a 2048-deep product (two panels fit) 5% slower: those are left as they were.
        const size_t fit = kPanelsInL2 / (P.k * P.tileColumns);
        Split grouped = best;
        if (!P.ta && fit >= 4 && (panels + best.panelTasks - 1) / best.panelTasks > fit) {
            grouped.panelTasks = (panels + fit - 1) / fit;
            // Of the counts that deal out to the threads best, the most row tasks that keep four
            // row blocks each: tasks as small as pay, so that a thread that is late at the end holds
            // the product back by little (1024^3 on 8 threads beside a build, 2 x 16 -> 5 x 16
            // tasks: 10% faster; 4096 x 1024 x 1024 on a quiet machine, 2 x 16 -> 21 x 16: 9%).
            const size_t least = std::min(rowTiles, std::max<size_t>(1, (rounds * pieces + grouped.panelTasks - 1) / grouped.panelTasks));
            const size_t finest = std::max(least, std::min(rowTiles, rowTiles * kTileRows / (4 * P.rowBlock)));
            const size_t most = std::min(rowTiles, std::max(least + pieces - 1, finest));
            auto idle = [&](size_t r) {
                return double((r * grouped.panelTasks + pieces - 1) / pieces * pieces) / double(r * grouped.panelTasks);
            };
            grouped.rowTasks = least;
            for (size_t r = least + 1; r <= most; ++r) {
                const double now = idle(r), before = idle(grouped.rowTasks);
                if (now < before - 1e-9 || (r <= finest && now <= before + 1e-9))
                    grouped.rowTasks = r;
            }
        }
        if (grouped.panelTasks != best.panelTasks && rowTiles / grouped.rowTasks * kTileRows >= 4 * P.rowBlock)
            best = grouped;
        else
            best.rowTasks = std::max(best.rowTasks, std::min(rowTiles, rounds * pieces));
    }
    return best;
}

// The packing of one chunk of B into the buffer every task reads, in about two units per thread:
// ranges of whole rows of a row-major B, or groups of panels of each depth block of a transposed
// one (whose columns are its rows). The depth block starting at pc holds its panels one after
// another from pc * panels * width.
struct SharedPacking {
    const Product *P;
    size_t panels, column0;
    float *packedB;
    size_t units, rowsEach, groups, groupPanels;

    SharedPacking(const Product &product, size_t panelCount, size_t firstColumn, float *buffer, size_t pieces)
        : P(&product), panels(panelCount), column0(firstColumn), packedB(buffer) {
        const size_t k = P->k, depthBlocks = (k + P->depthBlock - 1) / P->depthBlock;
        rowsEach = (k + 2 * pieces - 1) / (2 * pieces);
        groups = std::min(panels, (2 * pieces + depthBlocks - 1) / depthBlocks);
        groupPanels = (panels + groups - 1) / groups;
        units = P->tb ? depthBlocks * groups : (k + rowsEach - 1) / rowsEach;
    }

    void run(size_t unit) const {
        const size_t k = P->k, width = P->tileColumns;
        if (!P->tb) {
            packRowsB(*P, unit * rowsEach, std::min(k, (unit + 1) * rowsEach), column0, panels, packedB);
            return;
        }
        const size_t block = unit / groups, panel = unit % groups * groupPanels;
        if (panel >= panels)
            return;
        const size_t pc = block * P->depthBlock, depth = std::min<size_t>(P->depthBlock, k - pc);
        packPanelsB(*P, pc, depth, column0 + panel * width, std::min(groupPanels, panels - panel),
                    packedB + pc * panels * width + panel * depth * width);
    }
};

// One chunk of B (`panels` panels from column0) and how its work is cut.
struct Chunk {
    size_t panels, column0;
    Split split;
    size_t tasks() const { return split.rowTasks * split.panelTasks; }
};

// Task `task` of a chunk: its rows of C against its panels, from the chunk's shared packed B or,
// for a split without one, from the task's own packing of its panels into bOwn.
void runTask(const Product &P, const Chunk &chunk, size_t task, const float *packedB, float *bOwn, float *aBlock) {
    const Split &split = chunk.split;
    const auto [t0, t1] = split.tilesOf(task / split.panelTasks);
    const size_t i0 = t0 * kTileRows, i1 = std::min<size_t>(P.m, t1 * kTileRows);
    const auto [p0, p1] = split.panelsOf(task % split.panelTasks);
    if (split.shared) {
        multiplyTask(P, packedB, chunk.panels, p0, p1 - p0, chunk.column0, i0, i1, aBlock);
        return;
    }
    const size_t width = P.tileColumns, count = p1 - p0, column = chunk.column0 + p0 * width;
    for (size_t pc = 0; pc < P.k; pc += P.depthBlock)
        packPanelsB(P, pc, std::min<size_t>(P.depthBlock, P.k - pc), column, count, bOwn + pc * count * width);
    multiplyTask(P, bOwn, count, 0, count, column, i0, i1, aBlock);
}

// The largest copy of a chunk's panels that one of its tasks packs for itself, in floats.
size_t ownPanelsFloats(const Product &P, const Chunk &chunk) {
    return chunk.split.shared ? 0 : (chunk.panels + chunk.split.panelTasks - 1) / chunk.split.panelTasks * P.tileColumns * P.k;
}

std::atomic<uint64_t> pipelinedProducts{0};

// A product of several chunks as one parallel pass: the threads claim units in order from a list
// in which the packing of a chunk's shared B (into the other of two buffers) sits halfway through
// the tasks of the chunk before. A task waits for its chunk's packing, and a packing for the
// tasks that last read its buffer, all of which come earlier in the list and so were claimed by
// threads that are running them: nothing waits on a unit that no thread has. Packing and
// multiplying a chunk after another, each chunk ended with its slowest task: a thread that was
// late (a neighbour on its core, a page fault) held all the others back once per chunk, and the
// packing ran with nothing beside it (4096^3 on 8 threads: 13% of the threads' time idle, 2%
// now). Each element of C is still computed by one task in the same order: no bit changes.
void runPipelined(const Product &P, const std::vector<Chunk> &chunks, size_t pieces) {
    size_t sharedFloats = 0, ownFloats = 0;
    for (const Chunk &chunk : chunks) {
        if (chunk.split.shared)
            sharedFloats = std::max(sharedFloats, chunk.panels * P.tileColumns * P.k);
        ownFloats = std::max(ownFloats, ownPanelsFloats(P, chunk));
    }
    float *buffers = sharedFloats ? packedScratch.get(2 * sharedFloats) : nullptr;
    std::vector<SharedPacking> packings;
    for (size_t c = 0; c < chunks.size(); ++c) {
        packings.emplace_back(P, chunks[c].panels, chunks[c].column0, buffers ? buffers + c % 2 * sharedFloats : nullptr, pieces);
        if (!chunks[c].split.shared)
            packings.back().units = 0;
    }
    struct Unit {
        uint32_t chunk, index;  // the chunk, and the unit's number among its packing units or its tasks
        bool packs;
    };
    std::vector<Unit> order;
    auto addPacking = [&](size_t c) {
        for (size_t u = 0; u < packings[c].units; ++u)
            order.push_back({uint32_t(c), uint32_t(u), true});
    };
    addPacking(0);
    for (size_t c = 0; c < chunks.size(); ++c) {
        const size_t tasks = chunks[c].tasks();
        for (size_t t = 0; t < tasks; ++t) {
            if (t == tasks / 2 && c + 1 < chunks.size())
                addPacking(c + 1);
            order.push_back({uint32_t(c), uint32_t(t), false});
        }
        if (tasks < 2 && c + 1 < chunks.size())
            addPacking(c + 1);
    }
    std::vector<std::atomic<size_t>> packed(chunks.size()), finished(chunks.size());
    std::atomic<size_t> next{0};
    auto waitFor = [](const std::atomic<size_t> &count, size_t target) {
        while (count.load(std::memory_order_acquire) < target)
            std::this_thread::yield();
    };
    pipelinedProducts.fetch_add(1, std::memory_order_relaxed);
    parallelFor(0, pieces, 1, [&](uint64_t, uint64_t) {
        // Scratch first: a thread that cannot have it claims no unit, and the others do them all.
        float *aBlock = aScratch.get(P.rowBlock * P.depthBlock);
        float *bOwn = ownFloats ? bScratch.get(ownFloats) : nullptr;
        for (size_t at = next.fetch_add(1, std::memory_order_relaxed); at < order.size();
             at = next.fetch_add(1, std::memory_order_relaxed)) {
            const Unit unit = order[at];
            if (unit.packs) {
                if (unit.chunk >= 2)
                    waitFor(finished[unit.chunk - 2], chunks[unit.chunk - 2].tasks());
                packings[unit.chunk].run(unit.index);
                packed[unit.chunk].fetch_add(1, std::memory_order_release);
                continue;
            }
            waitFor(packed[unit.chunk], packings[unit.chunk].units);
            runTask(P, chunks[unit.chunk], unit.index, packings[unit.chunk].packedB, bOwn, aBlock);
            finished[unit.chunk].fetch_add(1, std::memory_order_release);
        }
    });
}

std::atomic<uint64_t> groupedProducts{0};

// One chunk of a row-major B whose tasks are cut into column groups, as one parallel pass: each
// group's panels are packed by one unit of the list the threads claim from, and a task waits for
// its own group's packing only. Packing all of B first, then the tasks, left every thread waiting
// at the end of the packing pass for the slowest packer and the pool's second pass.
// The list starts with one packing per thread, and the packing of group g + pieces sits just
// before the tasks of group g: by the time a group's tasks are claimed, its packing was claimed
// a round of tasks earlier and is done. With each packing just before its own group's tasks,
// those tasks waited for it (1024^3 on 8 threads: 6% of the threads' time). The last groups, a
// round of tasks or so, are cut three times finer in rows, so that the threads finish close
// together (1024^3 on 8 threads, both together: 7% faster). The packed B and each
// element's sums are the same whatever the order and the cut: no bit changes.
void runGrouped(const Product &P, const Chunk &chunk, size_t pieces) {
    constexpr size_t kFiner = 3, kMinTiles = 4;
    const Split &split = chunk.split;
    const size_t width = P.tileColumns, groups = split.panelTasks;
    float *packedB = packedScratch.get(chunk.panels * width * P.k);
    const size_t ahead = std::min(groups, pieces);
    const size_t finerGroups = std::min(groups, (pieces + split.rowTasks - 1) / split.rowTasks);
    const size_t finerRowTasks = std::clamp(split.rowTiles / kMinTiles, split.rowTasks, kFiner * split.rowTasks);
    auto rowTasksOf = [&](size_t group) { return group + finerGroups >= groups ? finerRowTasks : split.rowTasks; };
    struct Unit {
        uint32_t group, rowTask;  // rowTask: the task's number among its group's row tasks
        bool packs;
    };
    std::vector<Unit> order;
    for (size_t group = 0; group < ahead; ++group)
        order.push_back({uint32_t(group), 0, true});
    for (size_t group = 0; group < groups; ++group) {
        if (group + ahead < groups)
            order.push_back({uint32_t(group + ahead), 0, true});
        for (size_t r = 0; r < rowTasksOf(group); ++r)
            order.push_back({uint32_t(group), uint32_t(r), false});
    }
    std::vector<std::atomic<uint8_t>> packed(groups);
    std::atomic<size_t> next{0};
    groupedProducts.fetch_add(1, std::memory_order_relaxed);
    parallelFor(0, pieces, 1, [&](uint64_t, uint64_t) {
        float *aBlock = aScratch.get(P.rowBlock * P.depthBlock);
        for (size_t at = next.fetch_add(1, std::memory_order_relaxed); at < order.size(); at = next.fetch_add(1, std::memory_order_relaxed)) {
            const Unit unit = order[at];
            const auto [p0, p1] = split.panelsOf(unit.group);
            if (unit.packs) {
                for (size_t pc = 0; pc < P.k; pc += P.depthBlock) {
                    const size_t depth = std::min<size_t>(P.depthBlock, P.k - pc);
                    packPanelsB(P, pc, depth, chunk.column0 + p0 * width, p1 - p0, packedB + pc * chunk.panels * width + p0 * depth * width);
                }
                packed[unit.group].store(1, std::memory_order_release);
                continue;
            }
            while (!packed[unit.group].load(std::memory_order_acquire))
                std::this_thread::yield();
            const auto [t0, t1] = Split::share(split.rowTiles, rowTasksOf(unit.group), unit.rowTask);
            multiplyTask(P, packedB, chunk.panels, p0, p1 - p0, chunk.column0, t0 * kTileRows, std::min<size_t>(P.m, t1 * kTileRows), aBlock);
        }
    });
}

void GemmPackedTarget(bool ta, bool tb, uint64_t m, uint64_t n, uint64_t k, float alpha, const float *a, uint64_t lda,
                      const float *b, uint64_t ldb, float beta, float *c, uint64_t ldc, const GemmEpilogue<float> *epilogue,
                      uint64_t pieces) {
    const Product P = describe(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, epilogue);
    const size_t width = P.tileColumns, totalPanels = (n + width - 1) / width;
    // One task packs its own copy of B: keep it to the size of a private copy.
    const size_t maxPackedB = pieces > 1 ? kMaxPackedB : kMaxPrivateB;
    const size_t chunkPanels = std::clamp<size_t>(maxPackedB / (k * width), 1, totalPanels);
    const size_t rowTiles = (m + kTileRows - 1) / kTileRows;
    std::vector<Chunk> chunks;
    for (size_t panelStart = 0; panelStart < totalPanels; panelStart += chunkPanels) {
        const size_t panels = std::min(chunkPanels, totalPanels - panelStart);
        chunks.push_back({panels, panelStart * width, chooseSplit(P, rowTiles, panels, pieces)});
    }
    if (pieces > 1 && chunks.size() > 1) {
        runPipelined(P, chunks, pieces);
        return;
    }
    if (pieces > 1 && chunks.size() == 1 && chunks[0].split.shared && !tb && chunks[0].split.panelTasks > 1) {
        runGrouped(P, chunks[0], pieces);
        return;
    }
    // One chunk, or the calling thread alone: the packing of a shared B, then the tasks.
    for (const Chunk &chunk : chunks) {
        const SharedPacking packing(P, chunk.panels, chunk.column0,
                                    chunk.split.shared ? packedScratch.get(chunk.panels * width * k) : nullptr, pieces);
        if (chunk.split.shared)
            parallelFor(0, packing.units, 1, [&](uint64_t first, uint64_t last) {
                for (uint64_t unit = first; unit < last; ++unit)
                    packing.run(unit);
            });
        parallelFor(0, chunk.tasks(), 1, [&](uint64_t first, uint64_t last) {
            float *aBlock = aScratch.get(P.rowBlock * P.depthBlock);
            float *bOwn = chunk.split.shared ? nullptr : bScratch.get(ownPanelsFloats(P, chunk));
            for (uint64_t task = first; task < last; ++task)
                runTask(P, chunk, task, packing.packedB, bOwn, aBlock);
        });
    }
}

int64_t gemmPackedPipelinedProductsKernel() { return int64_t(pipelinedProducts.load(std::memory_order_relaxed)); }

int64_t gemmPackedGroupedProductsKernel() { return int64_t(groupedProducts.load(std::memory_order_relaxed)); }

int64_t gemmPackedCompiledTargetKernel() { return HWY_TARGET; }

}  // namespace HWY_NAMESPACE
}  // namespace KavoImplementation
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace KavoImplementation {

HWY_EXPORT(GemmPackedTarget);
HWY_EXPORT(gemmPackedCompiledTargetKernel);
HWY_EXPORT(gemmPackedPipelinedProductsKernel);
HWY_EXPORT(gemmPackedGroupedProductsKernel);
int64_t gemmPackedCompiledTarget() { return HWY_DYNAMIC_DISPATCH(gemmPackedCompiledTargetKernel)(); }
int64_t gemmPackedPipelinedProducts() { return HWY_DYNAMIC_DISPATCH(gemmPackedPipelinedProductsKernel)(); }
int64_t gemmPackedGroupedProducts() { return HWY_DYNAMIC_DISPATCH(gemmPackedGroupedProductsKernel)(); }

void gemmPacked(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, float alpha, const float *a, uint64_t lda,
                const float *b, uint64_t ldb, float beta, float *c, uint64_t ldc, const GemmEpilogue<float> &epilogue,
                uint64_t pieces) {
    HWY_DYNAMIC_DISPATCH(GemmPackedTarget)(transposeA, transposeB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, &epilogue, pieces);
}

}  // namespace KavoImplementation
#endif
