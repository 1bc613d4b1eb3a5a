#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "DeepLearning/Implementation/Kernels/Attention/AttentionTileMath.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "DeepLearning/Implementation/Kernels/Attention/AttentionTileMath.h"

HWY_BEFORE_NAMESPACE();
namespace KavoImplementation {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// max(a, b), NaN when either is: a score of NaN must reach its query's maximum, and through it
// every probability and output of the query. (x86's max returns its second operand when one is
// NaN, so a plain Max keeps or drops a NaN by operand order.)
template <class V>
HWY_INLINE V MaxKeepNaN(V a, V b) {
    const V larger = hn::IfThenElse(hn::IsNaN(b), b, hn::Max(a, b));
    return hn::IfThenElse(hn::IsNaN(a), a, larger);
}
template <class T>
HWY_INLINE T maxKeepNaN(T a, T b) {
    return std::isnan(b) || b > a ? b : a;
}

// One block of R rows by V vectors of C, its accumulators held in registers over the whole depth.
// No packing: each step broadcasts R values of A and loads V vectors of one row of B. With
// `maxima`, each column's maximum of what is written is folded into it as well.
template <size_t R, size_t V, class T>
HWY_INLINE void ProductBlock(size_t depth, T alpha, const T *HWY_RESTRICT a, size_t aRow, size_t aColumn, const T *HWY_RESTRICT b,
                             size_t ldb, T *HWY_RESTRICT c, size_t ldc, bool accumulate, T *HWY_RESTRICT maxima) {
    const hn::ScalableTag<T> d;
    const size_t N = hn::Lanes(d);
    hn::Vec<decltype(d)> sum[R][V];
    for (size_t r = 0; r < R; ++r)
        for (size_t v = 0; v < V; ++v)
            sum[r][v] = hn::Zero(d);
    for (size_t p = 0; p < depth; ++p) {
        hn::Vec<decltype(d)> row[V];
        for (size_t v = 0; v < V; ++v)
            row[v] = hn::LoadU(d, b + p * ldb + v * N);
        for (size_t r = 0; r < R; ++r) {
            const auto scalar = hn::Set(d, a[r * aRow + p * aColumn]);
            for (size_t v = 0; v < V; ++v)
                sum[r][v] = hn::MulAdd(scalar, row[v], sum[r][v]);
        }
    }
    const auto scale = hn::Set(d, alpha);
    hn::Vec<decltype(d)> top[V];
    if (maxima)
        for (size_t v = 0; v < V; ++v)
            top[v] = hn::LoadU(d, maxima + v * N);
    for (size_t r = 0; r < R; ++r)
        for (size_t v = 0; v < V; ++v) {
            T *out = c + r * ldc + v * N;
            auto value = hn::Mul(sum[r][v], scale);
            if (accumulate)
                value = hn::Add(value, hn::LoadU(d, out));
            hn::StoreU(value, d, out);
            if (maxima)
                top[v] = MaxKeepNaN(top[v], value);
        }
    if (maxima)
        for (size_t v = 0; v < V; ++v)
            hn::StoreU(top[v], d, maxima + v * N);
}

template <size_t V, class T>
void ProductColumns(size_t rows, size_t depth, T alpha, const T *a, size_t aRow, size_t aColumn, const T *b, size_t ldb, T *c,
                    size_t ldc, bool accumulate, T *maxima) {
    size_t i = 0;
    for (; i + 6 <= rows; i += 6)
        ProductBlock<6, V>(depth, alpha, a + i * aRow, aRow, aColumn, b, ldb, c + i * ldc, ldc, accumulate, maxima);
    const T *ar = a + i * aRow;
    T *cr = c + i * ldc;
    switch (rows - i) {
        case 5: ProductBlock<5, V>(depth, alpha, ar, aRow, aColumn, b, ldb, cr, ldc, accumulate, maxima); break;
        case 4: ProductBlock<4, V>(depth, alpha, ar, aRow, aColumn, b, ldb, cr, ldc, accumulate, maxima); break;
        case 3: ProductBlock<3, V>(depth, alpha, ar, aRow, aColumn, b, ldb, cr, ldc, accumulate, maxima); break;
        case 2: ProductBlock<2, V>(depth, alpha, ar, aRow, aColumn, b, ldb, cr, ldc, accumulate, maxima); break;
        case 1: ProductBlock<1, V>(depth, alpha, ar, aRow, aColumn, b, ldb, cr, ldc, accumulate, maxima); break;
        default: break;
    }
}

// Columns [j, j + width) of B's `depth` rows, copied contiguous: rows of B far apart (heads laid
// out side by side put them thousands of bytes apart) fall into few cache sets and evict each
// other; a packed panel streams.
// The panel is V vectors wide: each row is V vector moves, no call to a general copy.
template <size_t V, class T>
const T *PackedPanel(const T *HWY_RESTRICT b, size_t ldb, size_t depth, std::vector<T> &panel) {
    const hn::ScalableTag<T> d;
    const size_t N = hn::Lanes(d);
    panel.resize(depth * V * N);
    T *HWY_RESTRICT out = panel.data();
    for (size_t p = 0; p < depth; ++p)
        for (size_t v = 0; v < V; ++v)
            hn::StoreU(hn::LoadU(d, b + p * ldb + v * N), d, out + (p * V + v) * N);
    return panel.data();
}

template <class T>
void Product(size_t rows, size_t columns, size_t depth, T alpha, const T *a, size_t aRow, size_t aColumn, const T *b, size_t ldb,
             T *c, size_t ldc, bool accumulate, T *maxima = nullptr) {
    const hn::ScalableTag<T> d;
    const size_t N = hn::Lanes(d);
    // A panel is worth packing when B's rows lie far apart and enough rows of C reuse it.
    const bool pack = rows >= 12 && ldb * sizeof(T) >= 512;
    thread_local std::vector<T> panel;
    size_t j = 0;
    for (; j + 2 * N <= columns; j += 2 * N) {
        T *top = maxima ? maxima + j : nullptr;
        if (pack)
            ProductColumns<2>(rows, depth, alpha, a, aRow, aColumn, PackedPanel<2>(b + j, ldb, depth, panel), 2 * N, c + j, ldc,
                              accumulate, top);
        else
            ProductColumns<2>(rows, depth, alpha, a, aRow, aColumn, b + j, ldb, c + j, ldc, accumulate, top);
    }
    for (; j + N <= columns; j += N) {
        T *top = maxima ? maxima + j : nullptr;
        if (pack)
            ProductColumns<1>(rows, depth, alpha, a, aRow, aColumn, PackedPanel<1>(b + j, ldb, depth, panel), N, c + j, ldc, accumulate,
                              top);
        else
            ProductColumns<1>(rows, depth, alpha, a, aRow, aColumn, b + j, ldb, c + j, ldc, accumulate, top);
    }
    // Columns short of a vector, one at a time. A single query (one column of B, read down a
    // contiguous run as A's rows are) takes vector dot products.
    const bool contiguous = aColumn == 1 && ldb == 1 && columns - j == 1;
    for (; j < columns; ++j)
        for (size_t i = 0; i < rows; ++i) {
            T sum = 0;
            size_t p = 0;
            if (contiguous && depth >= N) {
                auto partial = hn::Zero(d);
                for (; p + N <= depth; p += N)
                    partial = hn::MulAdd(hn::LoadU(d, a + i * aRow + p), hn::LoadU(d, b + p + j), partial);
                sum = hn::GetLane(hn::SumOfLanes(d, partial));
            }
            for (; p < depth; ++p)
                sum += a[i * aRow + p * aColumn] * b[p * ldb + j];
            const T value = alpha * sum + (accumulate ? c[i * ldc + j] : T(0));
            c[i * ldc + j] = value;
            if (maxima)
                maxima[j] = maxKeepNaN(maxima[j], value);
        }
}

template <class T>
void ColumnMaxima(const T *t, size_t rows, size_t columns, size_t ld, T *maxima) {
    const hn::ScalableTag<T> d;
    const size_t N = hn::Lanes(d);
    for (size_t i = 0; i < rows; ++i) {
        const T *row = t + i * ld;
        size_t j = 0;
        for (; j + N <= columns; j += N)
            hn::StoreU(MaxKeepNaN(hn::LoadU(d, maxima + j), hn::LoadU(d, row + j)), d, maxima + j);
        for (; j < columns; ++j)
            maxima[j] = maxKeepNaN(maxima[j], row[j]);
    }
}

// e^x in fp32 for x up to 88.3 (softmax arguments are at most 0): Cody-Waite reduction by ln 2, a
// degree-6 polynomial on [-ln 2 / 2, ln 2 / 2] and the power of two built in the exponent bits;
// within about 1 ulp. Cheaper than the library's exponential, which also serves inputs the softmax
// never produces. The argument is clamped below at -88, where the power of two is 2^-127, whose
// exponent bits are all zero: every x below about -87.68 (the -infinity of masked scores among
// them) gives exactly 0, with no compare or select. The rounding to an integer n adds 1.5 x 2^23,
// which leaves n in the low bits of the sum, read there as an integer instead of converted.
template <class D>
HWY_INLINE hn::Vec<D> SoftmaxExp(D d, hn::Vec<D> x) {
    const hn::RebindToSigned<D> di;
    const auto t = hn::Min(hn::Max(x, hn::Set(d, -88.0f)), hn::Set(d, 88.3f));
    const auto magic = hn::Set(d, 12582912.0f);
    const auto shifted = hn::MulAdd(t, hn::Set(d, 1.44269504088896341f), magic);
    const auto n = hn::Sub(shifted, magic);
    auto r = hn::NegMulAdd(n, hn::Set(d, 0.693359375f), t);
    r = hn::NegMulAdd(n, hn::Set(d, -2.12194440e-4f), r);
    auto p = hn::Set(d, 1.9875691500e-4f);
    p = hn::MulAdd(p, r, hn::Set(d, 1.3981999507e-3f));
    p = hn::MulAdd(p, r, hn::Set(d, 8.3334519073e-3f));
    p = hn::MulAdd(p, r, hn::Set(d, 4.1665795894e-2f));
    p = hn::MulAdd(p, r, hn::Set(d, 1.6666665459e-1f));
    p = hn::MulAdd(p, r, hn::Set(d, 5.0000001201e-1f));
    const auto y = hn::Add(hn::MulAdd(p, hn::Mul(r, r), r), hn::Set(d, 1.0f));
    // The sum's bits are those of 1.5 x 2^23 plus n: less theirs, plus the bias 127, is n's exponent.
    const auto power = hn::BitCast(d, hn::ShiftLeft<23>(hn::Add(hn::BitCast(di, shifted), hn::Set(di, 127 - 0x4B400000))));
    return hn::Mul(y, power);
}
// e^(t - shift) of a score t. Careful: NaN where the difference is (a NaN score or shift, or +inf
// less +inf), and 0 where t is -infinity, a key the query does not see, whatever the shift (a query
// whose scores hold a NaN has a NaN shift, and its unseen keys still take no probability). Only a
// non-finite shift needs that: a finite one is the maximum or log-sum-exp of scores that are all
// finite or -infinity, whose differences the plain exponential takes to the right values.
template <bool kCareful, class D>
HWY_INLINE hn::Vec<D> ExpOf(D d, hn::Vec<D> t, hn::Vec<D> shift) {
    const auto x = hn::Sub(t, shift);
    hn::Vec<D> e;
    if constexpr (sizeof(hn::TFromD<D>) == 4)
        e = SoftmaxExp(d, x);
    else
        e = hn::Exp(d, x);
    if constexpr (!kCareful)
        return e;
    e = hn::IfThenElse(hn::IsNaN(x), x, e);
    return hn::IfThenZeroElse(hn::Eq(t, hn::Set(d, -std::numeric_limits<hn::TFromD<D>>::infinity())), e);
}

// A block of up to V vectors of columns down every row, its shifts and sums held in registers.
template <bool kCareful, size_t V, class T>
HWY_INLINE void ExponentiateRows(T *HWY_RESTRICT t, size_t rows, size_t ld, const hn::Vec<hn::ScalableTag<T>> *by,
                                 hn::Vec<hn::ScalableTag<T>> *total) {
    const hn::ScalableTag<T> d;
    const size_t N = hn::Lanes(d);
    for (size_t i = 0; i < rows; ++i) {
        T *row = t + i * ld;
        for (size_t v = 0; v < V; ++v) {
            const auto e = ExpOf<kCareful>(d, hn::LoadU(d, row + v * N), by[v]);
            hn::StoreU(e, d, row + v * N);
            total[v] = hn::Add(total[v], e);
        }
    }
}
template <size_t V, class T>
HWY_INLINE void ExponentiateBlock(T *HWY_RESTRICT t, size_t rows, size_t ld, const T *HWY_RESTRICT shift, T *HWY_RESTRICT sums) {
    const hn::ScalableTag<T> d;
    const size_t N = hn::Lanes(d);
    hn::Vec<decltype(d)> by[V], total[V];
    bool finite = true;
    for (size_t v = 0; v < V; ++v) {
        by[v] = hn::LoadU(d, shift + v * N);
        total[v] = hn::Zero(d);
        finite = finite && hn::AllTrue(d, hn::IsFinite(by[v]));
    }
    if (finite)
        ExponentiateRows<false, V>(t, rows, ld, by, total);
    else
        ExponentiateRows<true, V>(t, rows, ld, by, total);
    if (sums)
        for (size_t v = 0; v < V; ++v)
            hn::StoreU(hn::Add(hn::LoadU(d, sums + v * N), total[v]), d, sums + v * N);
}

template <class T>
void ExponentiateColumns(T *t, size_t rows, size_t columns, size_t ld, const T *shift, T *sums) {
    const hn::ScalableTag<T> d;
    const size_t N = hn::Lanes(d);
    size_t j = 0;
    for (; j + 4 * N <= columns; j += 4 * N)
        ExponentiateBlock<4>(t + j, rows, ld, shift + j, sums ? sums + j : nullptr);
    for (; j + N <= columns; j += N)
        ExponentiateBlock<1>(t + j, rows, ld, shift + j, sums ? sums + j : nullptr);
    for (size_t i = 0; i < rows; ++i) {
        T *row = t + i * ld;
        for (size_t c = j; c < columns; ++c) {
            const T x = row[c] - shift[c];
            // As the vector lanes, near enough.
            row[c] = row[c] == -std::numeric_limits<T>::infinity() || (sizeof(T) == 4 && x < T(-87.68)) ? T(0) : std::exp(x);
            if (sums)
                sums[c] += row[c];
        }
    }
}

void ProductF(size_t rows, size_t columns, size_t depth, float alpha, const float *a, size_t aRow, size_t aColumn, const float *b,
              size_t ldb, float *c, size_t ldc, bool accumulate, float *maxima) {
    Product(rows, columns, depth, alpha, a, aRow, aColumn, b, ldb, c, ldc, accumulate, maxima);
}
void ProductD(size_t rows, size_t columns, size_t depth, double alpha, const double *a, size_t aRow, size_t aColumn, const double *b,
              size_t ldb, double *c, size_t ldc, bool accumulate, double *maxima) {
    Product(rows, columns, depth, alpha, a, aRow, aColumn, b, ldb, c, ldc, accumulate, maxima);
}
void ColumnMaximaF(const float *t, size_t rows, size_t columns, size_t ld, float *maxima) { ColumnMaxima(t, rows, columns, ld, maxima); }
void ColumnMaximaD(const double *t, size_t rows, size_t columns, size_t ld, double *maxima) { ColumnMaxima(t, rows, columns, ld, maxima); }
void ExponentiateF(float *t, size_t rows, size_t columns, size_t ld, const float *shift, float *sums) {
    ExponentiateColumns(t, rows, columns, ld, shift, sums);
}
void ExponentiateD(double *t, size_t rows, size_t columns, size_t ld, const double *shift, double *sums) {
    ExponentiateColumns(t, rows, columns, ld, shift, sums);
}

int64_t attentionTileCompiledTargetKernel() { return HWY_TARGET; }

}  // namespace HWY_NAMESPACE
}  // namespace KavoImplementation
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace KavoImplementation {

HWY_EXPORT(attentionTileCompiledTargetKernel);
int64_t attentionTileCompiledTarget() { return HWY_DYNAMIC_DISPATCH(attentionTileCompiledTargetKernel)(); }

HWY_EXPORT(ProductF);
HWY_EXPORT(ProductD);
HWY_EXPORT(ColumnMaximaF);
HWY_EXPORT(ColumnMaximaD);
HWY_EXPORT(ExponentiateF);
HWY_EXPORT(ExponentiateD);

void attentionTileProduct(uint64_t rows, uint64_t columns, uint64_t depth, float alpha, const float *a, uint64_t aRow,
                          uint64_t aColumn, const float *b, uint64_t ldb, float *c, uint64_t ldc, bool accumulate) {
    HWY_DYNAMIC_DISPATCH(ProductF)(rows, columns, depth, alpha, a, aRow, aColumn, b, ldb, c, ldc, accumulate, nullptr);
}
void attentionTileProduct(uint64_t rows, uint64_t columns, uint64_t depth, double alpha, const double *a, uint64_t aRow,
                          uint64_t aColumn, const double *b, uint64_t ldb, double *c, uint64_t ldc, bool accumulate) {
    HWY_DYNAMIC_DISPATCH(ProductD)(rows, columns, depth, alpha, a, aRow, aColumn, b, ldb, c, ldc, accumulate, nullptr);
}
void attentionTileProductWithColumnMaxima(uint64_t rows, uint64_t columns, uint64_t depth, float alpha, const float *a, uint64_t aRow,
                                          uint64_t aColumn, const float *b, uint64_t ldb, float *c, uint64_t ldc, float *maxima) {
    HWY_DYNAMIC_DISPATCH(ProductF)(rows, columns, depth, alpha, a, aRow, aColumn, b, ldb, c, ldc, false, maxima);
}
void attentionTileProductWithColumnMaxima(uint64_t rows, uint64_t columns, uint64_t depth, double alpha, const double *a, uint64_t aRow,
                                          uint64_t aColumn, const double *b, uint64_t ldb, double *c, uint64_t ldc, double *maxima) {
    HWY_DYNAMIC_DISPATCH(ProductD)(rows, columns, depth, alpha, a, aRow, aColumn, b, ldb, c, ldc, false, maxima);
}
void attentionColumnMaxima(const float *t, uint64_t rows, uint64_t columns, uint64_t ld, float *maxima) {
    HWY_DYNAMIC_DISPATCH(ColumnMaximaF)(t, rows, columns, ld, maxima);
}
void attentionColumnMaxima(const double *t, uint64_t rows, uint64_t columns, uint64_t ld, double *maxima) {
    HWY_DYNAMIC_DISPATCH(ColumnMaximaD)(t, rows, columns, ld, maxima);
}
void attentionExponentiateColumns(float *t, uint64_t rows, uint64_t columns, uint64_t ld, const float *shift, float *sums) {
    HWY_DYNAMIC_DISPATCH(ExponentiateF)(t, rows, columns, ld, shift, sums);
}
void attentionExponentiateColumns(double *t, uint64_t rows, uint64_t columns, uint64_t ld, const double *shift, double *sums) {
    HWY_DYNAMIC_DISPATCH(ExponentiateD)(t, rows, columns, ld, shift, sums);
}

}  // namespace KavoImplementation
#endif
