// Row kernels on the SIMD layer: normalisation, softmax and contiguous sums.

#undef HWY_TARGET_INCLUDE
// foreach_target.h re-includes the file named here once for each enabled SIMD target, so the path
// must keep matching this file's own location. The code up to HWY_AFTER_NAMESPACE is compiled
// again on each pass, under a different HWY_NAMESPACE.
#define HWY_TARGET_INCLUDE "DeepLearning/Implementation/Kernels/Rows/RowKernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "Utilities/Simd/VectorMath-inl.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "DeepLearning/Implementation/Kernels/Rows/RowKernels.h"

// Computes single-row and column-sum kernels over float data, compiled once per SIMD target and
// reached through plain functions that pick a target at run time. The normalisation and softmax
// kernels first reduce the row to one or two scalars, mostly through blockedSum, and then make an
// elementwise pass that applies them, so a row may be overwritten where the header allows it. The
// forward results (the inverse, the normalised row, the softmax output) are inputs of the backward
// kernels. The column kernels instead add into double totals owned by the caller, who must
// initialise them. No state is kept between calls.
HWY_BEFORE_NAMESPACE();
namespace KavoImplementation::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace vm = Simd::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

// Elements summed in fp32 lanes before the block's total joins the double sum.
constexpr uint64_t kBlock = 2048;

// sum over i of term(d, i) for the full vectors, and scalarTerm(i) for the tail.
template <class Term, class ScalarTerm>
HWY_INLINE double blockedSum(uint64_t n, Term term, ScalarTerm scalarTerm) {
    // Four independent accumulators take turns, so an addition need not wait for the one just
    // before it. Fp32 rounding error grows only within a block: with 8 lanes each accumulator
    // receives 64 addends per full block before the total moves to double. An empty range returns
    // 0.
    const DF d;
    const uint64_t lanes = hn::Lanes(d);
    double total = 0.0;
    uint64_t i = 0;
    while (i + lanes <= n) {
        // For n = 5003 and 8 lanes the blocks hold 2048, 2048 and 904 elements. The last one is 28
        // rounds of 32 plus one single vector, and the remaining 3 elements go to scalarTerm.
        // kBlock must stay at least one vector long, or neither inner loop would advance i and the
        // outer loop would not end.
        const uint64_t blockEnd = std::min(n, i + kBlock);
        VF s0 = hn::Zero(d), s1 = hn::Zero(d), s2 = hn::Zero(d), s3 = hn::Zero(d);
        for (; i + 4 * lanes <= blockEnd; i += 4 * lanes) {
            s0 = hn::Add(s0, term(d, i));
            s1 = hn::Add(s1, term(d, i + lanes));
            s2 = hn::Add(s2, term(d, i + 2 * lanes));
            s3 = hn::Add(s3, term(d, i + 3 * lanes));
        }
        for (; i + lanes <= blockEnd; i += lanes)
            s0 = hn::Add(s0, term(d, i));
        // SumOfLanes leaves the reduced value in a vector, so GetLane extracts it. The conversion
        // to double comes after the whole fp32 reduction, which makes this the only place where
        // the vector part of the sum changes precision.
        total += static_cast<double>(hn::GetLane(hn::SumOfLanes(d, hn::Add(hn::Add(s0, s1), hn::Add(s2, s3)))));
    }
    for (; i < n; ++i)
        total += static_cast<double>(scalarTerm(i));
    return total;
}

double sumF32Kernel(const float *x, uint64_t n) {
    return blockedSum(n, [x](DF d, uint64_t i) { return hn::LoadU(d, x + i); }, [x](uint64_t i) { return x[i]; });
}

