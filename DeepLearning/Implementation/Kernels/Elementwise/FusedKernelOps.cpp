// The fused interpreter's float ops on the SIMD layer: one loop per op over the tile, a vector at
// a time; the tail shorter than a vector runs through a zero-padded stack copy.

#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h re-includes the path named here once for each SIMD target it
// compiles, so the kernels below are built several times, each time under a different
// HWY_NAMESPACE. The path has to keep naming this very source, or another one would be compiled in
// its place.
#define HWY_TARGET_INCLUDE "DeepLearning/Implementation/Kernels/Elementwise/FusedKernelOps.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "Utilities/Simd/VectorMath-inl.h"
#include "DeepLearning/Implementation/Kernels/Elementwise/IntegerLanes-inl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "DeepLearning/Implementation/Kernels/Elementwise/FusedKernelOps.h"

// Code from here to HWY_AFTER_NAMESPACE is compiled with the current target's instruction set
// enabled. Helpers that take or return vectors have to stay inside this region.
HWY_BEFORE_NAMESPACE();
namespace KavoImplementation::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace vm = Simd::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;
// Upper bound on the fp32 lanes of one vector, 64 lanes being 2048 bits. It sizes the stack copies
// below, which are stored to and loaded from as whole vectors, so hn::Lanes(d) must not exceed it.
constexpr size_t kMaxLanes = 64;

// o[i] = f(a[i]) (and b, c). patch(x..., y) may replace a lane's vector result y; it runs only for
// vectors in which need(d, x...) holds somewhere.
template <class F>
HWY_INLINE void each1(float *o, const float *a, uint32_t n, F f) {
    const DF d;
    const size_t lanes = hn::Lanes(d);
    size_t i = 0;
    // Whole vectors only. With 8 lanes and n = 1027 this makes 128 steps and leaves 3 elements to
    // the tail. Every vector is loaded before the same positions are stored, so o may be the same
    // register as a; a range shifted by a few elements would read values already overwritten.
    for (; i + lanes <= n; i += lanes)
        hn::StoreU(f(d, hn::LoadU(d, a + i)), d, o + i);
    // The tail never touches memory past n in either buffer: only n - i floats are copied in and
    // out. f also runs on the zero padding, whose results (a NaN from 0 / 0, say) stay in ta and
    // are dropped.
    if (i < n) {
        alignas(64) float ta[kMaxLanes] = {};
        std::memcpy(ta, a + i, (n - i) * sizeof(float));
        hn::Store(f(d, hn::Load(d, ta)), d, ta);
        std::memcpy(o + i, ta, (n - i) * sizeof(float));
    }
}

// Two-operand form of each1. The output may be either input register, since both operands are
// loaded before the store.
template <class F>
HWY_INLINE void each2(float *o, const float *a, const float *b, uint32_t n, F f) {
    const DF d;
    const size_t lanes = hn::Lanes(d);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes)
        hn::StoreU(f(d, hn::LoadU(d, a + i), hn::LoadU(d, b + i)), d, o + i);
    if (i < n) {
        alignas(64) float ta[kMaxLanes] = {}, tb[kMaxLanes] = {};
        std::memcpy(ta, a + i, (n - i) * sizeof(float));
        std::memcpy(tb, b + i, (n - i) * sizeof(float));
        // ta serves as both input and result: both loads finish before the store overwrites it.
        hn::Store(f(d, hn::Load(d, ta), hn::Load(d, tb)), d, ta);
        std::memcpy(o + i, ta, (n - i) * sizeof(float));
    }
}

