/*
 * Takes the maximum of a float row, and turns a row into shifted exponentials in place while
 * summing them. foreach_target.h includes this file again for each SIMD target, so both kernels
 * are compiled once per target inside its own HWY_NAMESPACE. The HWY_ONCE section is compiled a
 * single time and holds the dispatch tables and the public wrappers, which pick the kernel for the
 * running CPU.
 */
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "DeepLearning/Implementation/Expression/Kernels/AttentionRowMath.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include <limits>

#include "DeepLearning/Implementation/Expression/Kernels/AttentionRowMath.h"

HWY_BEFORE_NAMESPACE();
namespace KavoImplementation {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

float RowMaximum(const float *s, uint64_t n) {
    const hn::ScalableTag<float> d;
    const size_t lanes = hn::Lanes(d);
    auto maximum = hn::Set(d, -std::numeric_limits<float>::infinity());
    uint64_t c = 0;
    for (; c + lanes <= n; c += lanes)
        maximum = hn::Max(maximum, hn::LoadU(d, s + c));
    float result = hn::GetLane(hn::MaxOfLanes(d, maximum));
    // Scalar tail: with n = 11 and 8 lanes, the vector loop covers 0 to 7 and this one 8 to 10.
    for (; c < n; ++c)
        result = s[c] > result ? s[c] : result;
    return result;
}

// With the row maximum as shift, no exponent exceeds 0 and no result exceeds 1. A shift of
// -infinity does not work, as -infinity minus itself is NaN.
float ExponentiateRow(float *s, uint64_t n, float shift) {
    const hn::ScalableTag<float> d;
    const size_t lanes = hn::Lanes(d);
    const auto offset = hn::Set(d, shift);
    auto sum = hn::Zero(d);
    uint64_t c = 0;
    for (; c + lanes <= n; c += lanes) {
        const auto e = hn::Exp(d, hn::Sub(hn::LoadU(d, s + c), offset));
        hn::StoreU(e, d, s + c);
        sum = hn::Add(sum, e);
    }
    if (c < n) {
        // The tail through a padded vector: lanes past n read as -infinity and give 0.
        HWY_ALIGN float tail[hn::MaxLanes(d)];
        for (size_t l = 0; l < lanes; ++l)
            tail[l] = c + l < n ? s[c + l] : -std::numeric_limits<float>::infinity();
        const auto e = hn::Exp(d, hn::Sub(hn::Load(d, tail), offset));
        hn::Store(e, d, tail);
        sum = hn::Add(sum, e);
        // Copies back the real elements alone, so nothing at or past s + n is written.
        for (size_t l = 0; c + l < n; ++l)
            s[c + l] = tail[l];
    }
    return hn::GetLane(hn::SumOfLanes(d, sum));
}

}  // namespace HWY_NAMESPACE
}  // namespace KavoImplementation
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace KavoImplementation {

HWY_EXPORT(RowMaximum);
HWY_EXPORT(ExponentiateRow);

float attentionRowMaximum(const float *s, uint64_t n) { return HWY_DYNAMIC_DISPATCH(RowMaximum)(s, n); }
float attentionExponentiateRow(float *s, uint64_t n, float shift) { return HWY_DYNAMIC_DISPATCH(ExponentiateRow)(s, n, shift); }

}  // namespace KavoImplementation
#endif