template <ColumnTerm kTerm>
HWY_INLINE void accumulateColumns(const float *x, double *sums, uint64_t n) {
    // The double vector sets the lane count and the float tag is rebound to match it, so each load
    // takes exactly as many floats as there are doubles to update. With 4 double lanes that is 4
    // floats, not the 8 a full float vector would hold.
    const hn::ScalableTag<double> dd;
    const hn::Rebind<float, decltype(dd)> df;  // half-width float vectors
    const uint64_t lanes = hn::Lanes(dd);
    uint64_t i = 0;
    auto term = [](auto v) {
        if constexpr (kTerm == ColumnTerm::ABSOLUTE)
            return hn::Abs(v);
        else if constexpr (kTerm == ColumnTerm::SQUARE)
            return hn::Mul(v, v);
        else
            return v;
    };
    for (; i + lanes <= n; i += lanes) {
        // Widening comes before the term is formed. The square of a 24-bit float significand needs
        // at most 48 bits, so it is exact in double, whereas squaring first in fp32 would round it
        // and could overflow.
        const auto v = hn::PromoteTo(dd, hn::LoadU(df, x + i));
        hn::StoreU(hn::Add(hn::LoadU(dd, sums + i), term(v)), dd, sums + i);
    }
    for (; i < n; ++i) {
        // The tail also widens first, so a column gets the same term whether it falls in a full
        // vector or in the remainder.
        const double v = x[i];
        sums[i] += kTerm == ColumnTerm::ABSOLUTE ? std::fabs(v) : kTerm == ColumnTerm::SQUARE ? v * v : v;
    }
}

void accumulateColumnsKernel(const float *x, double *sums, uint64_t n, ColumnTerm term) {
    // The run-time term is turned into a template argument once per call, which keeps the choice
    // out of the loops. A new enumerator needs its own case here and in
    // accumulateColumnBlockKernel; a value without a case leaves sums unchanged.
    switch (term) {
        case ColumnTerm::VALUE: accumulateColumns<ColumnTerm::VALUE>(x, sums, n); return;
        case ColumnTerm::ABSOLUTE: accumulateColumns<ColumnTerm::ABSOLUTE>(x, sums, n); return;
        case ColumnTerm::SQUARE: accumulateColumns<ColumnTerm::SQUARE>(x, sums, n); return;
    }
}

void accumulateColumnProductsKernel(const float *x, const float *y, double *sums, uint64_t n) {
    const hn::ScalableTag<double> dd;
    const hn::Rebind<float, decltype(dd)> df;
    const uint64_t lanes = hn::Lanes(dd);
    uint64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        // The order is the reverse of accumulateColumns: multiply in fp32, then widen. Promoting
        // the operands first would give an unrounded product and break the contract in the header;
        // the scalar tail likewise multiplies two floats before its cast.
        const auto v = hn::PromoteTo(dd, hn::Mul(hn::LoadU(df, x + i), hn::LoadU(df, y + i)));
        hn::StoreU(hn::Add(hn::LoadU(dd, sums + i), v), dd, sums + i);
    }
    for (; i < n; ++i)
        sums[i] += static_cast<double>(x[i] * y[i]);
}

template <ColumnTerm kTerm, class V>
HWY_INLINE V columnTerm(V v) {
    // The branch is resolved at compile time, so each instantiation holds just one operation. It
    // must yield the same terms as the lambda in accumulateColumns, because accumulateColumnBlock
    // uses this function for its wide tiles and accumulateColumns for the leftover columns.
    if constexpr (kTerm == ColumnTerm::ABSOLUTE)
        return hn::Abs(v);
    else if constexpr (kTerm == ColumnTerm::SQUARE)
        return hn::Mul(v, v);
    else
        return v;
}