// Three-operand form, used by WHERE, under the same in-place and tail rules as each1.
template <class F>
HWY_INLINE void each3(float *o, const float *a, const float *b, const float *c, uint32_t n, F f) {
    const DF d;
    const size_t lanes = hn::Lanes(d);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes)
        hn::StoreU(f(d, hn::LoadU(d, a + i), hn::LoadU(d, b + i), hn::LoadU(d, c + i)), d, o + i);
    if (i < n) {
        alignas(64) float ta[kMaxLanes] = {}, tb[kMaxLanes] = {}, tc[kMaxLanes] = {};
        std::memcpy(ta, a + i, (n - i) * sizeof(float));
        std::memcpy(tb, b + i, (n - i) * sizeof(float));
        std::memcpy(tc, c + i, (n - i) * sizeof(float));
        hn::Store(f(d, hn::Load(d, ta), hn::Load(d, tb), hn::Load(d, tc)), d, ta);
        std::memcpy(o + i, ta, (n - i) * sizeof(float));
    }
}

// Lanes the vector form leaves to scalar code (arguments it cannot reduce, special operands).
template <class F, class Need, class Patch>
HWY_INLINE void each1Patched(float *o, const float *a, uint32_t n, F f, Need need, Patch patch) {
    // Wrapping each1 means the tail's zero padding is tested by need as well. A padded lane that
    // asks for a patch costs time but cannot change the output.
    each1(o, a, n, [&](DF d, VF x) {
        VF y = f(d, x);
        // One needy lane sends the whole vector through the scalar loop, so patch also sees lanes
        // whose vector result is good. It has to recognize those and return y unchanged.
        if (HWY_UNLIKELY(!hn::AllFalse(d, need(d, x)))) {
            alignas(64) float xs[kMaxLanes], ys[kMaxLanes];
            hn::Store(x, d, xs);
            hn::Store(y, d, ys);
            for (size_t j = 0; j < hn::Lanes(d); ++j)
                ys[j] = patch(xs[j], ys[j]);
            y = hn::Load(d, ys);
        }
        return y;
    });
}

// Same scheme as each1Patched with two operands; patch receives both operands and the vector
// result of its lane.
template <class F, class Need, class Patch>
HWY_INLINE void each2Patched(float *o, const float *a, const float *b, uint32_t n, F f, Need need, Patch patch) {
    each2(o, a, b, n, [&](DF d, VF x, VF z) {
        VF y = f(d, x, z);
        if (HWY_UNLIKELY(!hn::AllFalse(d, need(d, x, z)))) {
            alignas(64) float xs[kMaxLanes], zs[kMaxLanes], ys[kMaxLanes];
            hn::Store(x, d, xs);
            hn::Store(z, d, zs);
            hn::Store(y, d, ys);
            for (size_t j = 0; j < hn::Lanes(d); ++j)
                ys[j] = patch(xs[j], zs[j], ys[j]);
            y = hn::Load(d, ys);
        }
        return y;
    });
}

// NaN wins in min and max, from either side.
HWY_INLINE VF nanMin(DF d, VF a, VF b) {
    // A NaN in a is picked by the first test. A NaN in b makes a < b false, which selects b, the
    // NaN. Equal operands also yield b, which matters only for zeros of different sign.
    return hn::IfThenElse(hn::IsNaN(a), a, hn::IfThenElse(hn::Lt(a, b), a, b));
}
HWY_INLINE VF nanMax(DF d, VF a, VF b) {
    // Mirrors nanMin, ties included: nanMax(-0, +0) returns the second operand, +0, so RELU turns
    // -0 into +0.
    return hn::IfThenElse(hn::IsNaN(a), a, hn::IfThenElse(hn::Gt(a, b), a, b));
}
HWY_INLINE VF truth(DF d, hn::Mask<DF> m) {
    // Comparison results live in the same float registers as other values, as exactly 1.0 or 0.0,
    // so later ops can do arithmetic on them.
    return hn::IfThenElseZero(m, hn::Set(d, 1.0f));
}
HWY_INLINE hn::Mask<DF> nonZero(DF d, VF a) {
    return hn::Not(hn::Eq(a, hn::Zero(d)));  // NaN counts as non-zero, as in C++
}
HWY_INLINE VF reciprocal(DF d, VF a) {
    // A zero divides to an infinity of the same sign, which gives the reciprocal functions below
    // their values at poles.
    return hn::Div(hn::Set(d, 1.0f), a);
}

