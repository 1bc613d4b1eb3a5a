// The fp32 runs of batch normalisation on the SIMD layer.

#undef HWY_TARGET_INCLUDE
// Highway compiles the kernels below once per enabled instruction set by including this path again
// through foreach_target, and the wrappers at the end pick a version at run time. The reductions
// share one blocked loop that adds in float lanes and gathers the block totals in double, which
// limits rounding error on long runs. The elementwise kernels process full vectors and finish the
// tail with the same formula in scalar form.
#define HWY_TARGET_INCLUDE "DeepLearning/Implementation/Kernels/Rows/BatchNormRuns.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <algorithm>

#include "DeepLearning/Implementation/Kernels/Rows/BatchNormRuns.h"

// Applies the current target's compiler settings to the functions that follow, and must stay
// paired with HWY_AFTER_NAMESPACE.
HWY_BEFORE_NAMESPACE();
namespace KavoImplementation::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

// Elements summed in fp32 lanes before the block's total joins the double sum.
constexpr uint64_t kBlock = 2048;

// Both sums over i of first(d, i) and second(d, i) for the full vectors, scalar terms for the tail.
template <class First, class Second, class ScalarFirst, class ScalarSecond>
HWY_INLINE void blockedSums(uint64_t n, First first, Second second, ScalarFirst scalarFirst, ScalarSecond scalarSecond,
                            double &firstTotal, double &secondTotal) {
    const DF d;
    const uint64_t lanes = hn::Lanes(d);
    // The totals are overwritten, not added to, so a caller accumulates over several runs itself.
    // A run of length 0 yields 0 for both.
    firstTotal = secondTotal = 0.0;
    uint64_t i = 0;
    // Entered while a full vector remains. With 8 lanes and n = 5003 the blocks end at 2048, 4096
    // and 5003; the last one takes 56 vector pairs and one single vector, leaving 3 elements for
    // the scalar loop.
    while (i + lanes <= n) {
        const uint64_t blockEnd = std::min(n, i + kBlock);
        // Fresh accumulators per block keep the float partial sums short: with 8 lanes, each lane
        // adds at most 128 terms in the paired loop. Two accumulators per sum let additions
        // overlap instead of each waiting for the previous one.
        VF a0 = hn::Zero(d), a1 = hn::Zero(d), b0 = hn::Zero(d), b1 = hn::Zero(d);
        for (; i + 2 * lanes <= blockEnd; i += 2 * lanes) {
            a0 = hn::Add(a0, first(d, i));
            a1 = hn::Add(a1, first(d, i + lanes));
            b0 = hn::Add(b0, second(d, i));
            b1 = hn::Add(b1, second(d, i + lanes));
        }
        for (; i + lanes <= blockEnd; i += lanes) {
            a0 = hn::Add(a0, first(d, i));
            b0 = hn::Add(b0, second(d, i));
        }
        // The lanes are still combined in float; widening happens once per block.
        firstTotal += static_cast<double>(hn::GetLane(hn::SumOfLanes(d, hn::Add(a0, a1))));
        secondTotal += static_cast<double>(hn::GetLane(hn::SumOfLanes(d, hn::Add(b0, b1))));
    }
    for (; i < n; ++i) {
        firstTotal += static_cast<double>(scalarFirst(i));
        secondTotal += static_cast<double>(scalarSecond(i));
    }
}

// Runs the paired loop with a second term that is constantly zero, so single sums follow the same
// blocking as double ones.
template <class Term, class ScalarTerm>
HWY_INLINE double blockedSum(uint64_t n, Term term, ScalarTerm scalarTerm) {
    double total, unused;
    blockedSums(
        n, term, [](DF d, uint64_t) { return hn::Zero(d); }, scalarTerm, [](uint64_t) { return 0.0f; }, total, unused);
    return total;
}

// Loads are unaligned because a run may begin at any element of its buffer.
double batchNormSumF32Kernel(const float *x, uint64_t n) {
    return blockedSum(n, [x](DF d, uint64_t i) { return hn::LoadU(d, x + i); }, [x](uint64_t i) { return x[i]; });
}

double batchNormCentredSquaresF32Kernel(const float *x, uint64_t n, float mean) {
    return blockedSum(
        n,
        [x, mean](DF d, uint64_t i) {
            const VF c = hn::Sub(hn::LoadU(d, x + i), hn::Set(d, mean));
            return hn::Mul(c, c);
        },
        [x, mean](uint64_t i) { return (x[i] - mean) * (x[i] - mean); });
}