template <ColumnTerm kTerm>
HWY_INLINE void accumulateColumnBlock(const float *x, uint64_t rowStride, uint64_t rows, double *sums, uint64_t n) {
    const hn::ScalableTag<double> dd;
    const hn::Rebind<float, decltype(dd)> df;
    const uint64_t lanes = hn::Lanes(dd);
    uint64_t i = 0;
    // Four vectors of columns at a time held across all rows.
    for (; i + 4 * lanes <= n; i += 4 * lanes) {
        // Totals are loaded once per tile and stored once after the last row, instead of once per
        // row. They start from the caller's values, so successive blocks can be accumulated into
        // the same sums, and zero rows write back what was read.
        auto s0 = hn::LoadU(dd, sums + i), s1 = hn::LoadU(dd, sums + i + lanes);
        auto s2 = hn::LoadU(dd, sums + i + 2 * lanes), s3 = hn::LoadU(dd, sums + i + 3 * lanes);
        const float *column = x + i;
        // Rows are visited in ascending order for each column, which gives the same sequence of
        // double additions as calling accumulateColumns row by row. Changing this order could
        // change the low bits of the result.
        for (uint64_t r = 0; r < rows; ++r, column += rowStride) {
            s0 = hn::Add(s0, columnTerm<kTerm>(hn::PromoteTo(dd, hn::LoadU(df, column))));
            s1 = hn::Add(s1, columnTerm<kTerm>(hn::PromoteTo(dd, hn::LoadU(df, column + lanes))));
            s2 = hn::Add(s2, columnTerm<kTerm>(hn::PromoteTo(dd, hn::LoadU(df, column + 2 * lanes))));
            s3 = hn::Add(s3, columnTerm<kTerm>(hn::PromoteTo(dd, hn::LoadU(df, column + 3 * lanes))));
        }
        hn::StoreU(s0, dd, sums + i);
        hn::StoreU(s1, dd, sums + i + lanes);
        hn::StoreU(s2, dd, sums + i + 2 * lanes);
        hn::StoreU(s3, dd, sums + i + 3 * lanes);
    }
    // Columns that do not fill a four-vector tile are handled row by row. With 4 double lanes and
    // n = 37, two tiles cover columns 0 to 31, and accumulateColumns takes the last 5 as one
    // vector and one scalar.
    if (i < n)
        for (uint64_t r = 0; r < rows; ++r)
            accumulateColumns<kTerm>(x + r * rowStride + i, sums + i, n - i);
}

void accumulateColumnBlockKernel(const float *x, uint64_t rowStride, uint64_t rows, double *sums, uint64_t n, ColumnTerm term) {
    switch (term) {
        case ColumnTerm::VALUE: accumulateColumnBlock<ColumnTerm::VALUE>(x, rowStride, rows, sums, n); return;
        case ColumnTerm::ABSOLUTE: accumulateColumnBlock<ColumnTerm::ABSOLUTE>(x, rowStride, rows, sums, n); return;
        case ColumnTerm::SQUARE: accumulateColumnBlock<ColumnTerm::SQUARE>(x, rowStride, rows, sums, n); return;
    }
}

// The row's mean (0 unless center) and inverse standard deviation, two passes over x.
HWY_INLINE void rowStatistics(const float *x, uint64_t n, bool center, double epsilon, float &mean, float &inverse) {
    // The mean is rounded to fp32 before the second pass, so the deviations are taken around the
    // same value that the callers later subtract. For x = {1, 3} and epsilon 0, centring gives
    // mean 2, squares 2 and inverse 1; without centring the mean is 0, squares 10 and the inverse
    // 1 / sqrt(5), about 0.447.
    const DF d;
    mean = 0.0f;
    if (center)
        mean = static_cast<float>(blockedSum(n, [x](DF d, uint64_t i) { return hn::LoadU(d, x + i); },
                                             [x](uint64_t i) { return x[i]; }) /
                                  static_cast<double>(n));
    const VF m = hn::Set(d, mean);
    const float centre = mean;
    const double squares = blockedSum(
        n,
        [x, m](DF d, uint64_t i) {
            const VF c = hn::Sub(hn::LoadU(d, x + i), m);
            return hn::Mul(c, c);
        },
        [x, centre](uint64_t i) { return (x[i] - centre) * (x[i] - centre); });
    // Epsilon is added to the mean square inside the root, not to the deviation. A positive
    // epsilon keeps the inverse finite for a constant row, whose squares sum to zero when centred.
    inverse = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(n) + epsilon));
}