HWY_INLINE VF sinOf(DF d, VF x) {
    // Arguments that trigNeedsScalar flags are not handled here. The SIN and CSC cases go through
    // each1Patched, which replaces those lanes; a new caller has to do the same.
    return vm::vsin(d, x);
}
HWY_INLINE VF cosOf(DF d, VF x) {
    return vm::vcos(d, x);
}
HWY_INLINE VF tanOf(DF d, VF x) {
    // Sine, cosine and their quotient all stay in double, so the result is rounded to fp32 once.
    // The lambda takes auto parameters because inDouble supplies the double tag and vector types.
    return vm::inDouble(d, x, [](auto dd, auto v) { return hn::Div(vm::vsin(dd, v), vm::vcos(dd, v)); });
}
// e^|x| has an argument too large for fp32 to subtract ln 2 from without loss: double lanes.
HWY_INLINE VF sinhOf(DF d, VF x) {
    return vm::inDouble(d, x, [](auto dd, auto v) { return vm::vsinh(dd, v); });
}
HWY_INLINE VF coshOf(DF d, VF x) {
    return vm::inDouble(d, x, [](auto dd, auto v) { return vm::vcosh(dd, v); });
}
HWY_INLINE VF erfOf(DF d, VF x) {
    return vm::inDouble(d, x, [](auto dd, auto v) { return vm::verf(dd, v); });
}
HWY_INLINE VF erfcOf(DF d, VF x) {
    return vm::inDouble(d, x, [](auto dd, auto v) { return vm::verfc(dd, v); });
}
HWY_INLINE VF mishOf(DF d, VF x) {
    // softplus(x) = ln(1 + e^x), rewritten as max(x, 0) + log1p(e^-|x|) so the exponential cannot
    // overflow. For x = 100, e^100 does not fit in fp32, while this form gives 100 + log1p(e^-100)
    // = 100.
    const VF softplus = hn::Add(hn::Max(x, hn::Zero(d)), vm::vlog1p(d, vm::vexp(d, hn::Neg(hn::Abs(x)))));
    // hn::Max does not promise on every target to pass a NaN on, hence keepNaN with the original x
    // before tanh.
    return hn::Mul(x, vm::vtanh(d, vm::keepNaN(d, x, softplus)));
}
// Round half away from zero, as std::round (the sign of a zero result too: -0.3 gives -0).
HWY_INLINE VF roundAway(DF d, VF x) {
    // Works on the fraction cut off by Trunc instead of adding 0.5 first, which could itself round
    // up: 0.49999997 + 0.5 becomes 1 in fp32, but here the fraction is below 0.5 and the result is
    // 0. For -2.5, t = -2, the distance 0.5 sets step to 1, and |t| + step = 3 takes the sign of
    // x: -3. For an infinity x - t is NaN, the comparison fails and the infinity is returned.
    const VF t = hn::Trunc(x);
    const VF step = hn::IfThenElseZero(hn::Ge(hn::Abs(hn::Sub(x, t)), hn::Set(d, 0.5f)), hn::Set(d, 1.0f));
    return hn::CopySign(hn::Add(hn::Abs(t), step), x);
}

void geluF32Kernel(float *o, const float *a, uint32_t n) {
    // gelu(x) = x * normcdf(x), with normcdf(x) = 0.5 * erfc(-x / sqrt(2)). The erfc form keeps
    // its digits for negative x, where 0.5 * (1 + erf) would cancel: normcdf(-6) is about 1e-9.
    // The product is also taken in double, so rounding to fp32 happens once, and the last bit can
    // differ from a NORMCDF followed by a MUL.
    each1(o, a, n, [](DF d, VF x) {
        return vm::inDouble(d, x, [](auto dd, auto v) {
            const auto cdf = hn::Mul(vm::splat(dd, 0.5), vm::verfc(dd, hn::Mul(v, vm::splat(dd, -0.70710678118654752440))));
            return hn::Mul(v, cdf);
        });
    });
}

