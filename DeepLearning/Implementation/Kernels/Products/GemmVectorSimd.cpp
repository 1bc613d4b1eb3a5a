#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "DeepLearning/Implementation/Kernels/Products/GemmVectorSimd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/aligned_allocator.h>
#include <hwy/highway.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "DeepLearning/Implementation/Kernels/Products/GemmFinish-inl.h"
#include "DeepLearning/Implementation/Kernels/Products/GemmVector.h"
#include "Utilities/Common/ThreadPool.h"

HWY_BEFORE_NAMESPACE();
namespace KavoImplementation {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace gf = gemm_finish;

using D = hn::ScalableTag<float>;
using V = hn::Vec<D>;

// Outputs of one strip: kStrip vectors, a register of sums each.
constexpr size_t kStrip = 8;
// A matrix-vector product reads each matrix value once: it is bound by memory, and a piece of
// fewer values than this is quicker on one thread than woken threads would make it.
constexpr uint64_t kMinSplitValues = uint64_t(1) << 18;

// y[o] = sum over p of x[p] * M(p, o), as one row of C (C is 1 x n) or one column (m x 1). M(p, o)
// is at m[p * ldm + o] (`outputsContiguous`: the outputs of one depth step lie together) or at
// m[o * ldm + p] (each output's values lie together, a dot product each). Output o of C, its bias
// and its residual and pre-activation are at stride outStride, biasStride (0: one bias for all),
// residualStride and preStride.
struct RowProduct {
    size_t count, k;
    float alpha, beta;
    const float *x;  // contiguous
    const float *m;
    size_t ldm;
    bool outputsContiguous;
    float *c;
    size_t outStride;
    const GemmEpilogue<float> *epilogue;  // nullptr: none
    size_t biasStride, residualStride, preStride;
};

// Dot products: output o's values lie together (row o of M). Eight (four on SSE4) rows at a time
// are read in runs of eight steps and turned into columns in registers, so that a vector holds
// one step of eight outputs and each output is summed one step after another, as in the packed
// product. Vectors of at most eight lanes: the transposition uses shuffles within 128-bit blocks
// and of 128-bit halves.
using D8 = hn::CappedTag<float, 8>;
using V8 = hn::Vec<D8>;
constexpr size_t kLanes8 = hn::MaxLanes(D8());
// Groups of kLanes8 outputs summed together: independent chains of multiply-adds.
constexpr size_t kDotGroups = 4;
constexpr size_t kDotWidth = kDotGroups * kLanes8;

// Columns q = 0 .. kLanes8 - 1 of the kLanes8 x kLanes8 block whose row r starts at
// rows + r * stride.
HWY_INLINE void transposeBlock(const float *HWY_RESTRICT rows, size_t stride, V8 (&columns)[kLanes8]) {
    const D8 d;
#if HWY_TARGET != HWY_SCALAR
    const hn::Repartition<double, D8> dd;
    auto lower64 = [&](V8 a, V8 b) { return hn::BitCast(d, hn::InterleaveLower(dd, hn::BitCast(dd, a), hn::BitCast(dd, b))); };
    auto upper64 = [&](V8 a, V8 b) { return hn::BitCast(d, hn::InterleaveUpper(dd, hn::BitCast(dd, a), hn::BitCast(dd, b))); };
    if constexpr (kLanes8 == 8) {
        V8 t[8], u[8];
        for (size_t r = 0; r < 8; r += 2) {
            const V8 a = hn::LoadU(d, rows + r * stride), b = hn::LoadU(d, rows + (r + 1) * stride);
            t[r] = hn::InterleaveLower(d, a, b);
            t[r + 1] = hn::InterleaveUpper(d, a, b);
        }
        // u[0..3]: steps 0..3 (lower halves) and 4..7 (upper halves) of rows 0-3; u[4..7] of rows 4-7.
        for (size_t g = 0; g < 8; g += 4) {
            u[g] = lower64(t[g], t[g + 2]);
            u[g + 1] = upper64(t[g], t[g + 2]);
            u[g + 2] = lower64(t[g + 1], t[g + 3]);
            u[g + 3] = upper64(t[g + 1], t[g + 3]);
        }
        for (size_t q = 0; q < 4; ++q) {
            columns[q] = hn::ConcatLowerLower(d, u[q + 4], u[q]);
            columns[q + 4] = hn::ConcatUpperUpper(d, u[q + 4], u[q]);
        }
        return;
    } else if constexpr (kLanes8 == 4) {
        const V8 r0 = hn::LoadU(d, rows), r1 = hn::LoadU(d, rows + stride), r2 = hn::LoadU(d, rows + 2 * stride);
        const V8 r3 = hn::LoadU(d, rows + 3 * stride);
        const V8 t0 = hn::InterleaveLower(d, r0, r1), t1 = hn::InterleaveUpper(d, r0, r1);
        const V8 t2 = hn::InterleaveLower(d, r2, r3), t3 = hn::InterleaveUpper(d, r2, r3);
        columns[0] = lower64(t0, t2), columns[1] = upper64(t0, t2), columns[2] = lower64(t1, t3), columns[3] = upper64(t1, t3);
        return;
    }
#endif
    {
        HWY_ALIGN float column[kLanes8];
        for (size_t q = 0; q < kLanes8; ++q) {
            for (size_t r = 0; r < kLanes8; ++r)
                column[r] = rows[r * stride + q];
            columns[q] = hn::Load(d, column);
        }
    }
}

// Sums of outputs [o0, o0 + valid) of a dot-product strip (valid <= kStrip * Lanes) into `sums`.
// Rows past the last output read the last output's row again and are dropped.
void sumDots(const RowProduct &R, size_t o0, size_t valid, size_t p0, size_t depth, V (&sum)[kStrip]) {
    const D d;
    const D8 d8;
    const size_t N = hn::Lanes(d);
    HWY_ALIGN float sums[kStrip * HWY_MAX_BYTES / sizeof(float)] = {};
    const float *x = R.x + p0;
    // A short last strip reads copies of its last rows' values (rows past the last output are
    // dropped): gathered into a buffer of whole groups, one run of eight steps at a time.
    for (size_t g0 = 0; g0 < valid; g0 += kDotWidth) {
        const float *rows[kDotGroups][kLanes8];
        for (size_t g = 0; g < kDotGroups; ++g)
            for (size_t r = 0; r < kLanes8; ++r)
                rows[g][r] = R.m + (o0 + std::min(g0 + g * kLanes8 + r, valid - 1)) * R.ldm + p0;
        const bool whole = g0 + kDotWidth <= valid;
        V8 acc[kDotGroups];
        for (size_t g = 0; g < kDotGroups; ++g)
            acc[g] = hn::Zero(d8);
        size_t p = 0;
        HWY_ALIGN float copy[kLanes8 * kLanes8];
        // Group after group: each group's columns are used as soon as they are made, which keeps
        // them in registers; the groups' chains of multiply-adds overlap in the core.
        if (whole) {
            const float *first = rows[0][0];
            const size_t groupStride = kLanes8 * R.ldm;
            for (; p + kLanes8 <= depth; p += kLanes8)
                for (size_t g = 0; g < kDotGroups; ++g) {
                    V8 columns[kLanes8];
                    transposeBlock(first + g * groupStride + p, R.ldm, columns);
                    for (size_t q = 0; q < kLanes8; ++q)
                        acc[g] = hn::MulAdd(hn::Set(d8, x[p + q]), columns[q], acc[g]);
                }
        } else {
            for (; p + kLanes8 <= depth; p += kLanes8)
                for (size_t g = 0; g < kDotGroups; ++g) {
                    V8 columns[kLanes8];
                    for (size_t r = 0; r < kLanes8; ++r)
                        std::memcpy(copy + r * kLanes8, rows[g][r] + p, kLanes8 * sizeof(float));
                    transposeBlock(copy, kLanes8, columns);
                    for (size_t q = 0; q < kLanes8; ++q)
                        acc[g] = hn::MulAdd(hn::Set(d8, x[p + q]), columns[q], acc[g]);
                }
        }
        HWY_ALIGN float column[kLanes8];
        for (; p < depth; ++p) {
            const V8 xv = hn::Set(d8, x[p]);
            for (size_t g = 0; g < kDotGroups; ++g) {
                for (size_t r = 0; r < kLanes8; ++r)
                    column[r] = rows[g][r][p];
                acc[g] = hn::MulAdd(xv, hn::Load(d8, column), acc[g]);
            }
        }
        for (size_t g = 0; g < kDotGroups; ++g)
            hn::Store(acc[g], d8, sums + g0 + g * kLanes8);
    }
    for (size_t v = 0; v < kStrip; ++v)
        sum[v] = hn::Load(d, sums + v * N);
}

// A matrix whose outputs lie along its rows is read in panels of up to kPanelStrips strips, one
// chunk of kChunk depth steps at a time over every strip of the panel: the matrix is then read
// row after row in long runs (a layer's whole rows of weights), not one strip's columns down all
// of its rows, which the hardware fetches ahead far better (1 x 256 x 784: 13 us instead of 16 on
// one core). A strip's sums go to memory between chunks and come back, so each output is still
// summed from zero, one depth step after another.
constexpr size_t kPanelStrips = 4;
constexpr size_t kChunk = 8;
// Outputs of the widest panel (or of a dot-product strip).
constexpr size_t kMaxOutputs = kPanelStrips * kStrip * HWY_MAX_BYTES / sizeof(float);

// Masked fp32 loads of AVX2 (vmaskmovps) and AVX-512 read nothing of the lanes they leave out;
// other targets may read the whole vector, so their short last vector goes through a buffer.
#undef KAVO_MASKED_LOADS_STAY_IN_BOUNDS
#if HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL)
#define KAVO_MASKED_LOADS_STAY_IN_BOUNDS 1
#else
#define KAVO_MASKED_LOADS_STAY_IN_BOUNDS 0
#endif

// `steps` depth steps of kVectors vectors of outputs, from and back to `sums`; with kShort the
// last vector holds `rest` outputs and nothing past them is read. Sums in named registers: an
// array of vectors makes GCC copy them through the stack in halves, which stalls every chunk.
template <size_t kVectors, bool kShort>
void chunkOfStrip(const float *HWY_RESTRICT x, const float *row, size_t ldm, size_t steps, size_t rest, float *HWY_RESTRICT sums) {
    static_assert(kVectors >= 1 && kVectors <= kStrip);
    const D d;
    const size_t N = hn::Lanes(d);
    constexpr size_t last = kVectors - 1;
#if KAVO_MASKED_LOADS_STAY_IN_BOUNDS
    const auto mask = hn::FirstN(d, rest);
#else
    HWY_ALIGN float tail[HWY_MAX_BYTES / sizeof(float)] = {};
#endif
    auto in = [&](const float *at, size_t v) {
        if (!kShort || v != last)
            return hn::LoadU(d, at + v * N);
#if KAVO_MASKED_LOADS_STAY_IN_BOUNDS
        return hn::MaskedLoad(mask, d, at + v * N);
#else
        std::memcpy(tail, at + v * N, rest * sizeof(float));
        return hn::Load(d, tail);
#endif
    };
    const V zero = hn::Zero(d);
    V s0 = hn::Load(d, sums), s1 = zero, s2 = zero, s3 = zero, s4 = zero, s5 = zero, s6 = zero, s7 = zero;
    if constexpr (kVectors > 1) s1 = hn::Load(d, sums + N);
    if constexpr (kVectors > 2) s2 = hn::Load(d, sums + 2 * N);
    if constexpr (kVectors > 3) s3 = hn::Load(d, sums + 3 * N);
    if constexpr (kVectors > 4) s4 = hn::Load(d, sums + 4 * N);
    if constexpr (kVectors > 5) s5 = hn::Load(d, sums + 5 * N);
    if constexpr (kVectors > 6) s6 = hn::Load(d, sums + 6 * N);
    if constexpr (kVectors > 7) s7 = hn::Load(d, sums + 7 * N);
    for (size_t p = 0; p < steps; ++p, row += ldm) {
        const V xv = hn::Set(d, x[p]);
        s0 = hn::MulAdd(xv, in(row, 0), s0);
        if constexpr (kVectors > 1) s1 = hn::MulAdd(xv, in(row, 1), s1);
        if constexpr (kVectors > 2) s2 = hn::MulAdd(xv, in(row, 2), s2);
        if constexpr (kVectors > 3) s3 = hn::MulAdd(xv, in(row, 3), s3);
        if constexpr (kVectors > 4) s4 = hn::MulAdd(xv, in(row, 4), s4);
        if constexpr (kVectors > 5) s5 = hn::MulAdd(xv, in(row, 5), s5);
        if constexpr (kVectors > 6) s6 = hn::MulAdd(xv, in(row, 6), s6);
        if constexpr (kVectors > 7) s7 = hn::MulAdd(xv, in(row, 7), s7);
    }
    hn::Store(s0, d, sums);
    if constexpr (kVectors > 1) hn::Store(s1, d, sums + N);
    if constexpr (kVectors > 2) hn::Store(s2, d, sums + 2 * N);
    if constexpr (kVectors > 3) hn::Store(s3, d, sums + 3 * N);
    if constexpr (kVectors > 4) hn::Store(s4, d, sums + 4 * N);
    if constexpr (kVectors > 5) hn::Store(s5, d, sums + 5 * N);
    if constexpr (kVectors > 6) hn::Store(s6, d, sums + 6 * N);
    if constexpr (kVectors > 7) hn::Store(s7, d, sums + 7 * N);
}

using ChunkOfStrip = void (*)(const float *HWY_RESTRICT, const float *, size_t, size_t, size_t, float *HWY_RESTRICT);
static_assert(kStrip == 8);
// By vectors - 1, whole last vector or short.
constexpr ChunkOfStrip kChunkOfStrip[kStrip][2] = {
    {chunkOfStrip<1, false>, chunkOfStrip<1, true>}, {chunkOfStrip<2, false>, chunkOfStrip<2, true>},
    {chunkOfStrip<3, false>, chunkOfStrip<3, true>}, {chunkOfStrip<4, false>, chunkOfStrip<4, true>},
    {chunkOfStrip<5, false>, chunkOfStrip<5, true>}, {chunkOfStrip<6, false>, chunkOfStrip<6, true>},
    {chunkOfStrip<7, false>, chunkOfStrip<7, true>}, {chunkOfStrip<8, false>, chunkOfStrip<8, true>}};

// Sums of outputs [o0, o0 + valid) over depth [p0, p0 + depth) into `sums` (whole vectors), in the
// packed product's order: from zero, one depth step after another, with MulAdd.
void sumOutputs(const RowProduct &R, size_t o0, size_t valid, size_t p0, size_t depth, float *HWY_RESTRICT sums) {
    const D d;
    const size_t N = hn::Lanes(d);
    if (!R.outputsContiguous) {
        V sum[kStrip];
        sumDots(R, o0, valid, p0, depth, sum);
        for (size_t v = 0; v * N < valid; ++v)
            hn::Store(sum[v], d, sums + v * N);
        return;
    }
    std::fill_n(sums, (valid + N - 1) / N * N, 0.0f);
    const size_t width = kStrip * N;
    for (size_t p = 0; p < depth; p += kChunk) {
        const size_t steps = std::min(kChunk, depth - p);
        const float *rows = R.m + (p0 + p) * R.ldm + o0;
        for (size_t s = 0; s < valid; s += width) {
            const size_t count = std::min(width, valid - s);
            kChunkOfStrip[(count + N - 1) / N - 1][count % N != 0](R.x + p0 + p, rows + s, R.ldm, steps, count % N, sums + s);
        }
    }
}

// Outputs [o0, o0 + valid) (a panel, or a dot-product strip): every depth block summed and folded
// into C as the packed product does (GemmFinish-inl.h), through a buffer of the outputs.
void runOutputs(const RowProduct &R, size_t o0, size_t valid, size_t depthBlock) {
    const D d;
    const size_t N = hn::Lanes(d), vectors = (valid + N - 1) / N, lanes = vectors * N;
    HWY_ALIGN float out[kMaxOutputs], bias[kMaxOutputs], residual[kMaxOutputs], pre[kMaxOutputs], sums[kMaxOutputs];
    const GemmEpilogue<float> *e = R.epilogue;
    const bool gelu = e && e->activation == GemmActivation::Gelu;
    // The lanes past the last output take part in the vector arithmetic and are dropped.
    auto gather = [&](float *to, const float *from, size_t stride) {
        for (size_t o = 0; o < valid; ++o)
            to[o] = from[(o0 + o) * stride];
        std::fill(to + valid, to + lanes, 0.0f);
    };
    if (R.beta != 0.0f)
        gather(out, R.c, R.outStride);
    if (e && e->bias)
        gather(bias, e->bias, R.biasStride);
    if (e && e->residual)
        gather(residual, e->residual, R.residualStride);
    for (size_t pc = 0; pc < R.k; pc += depthBlock) {
        const size_t depth = std::min(depthBlock, R.k - pc);
        const bool first = pc == 0, last = pc + depth == R.k;
        sumOutputs(R, o0, valid, pc, depth, sums);
        for (size_t v = 0; v < vectors; ++v) {
            V x = gf::combine(hn::Load(d, sums + v * N), out + v * N, R.alpha, R.beta, first);
            if (last && e && !gelu)
                x = gf::epilogue(x, *e, e->bias ? bias + v * N : nullptr, e->preActivation ? pre + v * N : nullptr,
                                 e->residual ? residual + v * N : nullptr);
            hn::Store(x, d, out + v * N);
        }
    }
    for (size_t o = 0; o < valid; ++o) {
        float value = out[o];
        if (gelu)
            value = gf::epilogueScalar(*e, value, bias[o], e->preActivation ? pre + o : nullptr, e->residual ? residual + o : nullptr);
        R.c[(o0 + o) * R.outStride] = value;
        if (e && e->preActivation)
            e->preActivation[(o0 + o) * R.preStride] = pre[o];
    }
}

thread_local hwy::AlignedFreeUniquePtr<float[]> xScratch{nullptr, hwy::AlignedFreer()};
thread_local size_t xCapacity = 0;

bool GemmVectorTarget(bool ta, bool tb, uint64_t m, uint64_t n, uint64_t k, float alpha, const float *a, uint64_t lda,
                      const float *b, uint64_t ldb, float beta, float *c, uint64_t ldc, const GemmEpilogue<float> *epilogue,
                      uint64_t threads) {
    if ((m != 1 && n != 1) || k == 0)
        return false;
    const D d;
    const size_t N = hn::Lanes(d);
    const GemmEpilogue<float> *e = epilogue && !epilogue->empty() ? epilogue : nullptr;
    RowProduct R{};
    R.k = k, R.alpha = alpha, R.beta = beta, R.c = c, R.epilogue = e;
    const float *x;
    size_t incx;
    if (m == 1) {
        // One row: x is the row of op(A), M = op(B), output j is C[0, j].
        R.count = n, x = a, incx = ta ? lda : 1;
        R.m = b, R.ldm = ldb, R.outputsContiguous = !tb;
        R.outStride = 1, R.biasStride = 1, R.residualStride = 1, R.preStride = 1;
    } else {
        // One column: x is the column of op(B), M(p, i) = op(A)[i, p], output i is C[i, 0].
        R.count = m, x = b, incx = tb ? 1 : ldb;
        R.m = a, R.ldm = lda, R.outputsContiguous = ta;
        R.outStride = ldc, R.biasStride = 0;
        R.residualStride = e ? e->ldResidual : 0, R.preStride = e ? e->ldPreActivation : 0;
    }
    if (incx != 1) {
        if (xCapacity < k) {
            xScratch = hwy::AllocateAligned<float>(k);
            if (!xScratch)
                throw std::bad_alloc();
            xCapacity = k;
        }
        for (size_t p = 0; p < k; ++p)
            xScratch[p] = x[p * incx];
        x = xScratch.get();
    }
    R.x = x;
    // The packed product's depth blocks: up to 1024, split evenly.
    constexpr size_t kMaxDepth = 1024;
    const size_t depthBlocks = (k + kMaxDepth - 1) / kMaxDepth, depthBlock = (k + depthBlocks - 1) / depthBlocks;
    // Dot-product strips are one transposed group of rows wide (or a whole vector, if wider).
    const size_t width = R.outputsContiguous ? kStrip * N : std::max(kDotWidth, N);
    const size_t strips = (R.count + width - 1) / width;
    const uint64_t pieces = std::min<uint64_t>({threads, R.count * k / kMinSplitValues, strips});
    // Each piece's strips go in panels (a dot-product strip alone).
    const uint64_t panel = R.outputsContiguous ? kPanelStrips : 1;
    parallelFor(0, strips, pieces > 1 ? (strips + pieces - 1) / pieces : strips, [&](uint64_t first, uint64_t last) {
        for (uint64_t s = first; s < last; s += panel) {
            const uint64_t o0 = s * width, end = std::min(std::min(last, s + panel) * width, R.count);
            runOutputs(R, o0, end - o0, depthBlock);
        }
    });
    return true;
}

int64_t gemmVectorCompiledTargetKernel() { return HWY_TARGET; }

}  // namespace HWY_NAMESPACE
}  // namespace KavoImplementation
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace KavoImplementation {

HWY_EXPORT(GemmVectorTarget);
HWY_EXPORT(gemmVectorCompiledTargetKernel);
int64_t gemmVectorCompiledTarget() { return HWY_DYNAMIC_DISPATCH(gemmVectorCompiledTargetKernel)(); }

bool gemmVector(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, float alpha, const float *a, uint64_t lda,
                const float *b, uint64_t ldb, float beta, float *c, uint64_t ldc, const GemmEpilogue<float> &epilogue,
                uint64_t threads) {
    return HWY_DYNAMIC_DISPATCH(GemmVectorTarget)(transposeA, transposeB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, &epilogue,
                                                  threads);
}

}  // namespace KavoImplementation
#endif