float normalizeGradientColumnsRowKernel(const float *x, const float *g, float *y, float *products, float *sums, uint64_t n,
                                        bool center, double epsilon) {
    const DF d;
    const uint64_t lanes = hn::Lanes(d);
    float mean, inverse;
    // Both statistics passes must finish before the loop below starts, since y may be the same row
    // as x and would otherwise change the data being measured.
    rowStatistics(x, n, center, epsilon, mean, inverse);
    const VF m = hn::Set(d, mean), s = hn::Set(d, inverse);
    uint64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const VF v = hn::Mul(hn::Sub(hn::LoadU(d, x + i), m), s), gv = hn::LoadU(d, g + i);
        if (y != nullptr)
            hn::StoreU(v, d, y + i);
        // The gradient products use the freshly computed v rather than reading y back, which is
        // why y can be null. Products and sums are added to, not overwritten, so rows can be fed
        // in one after another.
        hn::StoreU(hn::MulAdd(gv, v, hn::LoadU(d, products + i)), d, products + i);
        if (sums != nullptr)
            hn::StoreU(hn::Add(hn::LoadU(d, sums + i), gv), d, sums + i);
    }
    for (; i < n; ++i) {
        const float v = (x[i] - mean) * inverse;
        // In this tail g[i] is read after y[i] has been written, so y must not share storage with
        // g.
        if (y != nullptr)
            y[i] = v;
        // std::fma rounds once, as a fused MulAdd does in the vector loop, so a column in the tail
        // does not pick up an extra rounding of the product.
        products[i] = std::fma(g[i], v, products[i]);
        if (sums != nullptr)
            sums[i] += g[i];
    }
    return inverse;
}

float normalizeRowKernel(const float *x, float *y, uint64_t n, bool center, double epsilon, const float *scale, const float *shift) {
    const DF d;
    const uint64_t lanes = hn::Lanes(d);
    float mean, inverse;
    rowStatistics(x, n, center, epsilon, mean, inverse);
    const VF m = hn::Set(d, mean);
    const VF s = hn::Set(d, inverse);
    uint64_t i = 0;
    // Shift is looked at only inside this branch: a shift passed without a scale has no effect.
    if (scale != nullptr) {
        // (normalized * scale) + shift, rounded as the separate steps would be.
        for (; i + lanes <= n; i += lanes) {
            // The product and the later sum are kept as separate Mul and Add. Merging them into
            // MulAdd would drop one rounding and change the bits compared with running
            // normalisation, scaling and shifting one by one.
            VF v = hn::Mul(hn::Mul(hn::Sub(hn::LoadU(d, x + i), m), s), hn::LoadU(d, scale + i));
            if (shift != nullptr)
                v = hn::Add(v, hn::LoadU(d, shift + i));
            hn::StoreU(v, d, y + i);
        }
        for (; i < n; ++i) {
            const float v = ((x[i] - mean) * inverse) * scale[i];
            y[i] = shift != nullptr ? v + shift[i] : v;
        }
        return inverse;
    }
    for (; i + lanes <= n; i += lanes)
        hn::StoreU(hn::Mul(hn::Sub(hn::LoadU(d, x + i), m), s), d, y + i);
    for (; i < n; ++i)
        y[i] = (x[i] - mean) * inverse;
    return inverse;
}