// Applies one op to n elements. Returns true once o is written, and false, with o untouched, for
// an op that has no case here, so the caller has to check the result. b and c are read only by the
// ops that take two or three operands.
bool applyFusedOpF32Kernel(ExprOp op, double p0d, double p1d, float *o, const float *a, const float *b, const float *c,
                           uint32_t n) {
    // The narrowed parameters are for ops that compare or select in fp32 lanes. LOG takes p0d
    // instead, to keep the full precision of its base.
    const float p0 = static_cast<float>(p0d), p1 = static_cast<float>(p1d);
    auto trigNeed = [](DF d, VF x) { return vm::trigNeedsScalar(d, x); };
    // Builds the patch for a trig op from its scalar version. Lanes within the limit keep the
    // vector result y. Larger ones are recomputed, and so are NaNs, because a comparison with NaN
    // is false.
    auto trigFixed = [](auto scalar) {
        return [scalar](float x, float y) { return std::fabs(x) <= static_cast<float>(vm::kTrigArgumentLimit) ? y : scalar(x); };
    };
    switch (op) {
        case ExprOp::ADD: each2(o, a, b, n, [](DF, VF x, VF y) { return hn::Add(x, y); }); return true;
        case ExprOp::SUB: each2(o, a, b, n, [](DF, VF x, VF y) { return hn::Sub(x, y); }); return true;
        case ExprOp::MUL: each2(o, a, b, n, [](DF, VF x, VF y) { return hn::Mul(x, y); }); return true;
        case ExprOp::DIV: each2(o, a, b, n, [](DF, VF x, VF y) { return hn::Div(x, y); }); return true;
        case ExprOp::POW:
            each2Patched(
                o, a, b, n,
                [](DF d, VF x, VF y) { return vm::inDouble2(d, x, y, [](auto dd, auto u, auto v) { return vm::vpow(dd, u, v); }); },
                [](DF d, VF x, VF y) { return vm::powNeedsScalar(d, x, y); },
                [](float x, float y, float r) {
                    // powNeedsScalar speaks for the vector as a whole, so this test picks out the
                    // single lanes with special operands. std::pow defines these cases, for
                    // instance pow(NaN, 0) = 1 and pow(1, NaN) = 1, where a formula through the
                    // logarithm would give NaN. Other lanes keep r.
                    const bool special = x == 0.0f || y == 0.0f || x == 1.0f || !std::isfinite(x) || !std::isfinite(y);
                    return special ? std::pow(x, y) : r;
                });
            return true;
        case ExprOp::MIN: each2(o, a, b, n, [](DF d, VF x, VF y) { return nanMin(d, x, y); }); return true;
        case ExprOp::MAX: each2(o, a, b, n, [](DF d, VF x, VF y) { return nanMax(d, x, y); }); return true;
        case ExprOp::EQUAL: each2(o, a, b, n, [](DF d, VF x, VF y) { return truth(d, hn::Eq(x, y)); }); return true;
        // Negating Eq makes NaN != NaN true, as in C++. The ordered comparisons around it give 0
        // when an operand is NaN.
        case ExprOp::NOT_EQUAL: each2(o, a, b, n, [](DF d, VF x, VF y) { return truth(d, hn::Not(hn::Eq(x, y))); }); return true;
        case ExprOp::LESS_THAN: each2(o, a, b, n, [](DF d, VF x, VF y) { return truth(d, hn::Lt(x, y)); }); return true;
        case ExprOp::LESS_EQUAL: each2(o, a, b, n, [](DF d, VF x, VF y) { return truth(d, hn::Le(x, y)); }); return true;
        case ExprOp::GREATER_THAN: each2(o, a, b, n, [](DF d, VF x, VF y) { return truth(d, hn::Gt(x, y)); }); return true;
        case ExprOp::GREATER_EQUAL: each2(o, a, b, n, [](DF d, VF x, VF y) { return truth(d, hn::Ge(x, y)); }); return true;
        case ExprOp::LOGICAL_AND:
            each2(o, a, b, n, [](DF d, VF x, VF y) { return truth(d, hn::And(nonZero(d, x), nonZero(d, y))); });
            return true;
        case ExprOp::LOGICAL_OR:
            each2(o, a, b, n, [](DF d, VF x, VF y) { return truth(d, hn::Or(nonZero(d, x), nonZero(d, y))); });
            return true;
        case ExprOp::NEG: each1(o, a, n, [](DF, VF x) { return hn::Neg(x); }); return true;
        // Exact complement of nonZero: both zeros give 1 and a NaN gives 0.
        case ExprOp::LOGICAL_NOT: each1(o, a, n, [](DF d, VF x) { return truth(d, hn::Eq(x, hn::Zero(d))); }); return true;
        case ExprOp::ABS: each1(o, a, n, [](DF, VF x) { return hn::Abs(x); }); return true;
        case ExprOp::SIGN:
            each1(o, a, n, [](DF d, VF x) {
                const VF one = hn::Set(d, 1.0f);
                // Falls back to x rather than to 0, so NaN and signed zeros pass through. For x =
                // -3, y is -3 here and the next line turns it into -1.
                VF y = hn::IfThenElse(hn::Gt(x, hn::Zero(d)), one, x);
                return hn::IfThenElse(hn::Lt(x, hn::Zero(d)), hn::Neg(one), y);
            });
            return true;
        case ExprOp::CEIL: each1(o, a, n, [](DF, VF x) { return hn::Ceil(x); }); return true;
        case ExprOp::FLOOR: each1(o, a, n, [](DF, VF x) { return hn::Floor(x); }); return true;
        case ExprOp::ROUND: each1(o, a, n, [](DF d, VF x) { return roundAway(d, x); }); return true;
        case ExprOp::TRUNC: each1(o, a, n, [](DF, VF x) { return hn::Trunc(x); }); return true;
        case ExprOp::SIN:
            each1Patched(o, a, n, sinOf, trigNeed, trigFixed([](float x) { return std::sin(x); }));
            return true;
        case ExprOp::COS:
            each1Patched(o, a, n, cosOf, trigNeed, trigFixed([](float x) { return std::cos(x); }));
            return true;
        case ExprOp::TAN:
            // The scalar fallback also works in double, matching the precision of tanOf.
            each1Patched(o, a, n, tanOf, trigNeed, trigFixed([](float x) { return static_cast<float>(std::tan(static_cast<double>(x))); }));
            return true;
        case ExprOp::CSC:
            // The patch replaces the finished value, so its scalar code has to include the
            // reciprocal and not just the sine. SEC and COT follow the same pattern.
            each1Patched(o, a, n, [](DF d, VF x) { return reciprocal(d, sinOf(d, x)); }, trigNeed,
                         trigFixed([](float x) { return 1.0f / std::sin(x); }));
            return true;
        case ExprOp::SEC:
            each1Patched(o, a, n, [](DF d, VF x) { return reciprocal(d, cosOf(d, x)); }, trigNeed,
                         trigFixed([](float x) { return 1.0f / std::cos(x); }));
            return true;
        case ExprOp::COT:
            each1Patched(o, a, n, [](DF d, VF x) { return reciprocal(d, tanOf(d, x)); }, trigNeed,
                         trigFixed([](float x) { return 1.0f / std::tan(x); }));
            return true;
        case ExprOp::ASIN: each1(o, a, n, [](DF d, VF x) { return vm::vasin(d, x); }); return true;
        case ExprOp::ACOS: each1(o, a, n, [](DF d, VF x) { return vm::vacos(d, x); }); return true;
        case ExprOp::ATAN: each1(o, a, n, [](DF d, VF x) { return vm::vatan(d, x); }); return true;
        // The inverse reciprocal functions go through the plain inverse of 1/x: acsc(2) =
        // asin(0.5), about 0.5236. ASEC, ACOT, ACSCH, ASECH and ACOTH do likewise.
        case ExprOp::ACSC: each1(o, a, n, [](DF d, VF x) { return vm::vasin(d, reciprocal(d, x)); }); return true;
        case ExprOp::ASEC: each1(o, a, n, [](DF d, VF x) { return vm::vacos(d, reciprocal(d, x)); }); return true;
        // atan(1/x) fixes the branch: results lie between -pi/2 and pi/2, so acot(-1) is -pi/4 and
        // not 3pi/4, and the value jumps where x changes sign.
        case ExprOp::ACOT: each1(o, a, n, [](DF d, VF x) { return vm::vatan(d, reciprocal(d, x)); }); return true;
        case ExprOp::SINH: each1(o, a, n, [](DF d, VF x) { return sinhOf(d, x); }); return true;
        case ExprOp::COSH: each1(o, a, n, [](DF d, VF x) { return coshOf(d, x); }); return true;
        case ExprOp::CSCH: each1(o, a, n, [](DF d, VF x) { return reciprocal(d, sinhOf(d, x)); }); return true;
        case ExprOp::SECH: each1(o, a, n, [](DF d, VF x) { return reciprocal(d, coshOf(d, x)); }); return true;
        // Uses the fp32 tanh directly, unlike CSCH and SECH, whose sinh and cosh are evaluated in
        // double lanes.
        case ExprOp::COTH: each1(o, a, n, [](DF d, VF x) { return reciprocal(d, vm::vtanh(d, x)); }); return true;
        case ExprOp::ASINH: each1(o, a, n, [](DF d, VF x) { return vm::vasinh(d, x); }); return true;
        case ExprOp::ACOSH: each1(o, a, n, [](DF d, VF x) { return vm::vacosh(d, x); }); return true;
        case ExprOp::ATANH: each1(o, a, n, [](DF d, VF x) { return vm::vatanh(d, x); }); return true;
        case ExprOp::ACSCH: each1(o, a, n, [](DF d, VF x) { return vm::vasinh(d, reciprocal(d, x)); }); return true;
        case ExprOp::ASECH: each1(o, a, n, [](DF d, VF x) { return vm::vacosh(d, reciprocal(d, x)); }); return true;
        case ExprOp::ACOTH: each1(o, a, n, [](DF d, VF x) { return vm::vatanh(d, reciprocal(d, x)); }); return true;
        case ExprOp::ERF: each1(o, a, n, erfOf); return true;
        case ExprOp::ERFC: each1(o, a, n, erfcOf); return true;
        case ExprOp::EXP: each1(o, a, n, [](DF d, VF x) { return vm::vexp(d, x); }); return true;
        case ExprOp::EXPM1: each1(o, a, n, [](DF d, VF x) { return vm::vexpm1(d, x); }); return true;
        case ExprOp::EXP2:
            each1(o, a, n, [](DF d, VF x) {
                // 2^v = e^(v * ln 2). exp turns an absolute error of its argument into a relative
                // error of the result, so the product is formed in double. For v = 100 it is about
                // 69.3, where rounding to fp32 can be off by 3.8e-6, some 32 times the relative
                // spacing of fp32 numbers.
                return vm::inDouble(d, x, [](auto dd, auto v) { return vm::vexp(dd, hn::Mul(v, vm::splat(dd, 0.693147180559945309417))); });
            });
            return true;
        case ExprOp::EXP10:
            each1(o, a, n, [](DF d, VF x) {
                // Same as EXP2 with ln 10 as the factor, and in double for the same reason.
                return vm::inDouble(d, x, [](auto dd, auto v) { return vm::vexp(dd, hn::Mul(v, vm::splat(dd, 2.30258509299404568402))); });
            });
            return true;
        case ExprOp::LN: each1(o, a, n, [](DF d, VF x) { return vm::vlog(d, x); }); return true;
        case ExprOp::LOG: {
            // log base p0 of x is ln(x) / ln(p0), and the divisor is the same for all elements, so
            // it is inverted once outside the loop. With base 8 and x = 64: 4.1589 * 0.4809 = 2.
            const double scale = 1.0 / std::log(p0d);
            each1(o, a, n, [scale](DF d, VF x) {
                return vm::inDouble(d, x, [scale](auto dd, auto v) { return hn::Mul(vm::vlog(dd, v), hn::Set(dd, scale)); });
            });
            return true;
        }
        case ExprOp::LOG1P: each1(o, a, n, [](DF d, VF x) { return vm::vlog1p(d, x); }); return true;
        case ExprOp::LOG2: each1(o, a, n, [](DF d, VF x) { return vm::vlog2(d, x); }); return true;
        case ExprOp::LOG10: each1(o, a, n, [](DF d, VF x) { return vm::vlog10(d, x); }); return true;
        case ExprOp::SQRT: each1(o, a, n, [](DF, VF x) { return hn::Sqrt(x); }); return true;
        case ExprOp::TANH: each1(o, a, n, [](DF d, VF x) { return vm::vtanh(d, x); }); return true;
        case ExprOp::NORMCDF:
            each1(o, a, n, [](DF d, VF x) {
                return vm::inDouble(d, x, [](auto dd, auto v) {
                    // Keep in step with geluF32Kernel, which uses the same expression: a gelu
                    // instruction stands in for a MUL of x by this result.
                    return hn::Mul(vm::splat(dd, 0.5), vm::verfc(dd, hn::Mul(v, vm::splat(dd, -0.70710678118654752440))));
                });
            });
            return true;
        case ExprOp::RELU: each1(o, a, n, [](DF d, VF x) { return nanMax(d, x, hn::Zero(d)); }); return true;
        case ExprOp::MISH: each1(o, a, n, mishOf); return true;
        case ExprOp::RELU6:
            // NaN passes through both clamps, since nanMax and nanMin return it from either side.
            each1(o, a, n, [](DF d, VF x) { return nanMin(d, nanMax(d, x, hn::Zero(d)), hn::Set(d, 6.0f)); });
            return true;
        case ExprOp::HARD_TANH:
            // The upper bound is applied last, so p1 wins if the bounds are ever given with p0 >
            // p1.
            each1(o, a, n, [p0, p1](DF d, VF x) { return nanMin(d, nanMax(d, x, hn::Set(d, p0)), hn::Set(d, p1)); });
            return true;
        case ExprOp::HARD_SWISH:
            each1(o, a, n, [](DF d, VF x) {
                // x * clamp(x + 3, 0, 6) / 6. For x = 1 the gate is 4 and the result 4/6, about
                // 0.667. From x = 3 upward the gate stays at 6 and the result is x up to rounding;
                // at -3 and below the gate is 0.
                const VF gate = nanMin(d, nanMax(d, hn::Add(x, hn::Set(d, 3.0f)), hn::Zero(d)), hn::Set(d, 6.0f));
                return hn::Mul(hn::Mul(x, gate), hn::Set(d, static_cast<float>(1.0 / 6.0)));
            });
            return true;
        case ExprOp::THRESHOLD:
            // The comparison is strict, so x equal to p0 is replaced by p1. A NaN fails it too and
            // becomes p1, unlike in the clamping ops above, which keep it.
            each1(o, a, n, [p0, p1](DF d, VF x) { return hn::IfThenElse(hn::Gt(x, hn::Set(d, p0)), x, hn::Set(d, p1)); });
            return true;
        case ExprOp::SWISH:
            each1(o, a, n, [](DF d, VF x) { return hn::Div(x, hn::Add(hn::Set(d, 1.0f), vm::vexp(d, hn::Neg(x)))); });
            return true;
        case ExprOp::WHERE:
            // a is the condition, b the value where it holds and c the other. A NaN condition
            // counts as true through nonZero.
            each3(o, a, b, c, n, [](DF d, VF x, VF y, VF z) { return hn::IfThenElse(nonZero(d, x), y, z); });
            return true;
        case ExprOp::CAST:
            // The register already holds fp32 lanes, so a cast is a plain copy. The test skips the
            // in-place case, because memcpy must not be given overlapping ranges.
            if (o != a)
                std::memcpy(o, a, n * sizeof(float));
            return true;
        default: return false;
    }
}