// Each vector is loaded before its result is stored at the same index, so x and y may be the same
// pointer. For x = 5, mean = 3, factor = 0.5 and shift = 1 the result is 2.
void batchNormAffineF32Kernel(const float *x, float *y, uint64_t n, float mean, float factor, float shift) {
    const DF d;
    const uint64_t lanes = hn::Lanes(d);
    const VF m = hn::Set(d, mean), f = hn::Set(d, factor), b = hn::Set(d, shift);
    uint64_t i = 0;
    for (; i + lanes <= n; i += lanes)
        hn::StoreU(hn::MulAdd(hn::Sub(hn::LoadU(d, x + i), m), f, b), d, y + i);
    for (; i < n; ++i)
        y[i] = (x[i] - mean) * factor + shift;
}

// The mean is subtracted from y only. Passing 0 gives the plain sum of g * y, as needed when y is
// already normalized.
void batchNormGradientSumsF32Kernel(const float *g, const float *y, uint64_t n, float mean, double &sumG, double &sumGY) {
    blockedSums(
        n, [g](DF d, uint64_t i) { return hn::LoadU(d, g + i); },
        [g, y, mean](DF d, uint64_t i) { return hn::Mul(hn::LoadU(d, g + i), hn::Sub(hn::LoadU(d, y + i), hn::Set(d, mean))); },
        [g](uint64_t i) { return g[i]; }, [g, y, mean](uint64_t i) { return g[i] * (y[i] - mean); }, sumG, sumGY);
}

void batchNormGradientF32Kernel(const float *g, const float *y, float *out, uint64_t n, float factor, float meanG, float mean,
                                float k) {
    const DF d;
    const uint64_t lanes = hn::Lanes(d);
    const VF f = hn::Set(d, factor), mg = hn::Set(d, meanG), m = hn::Set(d, mean), kv = hn::Set(d, k);
    uint64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const VF centred = hn::Sub(hn::LoadU(d, y + i), m);
        // NegMulAdd(a, b, c) is c - a * b, so this matches the scalar tail. With g = 3, meanG = 1,
        // y = 4, mean = 2, k = 0.5 and factor = 2, the result is 2 * (2 - 1) = 2.
        hn::StoreU(hn::Mul(f, hn::NegMulAdd(centred, kv, hn::Sub(hn::LoadU(d, g + i), mg))), d, out + i);
    }
    for (; i < n; ++i)
        out[i] = factor * (g[i] - meanG - (y[i] - mean) * k);
}

}  // namespace KavoImplementation::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace KavoImplementation {

// Each export builds the table of per-target versions that HWY_DYNAMIC_DISPATCH looks up by name,
// so a new kernel needs its own line here before its wrapper. HWY_ONCE keeps these definitions to
// a single compilation pass.
HWY_EXPORT(batchNormSumF32Kernel);
HWY_EXPORT(batchNormCentredSquaresF32Kernel);
HWY_EXPORT(batchNormAffineF32Kernel);
HWY_EXPORT(batchNormGradientSumsF32Kernel);
HWY_EXPORT(batchNormGradientF32Kernel);

double batchNormSumF32(const float *x, uint64_t n) { return HWY_DYNAMIC_DISPATCH(batchNormSumF32Kernel)(x, n); }

double batchNormCentredSquaresF32(const float *x, uint64_t n, float mean) {
    return HWY_DYNAMIC_DISPATCH(batchNormCentredSquaresF32Kernel)(x, n, mean);
}

void batchNormAffineF32(const float *x, float *y, uint64_t n, float mean, float factor, float shift) {
    HWY_DYNAMIC_DISPATCH(batchNormAffineF32Kernel)(x, y, n, mean, factor, shift);
}

void batchNormGradientSumsF32(const float *g, const float *y, uint64_t n, float mean, double &sumG, double &sumGY) {
    HWY_DYNAMIC_DISPATCH(batchNormGradientSumsF32Kernel)(g, y, n, mean, sumG, sumGY);
}

void batchNormGradientF32(const float *g, const float *y, float *out, uint64_t n, float factor, float meanG, float mean, float k) {
    HWY_DYNAMIC_DISPATCH(batchNormGradientF32Kernel)(g, y, out, n, factor, meanG, mean, k);
}

}  // namespace KavoImplementation
#endif