// g is read as g * scale when a scale is given (one value per column).
void normalizeBackwardRowKernel(const float *g, const float *scale, const float *nr, float inverse, float *out, uint64_t n,
                                bool center) {
    const DF d;
    const uint64_t lanes = hn::Lanes(d);
    // The unscaled and scaled paths apply the same formula. Both finish their reductions before
    // writing anything, so out may overwrite g, and each element is read before its own slot is
    // stored.
    if (scale == nullptr) {
        const double sumGN = blockedSum(n, [g, nr](DF d, uint64_t i) { return hn::Mul(hn::LoadU(d, g + i), hn::LoadU(d, nr + i)); },
                                        [g, nr](uint64_t i) { return g[i] * nr[i]; });
        // Without centring the mean gradient stays 0 and its subtraction below changes nothing, so
        // one loop serves both modes and the extra pass over g is saved.
        double sumG = 0.0;
        if (center)
            sumG = blockedSum(n, [g](DF d, uint64_t i) { return hn::LoadU(d, g + i); }, [g](uint64_t i) { return g[i]; });
        const float meanG = static_cast<float>(sumG / static_cast<double>(n));
        const float meanGN = static_cast<float>(sumGN / static_cast<double>(n));
        const VF mg = hn::Set(d, meanG), mgn = hn::Set(d, meanGN), s = hn::Set(d, inverse);
        uint64_t i = 0;
        for (; i + lanes <= n; i += lanes) {
            // With normalised values {-1, 1}, g = {1, 0} and inverse 1, meanG is 0.5 and meanGN is
            // -0.5. Both outputs are then 0: (1 - 0.5) - 0.5 and (0 - 0.5) + 0.5. That fits a
            // centred pair with epsilon 0, whose normalised values stay at -1 and 1 under small
            // changes of the input.
            const VF v = hn::Sub(hn::Sub(hn::LoadU(d, g + i), mg), hn::Mul(hn::LoadU(d, nr + i), mgn));
            hn::StoreU(hn::Mul(s, v), d, out + i);
        }
        for (; i < n; ++i)
            out[i] = inverse * ((g[i] - meanG) - nr[i] * meanGN);
        return;
    }
    // The scaled gradient is recomputed in every pass instead of being stored, so no scratch row
    // is needed and g stays intact until the final loop.
    auto scaled = [g, scale](DF d, uint64_t i) { return hn::Mul(hn::LoadU(d, g + i), hn::LoadU(d, scale + i)); };
    const double sumGN = blockedSum(n, [scaled, nr](DF d, uint64_t i) { return hn::Mul(scaled(d, i), hn::LoadU(d, nr + i)); },
                                    [g, scale, nr](uint64_t i) { return g[i] * scale[i] * nr[i]; });
    double sumG = 0.0;
    if (center)
        sumG = blockedSum(n, scaled, [g, scale](uint64_t i) { return g[i] * scale[i]; });
    const float meanG = static_cast<float>(sumG / static_cast<double>(n));
    const float meanGN = static_cast<float>(sumGN / static_cast<double>(n));
    const VF mg = hn::Set(d, meanG), mgn = hn::Set(d, meanGN), s = hn::Set(d, inverse);
    uint64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const VF v = hn::Sub(hn::Sub(scaled(d, i), mg), hn::Mul(hn::LoadU(d, nr + i), mgn));
        hn::StoreU(hn::Mul(s, v), d, out + i);
    }
    for (; i < n; ++i)
        out[i] = inverse * ((g[i] * scale[i] - meanG) - nr[i] * meanGN);
}

// The row's maximum; NaN when the row holds one.
HWY_INLINE float rowMax(const float *x, uint64_t n) {
    // NaN is tracked apart from the maximum because max operations do not reliably pass it on:
    // std::max(best, x[i]) keeps best when x[i] is NaN. An empty row returns minus infinity.
    const DF d;
    const uint64_t lanes = hn::Lanes(d);
    float best = -std::numeric_limits<float>::infinity();
    bool nan = false;
    uint64_t i = 0;
    if (n >= lanes) {
        VF m = hn::Set(d, best);
        // Comparing a vector with itself by less-than gives an all-false mask of the right type to
        // start the Or chain.
        auto anyNaN = hn::Lt(m, m);  // all false
        for (; i + lanes <= n; i += lanes) {
            const VF v = hn::LoadU(d, x + i);
            anyNaN = hn::Or(anyNaN, hn::IsNaN(v));
            m = hn::Max(m, v);
        }
        nan = !hn::AllFalse(d, anyNaN);
        best = hn::GetLane(hn::MaxOfLanes(d, m));
    }
    for (; i < n; ++i) {
        nan = nan || std::isnan(x[i]);
        best = std::max(best, x[i]);
    }
    return nan ? std::numeric_limits<float>::quiet_NaN() : best;
}