// out[i] = in[i] with non-temporal stores from the first vector-aligned element of out on.
void streamF32Kernel(float *out, const float *in, uint32_t n) {
    const DF d;
    const size_t lanes = hn::Lanes(d);
    size_t i = 0;
    // Number of floats by which out lies past a vector boundary. With 8 lanes and an address 12
    // bytes past a 32-byte boundary this is 3, so the scalar loop writes 5 elements to reach the
    // next one. The count assumes out is at least float-aligned.
    const size_t misaligned = (reinterpret_cast<uintptr_t>(out) / sizeof(float)) % lanes;
    if (misaligned != 0)
        for (; i < std::min<size_t>(n, lanes - misaligned); ++i)
            out[i] = in[i];
    // hn::Stream requires an aligned target, which the loop above has arranged for out. in can
    // have any alignment, hence LoadU.
    for (; i + lanes <= n; i += lanes)
        hn::Stream(hn::LoadU(d, in + i), d, out + i);
    // Fewer than a vector's worth of elements remain and are written with ordinary stores, as is
    // the whole range when n ends before the first boundary.
    for (; i < n; ++i)
        out[i] = in[i];
}

// Widens stored integers or bools into float lanes. fp32 represents consecutive integers only up
// to 2^24, so a larger int32 can be rounded: 16777217 becomes 16777216.
void int32OrBoolToF32Kernel(const void *source, DataType dtype, float *out, uint64_t n) {
    IntegerLanes::load(DF(), source, dtype, out, static_cast<size_t>(n));
}
void f32ToInt32OrBoolKernel(const float *values, DataType dtype, void *target, uint64_t n) {
    IntegerLanes::store(DF(), values, dtype, target, static_cast<size_t>(n));
}

// HWY_TARGET is a constant that differs in each compilation of this code, so the value returned
// tells which target's copy ran.
int64_t fusedKernelCompiledTargetKernel() { return HWY_TARGET; }

}  // namespace KavoImplementation::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace KavoImplementation {

// HWY_EXPORT builds a table with one pointer per compiled target, and HWY_DYNAMIC_DISPATCH picks
// the entry for the running CPU. Both sit under HWY_ONCE, because the table and the public
// wrappers may be defined only once although the kernels are compiled repeatedly.
HWY_EXPORT(fusedKernelCompiledTargetKernel);
int64_t fusedKernelCompiledTarget() { return HWY_DYNAMIC_DISPATCH(fusedKernelCompiledTargetKernel)(); }

HWY_EXPORT(applyFusedOpF32Kernel);
HWY_EXPORT(streamF32Kernel);

// The data may still be in flight on return. flushStreams has to run on the writing thread before
// it signals others that the output is ready.
void streamF32(float *out, const float *in, uint32_t n) { HWY_DYNAMIC_DISPATCH(streamF32Kernel)(out, in, n); }

// A full fence orders the weakly ordered non-temporal stores before everything after it.
void flushStreams() { std::atomic_thread_fence(std::memory_order_seq_cst); }

bool applyFusedOpF32(ExprOp op, double p0, double p1, float *o, const float *a, const float *b, const float *c, uint32_t n) {
    // The target is looked up once per call, not per element, so the indirect call is spread over
    // all n elements.
    return HWY_DYNAMIC_DISPATCH(applyFusedOpF32Kernel)(op, p0, p1, o, a, b, c, n);
}

HWY_EXPORT(int32OrBoolToF32Kernel);
HWY_EXPORT(f32ToInt32OrBoolKernel);
void int32OrBoolToF32(const void *source, DataType dtype, float *out, uint64_t n) {
    HWY_DYNAMIC_DISPATCH(int32OrBoolToF32Kernel)(source, dtype, out, n);
}
void f32ToInt32OrBool(const float *values, DataType dtype, void *target, uint64_t n) {
    HWY_DYNAMIC_DISPATCH(f32ToInt32OrBoolKernel)(values, dtype, target, n);
}

HWY_EXPORT(geluF32Kernel);
void geluF32(float *o, const float *a, uint32_t n) { HWY_DYNAMIC_DISPATCH(geluF32Kernel)(o, a, n); }

}  // namespace KavoImplementation
#endif