void softmaxRowKernel(const float *x, float *y, uint64_t n, bool shifted, bool logarithmic) {
    const DF d;
    const uint64_t lanes = hn::Lanes(d);
    float shift = 0.0f;
    // Subtracting the maximum makes the largest exponent 0, so its term is 1 and the other terms
    // are at most 1. For x = {100, 100} the unshifted terms e^100 exceed the fp32 range, while the
    // shifted ones are 1 and 1 and give 0.5 each.
    if (shifted || logarithmic) {
        shift = rowMax(x, n);
        // A row of -inf only is shifted by nothing; +inf makes the row NaN, as inf - inf does.
        if (shift == -std::numeric_limits<float>::infinity())
            shift = 0.0f;
    }
    const VF s = hn::Set(d, shift);
    if (!logarithmic) {
        // y holds e^(x - shift) until the sum is known.
        uint64_t i = 0;
        for (; i + lanes <= n; i += lanes)
            hn::StoreU(vm::vexp(d, hn::Sub(hn::LoadU(d, x + i), s)), d, y + i);
        // The tail runs the same vexp on a broadcast value and takes one lane, rather than calling
        // std::exp, so an element's exponential comes from the same routine wherever it sits in
        // the row.
        for (; i < n; ++i)
            y[i] = hn::GetLane(vm::vexp(d, hn::Set(d, x[i] - shift)));
        // The sum is taken over y, since x may already have been overwritten by the exponentials
        // when both are the same row.
        const float inverse = static_cast<float>(1.0 / sumF32Kernel(y, n));
        const VF scale = hn::Set(d, inverse);
        for (i = 0; i + lanes <= n; i += lanes)
            hn::StoreU(hn::Mul(hn::LoadU(d, y + i), scale), d, y + i);
        for (; i < n; ++i)
            y[i] *= inverse;
        return;
    }
    // In this branch nothing is written until the sum is known, because the last pass needs the
    // original x again and y may be x.
    const double sum = blockedSum(n, [x, s](DF d, uint64_t i) { return vm::vexp(d, hn::Sub(hn::LoadU(d, x + i), s)); },
                                  [x, shift](uint64_t i) { return hn::GetLane(vm::vexp(DF(), hn::Set(DF(), x[i] - shift))); });
    // Adding the shift back gives the log of the unshifted sum. For x = {1000, 1000} the shifted
    // sum is 2, logSum is about 1000.693 and both outputs are about -0.693, without ever forming
    // e^1000.
    const float logSum = static_cast<float>(std::log(sum) + static_cast<double>(shift));
    const VF l = hn::Set(d, logSum);
    uint64_t i = 0;
    for (; i + lanes <= n; i += lanes)
        hn::StoreU(hn::Sub(hn::LoadU(d, x + i), l), d, y + i);
    for (; i < n; ++i)
        y[i] = x[i] - logSum;
}

void softmaxBackwardRowKernel(const float *g, const float *y, float *out, uint64_t n, bool logarithmic) {
    const DF d;
    const uint64_t lanes = hn::Lanes(d);
    uint64_t i = 0;
    if (!logarithmic) {
        // Here y holds probabilities. With y = {0.5, 0.5} and g = {1, 0} the dot product is 0.5
        // and the result {0.25, -0.25}. The dot must be complete before the loop writes, as out
        // may be g.
        const float dot = static_cast<float>(blockedSum(
            n, [g, y](DF d, uint64_t i) { return hn::Mul(hn::LoadU(d, g + i), hn::LoadU(d, y + i)); },
            [g, y](uint64_t i) { return g[i] * y[i]; }));
        const VF v = hn::Set(d, dot);
        for (; i + lanes <= n; i += lanes)
            hn::StoreU(hn::Mul(hn::LoadU(d, y + i), hn::Sub(hn::LoadU(d, g + i), v)), d, out + i);
        for (; i < n; ++i)
            out[i] = y[i] * (g[i] - dot);
        return;
    }
    // Here y holds log-probabilities, so the loop exponentiates them to get the probabilities
    // back. With both probabilities 0.5 and g = {1, 0} the sum is 1 and the result {0.5, -0.5}.
    const float sum = static_cast<float>(sumF32Kernel(g, n));
    const VF v = hn::Set(d, sum);
    for (; i + lanes <= n; i += lanes)
        hn::StoreU(hn::Sub(hn::LoadU(d, g + i), hn::Mul(vm::vexp(d, hn::LoadU(d, y + i)), v)), d, out + i);
    for (; i < n; ++i)
        out[i] = g[i] - hn::GetLane(vm::vexp(d, hn::Set(d, y[i]))) * sum;
}

// HWY_TARGET has a different value in each compilation pass, so every per-target copy returns its
// own bit.
int64_t rowKernelCompiledTargetKernel() { return HWY_TARGET; }

}  // namespace KavoImplementation::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace KavoImplementation {

// HWY_EXPORT builds the table of per-target function pointers that HWY_DYNAMIC_DISPATCH selects
// from. It belongs in the HWY_ONCE section, which is compiled a single time after all targets
// exist. A new kernel needs both an export and a wrapper here.
HWY_EXPORT(rowKernelCompiledTargetKernel);
// The query goes through the same dispatch as the kernels, so it reports the target chosen on the
// running CPU and not merely the build's baseline.
int64_t rowKernelCompiledTarget() { return HWY_DYNAMIC_DISPATCH(rowKernelCompiledTargetKernel)(); }

HWY_EXPORT(normalizeRowKernel);
HWY_EXPORT(normalizeBackwardRowKernel);
HWY_EXPORT(softmaxRowKernel);
HWY_EXPORT(softmaxBackwardRowKernel);
HWY_EXPORT(sumF32Kernel);
HWY_EXPORT(accumulateColumnsKernel);
HWY_EXPORT(accumulateColumnBlockKernel);
HWY_EXPORT(accumulateColumnProductsKernel);
HWY_EXPORT(normalizeGradientColumnsRowKernel);

float normalizeRowF32(const float *x, float *y, uint64_t n, bool center, double epsilon, const float *scale, const float *shift) {
    return HWY_DYNAMIC_DISPATCH(normalizeRowKernel)(x, y, n, center, epsilon, scale, shift);
}

void normalizeBackwardRowF32(const float *g, const float *scale, const float *normalized, float inverse, float *out, uint64_t n,
                             bool center) {
    HWY_DYNAMIC_DISPATCH(normalizeBackwardRowKernel)(g, scale, normalized, inverse, out, n, center);
}

void softmaxRowF32(const float *x, float *y, uint64_t n, bool shifted, bool logarithmic) {
    HWY_DYNAMIC_DISPATCH(softmaxRowKernel)(x, y, n, shifted, logarithmic);
}

void softmaxBackwardRowF32(const float *g, const float *y, float *out, uint64_t n, bool logarithmic) {
    HWY_DYNAMIC_DISPATCH(softmaxBackwardRowKernel)(g, y, out, n, logarithmic);
}

double sumF32(const float *x, uint64_t n) { return HWY_DYNAMIC_DISPATCH(sumF32Kernel)(x, n); }

void accumulateColumnsF32(const float *x, double *sums, uint64_t n, ColumnTerm term) {
    HWY_DYNAMIC_DISPATCH(accumulateColumnsKernel)(x, sums, n, term);
}

void accumulateColumnProductsF32(const float *x, const float *y, double *sums, uint64_t n) {
    HWY_DYNAMIC_DISPATCH(accumulateColumnProductsKernel)(x, y, sums, n);
}

float normalizeGradientColumnsRowF32(const float *x, const float *g, float *y, float *products, float *sums, uint64_t n, bool center,
                                     double epsilon) {
    return HWY_DYNAMIC_DISPATCH(normalizeGradientColumnsRowKernel)(x, g, y, products, sums, n, center, epsilon);
}

// rowStride counts floats, not bytes, and may be larger than n. With 3 rows, a stride of 10 and n
// = 4, the last element read is x[2 * 10 + 3], that is x[23].
void accumulateColumnBlockF32(const float *x, uint64_t rowStride, uint64_t rows, double *sums, uint64_t n, ColumnTerm term) {
    HWY_DYNAMIC_DISPATCH(accumulateColumnBlockKernel)(x, rowStride, rows, sums, n, term);
}

}  // namespace KavoImplementation
#endif
