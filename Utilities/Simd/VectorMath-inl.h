// Vector transcendentals for the kernels' SIMD targets: Highway's contrib/math where it is
// accurate, with the IEEE cases (NaN, infinities, signed zeros, domain ends) it leaves open set
// explicitly, and our own erf/erfc and pow. Functions whose float form would lose accuracy in
// argument reduction (pow, exp2, exp10, tan, erf) evaluate their float lanes in double and round
// once. Included per target after hwy/highway.h (see Simd.h).

#if defined(KAVO_UTILITIES_SIMD_VECTOR_MATH_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KAVO_UTILITIES_SIMD_VECTOR_MATH_INL_H_
#undef KAVO_UTILITIES_SIMD_VECTOR_MATH_INL_H_
#else
#define KAVO_UTILITIES_SIMD_VECTOR_MATH_INL_H_
#endif

#include <cmath>

#include "hwy/contrib/math/math-inl.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace KavoImplementation::Simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <class D>
using VecOf = hn::Vec<D>;

template <class D>
HWY_INLINE VecOf<D> splat(D d, double value) {
    return hn::Set(d, static_cast<hn::TFromD<D>>(value));
}

// NaN lanes of x pass through unchanged (with their payload).
template <class D, class V>
HWY_INLINE V keepNaN(D, V x, V y) {
    return hn::IfThenElse(hn::IsNaN(x), x, y);
}

// e^x. Highway's Exp is valid to 104 and maps NaN to zero.
template <class D, class V>
HWY_INLINE V vexp(D d, V x) {
    using T = hn::TFromD<D>;
    const double overflow = sizeof(T) == 4 ? 88.72283935546875 : 709.782712893384;
    V y = hn::Exp(d, x);
    y = hn::IfThenElse(hn::Gt(x, splat(d, overflow)), hn::Inf(d), y);
    return keepNaN(d, x, y);
}

template <class D, class V>
HWY_INLINE V vexpm1(D d, V x) {
    using T = hn::TFromD<D>;
    const double overflow = sizeof(T) == 4 ? 88.72283935546875 : 709.782712893384;
    V y = hn::Expm1(d, x);
    y = hn::IfThenElse(hn::Gt(x, splat(d, overflow)), hn::Inf(d), y);
    y = hn::IfThenElse(hn::Lt(x, splat(d, -80.0)), splat(d, -1.0), y);
    y = hn::IfThenElse(hn::Eq(x, hn::Zero(d)), x, y);  // keeps -0
    return keepNaN(d, x, y);
}

// The cases every logarithm shares: x < 0 is NaN, ±0 is -inf, +inf is +inf.
template <class D, class V>
HWY_INLINE V logCases(D d, V x, V y) {
    y = hn::IfThenElse(hn::Eq(x, hn::Zero(d)), hn::Neg(hn::Inf(d)), y);
    y = hn::IfThenElse(hn::Lt(x, hn::Zero(d)), hn::NaN(d), y);
    y = hn::IfThenElse(hn::Eq(x, hn::Inf(d)), x, y);
    return keepNaN(d, x, y);
}

template <class D, class V>
HWY_INLINE V vlog(D d, V x) {
    return logCases(d, x, hn::Log(d, x));
}
template <class D, class V>
HWY_INLINE V vlog2(D d, V x) {
    return logCases(d, x, hn::Log2(d, x));
}
template <class D, class V>
HWY_INLINE V vlog10(D d, V x) {
    return logCases(d, x, hn::Log10(d, x));
}
template <class D, class V>
HWY_INLINE V vlog1p(D d, V x) {
    const V one = splat(d, 1.0);
    V y = hn::Log1p(d, x);
    y = hn::IfThenElse(hn::Eq(x, splat(d, -1.0)), hn::Neg(hn::Inf(d)), y);
    y = hn::IfThenElse(hn::Lt(x, hn::Neg(one)), hn::NaN(d), y);
    y = hn::IfThenElse(hn::Eq(x, hn::Inf(d)), x, y);
    y = hn::IfThenElse(hn::Eq(x, hn::Zero(d)), x, y);  // keeps -0
    return keepNaN(d, x, y);
}

// log(1 + x) in double lanes for finite x > 0, within 1 ulp (Highway's Log1p multiplies log(1 + x)
// by x / ((1 + x) - 1) and reaches 2 ulp). 1 + x = 2^k (1 + f) with 1 + f in [sqrt(2)/2, sqrt(2)),
// the rounding error of 1 + x carried as c / (1 + x); log(1 + f) = f - f^2/2 + s (f^2/2 + R(s^2)),
// s = f / (2 + f), R the minimax polynomial of the classic libm logarithm. Below sqrt(2) - 1, f = x.
template <class DD, class V>
HWY_INLINE V vlog1pDouble(DD dd, V x) {
    const hn::RebindToUnsigned<DD> du;
    const hn::RebindToSigned<DD> di;
    const V one = splat(dd, 1.0);
    const V u = hn::Add(x, one);
    const auto bits = hn::BitCast(du, u);
    const auto high = hn::Add(hn::ShiftRight<32>(bits), hn::Set(du, 0x3ff00000u - 0x3fe6a09eu));
    V k = hn::ConvertTo(dd, hn::Sub(hn::BitCast(di, hn::ShiftRight<20>(high)), hn::Set(di, 0x3ff)));
    const auto reducedHigh = hn::Add(hn::And(high, hn::Set(du, 0x000fffffu)), hn::Set(du, 0x3fe6a09eu));
    const V reduced = hn::BitCast(dd, hn::Or(hn::ShiftLeft<32>(reducedHigh), hn::And(bits, hn::Set(du, 0xffffffffu))));
    V f = hn::Sub(reduced, one);
    V c = hn::IfThenElse(hn::Ge(k, splat(dd, 2.0)), hn::Sub(one, hn::Sub(u, x)), hn::Sub(x, hn::Sub(u, one)));
    c = hn::IfThenZeroElse(hn::Ge(k, splat(dd, 54.0)), hn::Div(c, u));
    const auto small = hn::Lt(x, splat(dd, 0.41421353816986084));  // 1 + x below sqrt(2)
    f = hn::IfThenElse(small, x, f);
    k = hn::IfThenZeroElse(small, k);
    c = hn::IfThenZeroElse(small, c);
    const V hfsq = hn::Mul(hn::Mul(splat(dd, 0.5), f), f);
    const V s = hn::Div(f, hn::Add(splat(dd, 2.0), f));
    const V z = hn::Mul(s, s);
    const V w = hn::Mul(z, z);
    const V t1 = hn::Mul(w, hn::MulAdd(w, hn::MulAdd(w, splat(dd, 1.531383769920937332e-01), splat(dd, 2.222219843214978396e-01)),
                                       splat(dd, 3.999999999940941908e-01)));
    const V t2 = hn::Mul(z, hn::MulAdd(w, hn::MulAdd(w, hn::MulAdd(w, splat(dd, 1.479819860511658591e-01), splat(dd, 1.818357216161805012e-01)),
                                                     splat(dd, 2.857142874366239149e-01)),
                                       splat(dd, 6.666666666666735130e-01)));
    const V r = hn::Add(t2, t1);
    V y = hn::Mul(s, hn::Add(hfsq, r));
    y = hn::Add(y, hn::MulAdd(k, splat(dd, 1.90821492927058770002e-10), c));
    y = hn::Add(hn::Sub(y, hfsq), f);
    return hn::MulAdd(k, splat(dd, 6.93147180369123816490e-01), y);
}

template <class D, class V>
HWY_INLINE V vtanh(D d, V x) {
    return keepNaN(d, x, hn::Tanh(d, x));
}

// 1 / (1 + e^-x): e^-x overflowing to infinity gives the correct limit 0.
template <class D, class V>
HWY_INLINE V vsigmoid(D d, V x) {
    return hn::Div(splat(d, 1.0), hn::Add(splat(d, 1.0), vexp(d, hn::Neg(x))));
}

template <class D, class V>
HWY_INLINE V vatan(D d, V x) {
    V y = hn::Atan(d, x);
    y = hn::IfThenElse(hn::IsInf(x), hn::CopySign(splat(d, 1.57079632679489661923), x), y);
    y = hn::IfThenElse(hn::Eq(x, hn::Zero(d)), x, y);
    return keepNaN(d, x, y);
}

// Arguments outside [-1, 1] have no arcsine or arccosine.
template <class D, class V>
HWY_INLINE V vasin(D d, V x) {
    V y = hn::Asin(d, x);
    y = hn::IfThenElse(hn::Gt(hn::Abs(x), splat(d, 1.0)), hn::NaN(d), y);
    y = hn::IfThenElse(hn::Eq(x, hn::Zero(d)), x, y);
    return keepNaN(d, x, y);
}
template <class D, class V>
HWY_INLINE V vacos(D d, V x) {
    V y = hn::Acos(d, x);
    y = hn::IfThenElse(hn::Gt(hn::Abs(x), splat(d, 1.0)), hn::NaN(d), y);
    return keepNaN(d, x, y);
}

template <class D, class V>
HWY_INLINE V vasinh(D d, V x) {
    V y = hn::Asinh(d, x);
    y = hn::IfThenElse(hn::IsInf(x), x, y);
    y = hn::IfThenElse(hn::Eq(x, hn::Zero(d)), x, y);
    return keepNaN(d, x, y);
}
template <class D, class V>
HWY_INLINE V vacosh(D d, V x) {
    V y = hn::Acosh(d, x);
    y = hn::IfThenElse(hn::Lt(x, splat(d, 1.0)), hn::NaN(d), y);
    y = hn::IfThenElse(hn::Eq(x, hn::Inf(d)), x, y);
    return keepNaN(d, x, y);
}
template <class D, class V>
HWY_INLINE V vatanh(D d, V x) {
    const V ax = hn::Abs(x);
    V y = hn::Atanh(d, x);
    y = hn::IfThenElse(hn::Eq(ax, splat(d, 1.0)), hn::CopySign(hn::Inf(d), x), y);
    y = hn::IfThenElse(hn::Gt(ax, splat(d, 1.0)), hn::NaN(d), y);
    y = hn::IfThenElse(hn::Eq(x, hn::Zero(d)), x, y);
    return keepNaN(d, x, y);
}

// sinh and cosh from e^(|x| - ln 2), which stays finite up to the point the result overflows.
template <class D, class V>
HWY_INLINE V vcosh(D d, V x) {
    const V half = vexp(d, hn::Sub(hn::Abs(x), splat(d, 0.693147180559945309417)));
    return hn::Add(half, hn::Div(splat(d, 0.25), half));
}
template <class D, class V>
HWY_INLINE V vsinh(D d, V x) {
    using T = hn::TFromD<D>;
    const V ax = hn::Abs(x);
    const double small = sizeof(T) == 4 ? 88.0 : 709.0;
    V y = hn::Sinh(d, x);
    const V half = vexp(d, hn::Sub(ax, splat(d, 0.693147180559945309417)));
    const V large = hn::CopySign(hn::Sub(half, hn::Div(splat(d, 0.25), half)), x);
    y = hn::IfThenElse(hn::Gt(ax, splat(d, small)), large, y);
    y = hn::IfThenElse(hn::Eq(x, hn::Zero(d)), x, y);
    return keepNaN(d, x, y);
}

// Highway's sine and cosine reduce arguments accurately up to this magnitude.
constexpr double kTrigArgumentLimit = 39000.0;

template <class D, class V>
HWY_INLINE V vsin(D d, V x) {
    V y = hn::Sin(d, x);
    return hn::IfThenElse(hn::Eq(x, hn::Zero(d)), x, y);
}
template <class D, class V>
HWY_INLINE V vcos(D d, V x) {
    return hn::Cos(d, x);
}
// Lanes whose argument the vector sine/cosine cannot reduce (large, infinite or NaN).
template <class D, class V>
HWY_INLINE auto trigNeedsScalar(D d, V x) {
    return hn::Not(hn::Le(hn::Abs(x), splat(d, kTrigArgumentLimit)));
}

// erf and erfc in double lanes. |x| < 1: erf(x) = x P(x^2). |x| >= 1: erfc(|x|) =
// exp(-x^2) R(t), t = (|x| - 3) / (|x| + 3), with R fitted to erfcx over [1, 10.1]; beyond
// 10.1 erfc is below the smallest float. Both fits hold to 3e-12 relative.
template <class DD, class V>
HWY_INLINE V erfSmall(DD dd, V x) {
    const V u = hn::Mul(x, x);
    V p = splat(dd, -1.0474295952375468e-07);
    p = hn::MulAdd(p, u, splat(dd, 1.5308706002233612e-06));
    p = hn::MulAdd(p, u, splat(dd, -1.4795468812293853e-05));
    p = hn::MulAdd(p, u, splat(dd, 0.00012046305515243498));
    p = hn::MulAdd(p, u, splat(dd, -0.0008547936346345621));
    p = hn::MulAdd(p, u, splat(dd, 0.005223967284045105));
    p = hn::MulAdd(p, u, splat(dd, -0.026866169068253447));
    p = hn::MulAdd(p, u, splat(dd, 0.11283791658721709));
    p = hn::MulAdd(p, u, splat(dd, -0.37612638902815254));
    p = hn::MulAdd(p, u, splat(dd, 1.1283791670954935));
    return hn::Mul(x, p);
}
// erfc(a) for a >= 1 (any a >= 0 gives a finite value; only a >= 1 is accurate).
template <class DD, class V>
HWY_INLINE V erfcLarge(DD dd, V a) {
    const V ac = hn::Min(a, splat(dd, 10.1));
    const V t = hn::Div(hn::Sub(ac, splat(dd, 3.0)), hn::Add(ac, splat(dd, 3.0)));
    V r = splat(dd, -6.3715862895766565e-06);
    r = hn::MulAdd(r, t, splat(dd, -1.1175933959390773e-05));
    r = hn::MulAdd(r, t, splat(dd, 6.327445459130583e-05));
    r = hn::MulAdd(r, t, splat(dd, 4.4711575709897146e-05));
    r = hn::MulAdd(r, t, splat(dd, -0.0005968824238914378));
    r = hn::MulAdd(r, t, splat(dd, 0.0007078323381328473));
    r = hn::MulAdd(r, t, splat(dd, 0.004269115931850654));
    r = hn::MulAdd(r, t, splat(dd, -0.02439250599775968));
    r = hn::MulAdd(r, t, splat(dd, 0.07166583827404524));
    r = hn::MulAdd(r, t, splat(dd, -0.15011593627596126));
    r = hn::MulAdd(r, t, splat(dd, 0.24560380169143695));
    r = hn::MulAdd(r, t, splat(dd, -0.3262335600452194));
    r = hn::MulAdd(r, t, splat(dd, 0.17900115118145554));
    const V y = hn::Mul(hn::Exp(dd, hn::Neg(hn::Mul(ac, ac))), r);
    return hn::IfThenZeroElse(hn::Ge(a, splat(dd, 10.1)), y);
}
template <class DD, class V>
HWY_INLINE V verf(DD dd, V x) {
    const V a = hn::Abs(x);
    const V large = hn::CopySign(hn::Sub(splat(dd, 1.0), erfcLarge(dd, a)), x);
    const V y = hn::IfThenElse(hn::Lt(a, splat(dd, 1.0)), erfSmall(dd, x), large);
    return keepNaN(dd, x, y);
}
template <class DD, class V>
HWY_INLINE V verfc(DD dd, V x) {
    const V a = hn::Abs(x);
    const V tail = erfcLarge(dd, a);
    V y = hn::IfThenElse(hn::Lt(x, hn::Zero(dd)), hn::Sub(splat(dd, 2.0), tail), tail);
    y = hn::IfThenElse(hn::Lt(a, splat(dd, 1.0)), hn::Sub(splat(dd, 1.0), erfSmall(dd, x)), y);
    return keepNaN(dd, x, y);
}

// |a|^b for float arguments in double lanes; the sign and the domain of a negative base follow
// pow. Lanes with a zero, one, infinite or NaN operand or a zero exponent are for the caller to
// set (PowNeedsScalar).
template <class DD, class V>
HWY_INLINE V vpow(DD dd, V a, V b) {
    const V l = hn::Mul(b, hn::Log(dd, hn::Abs(a)));
    V y = hn::Exp(dd, hn::Min(l, splat(dd, 709.0)));
    y = hn::IfThenElse(hn::Gt(l, splat(dd, 709.0)), hn::Inf(dd), y);
    const V half = hn::Mul(b, splat(dd, 0.5));
    const auto integral = hn::Eq(hn::Round(b), b);
    const auto odd = hn::And(integral, hn::Ne(hn::Round(half), half));
    const auto negative = hn::Lt(a, hn::Zero(dd));
    y = hn::IfThenElse(hn::And(negative, odd), hn::Neg(y), y);
    return hn::IfThenElse(hn::AndNot(integral, negative), hn::NaN(dd), y);
}
template <class D, class V>
HWY_INLINE auto powNeedsScalar(D d, V a, V b) {
    const V zero = hn::Zero(d);
    auto special = hn::Or(hn::Eq(a, zero), hn::Eq(b, zero));
    special = hn::Or(special, hn::Eq(a, splat(d, 1.0)));
    special = hn::Or(special, hn::Not(hn::IsFinite(a)));
    return hn::Or(special, hn::Not(hn::IsFinite(b)));
}

// f applied to the float lanes of x in double lanes, rounded once.
#if HWY_TARGET == HWY_SCALAR
template <class D, class F>
HWY_INLINE VecOf<D> inDouble(D d, VecOf<D> x, F f) {
    const hn::Rebind<double, D> dd;
    return hn::DemoteTo(d, f(dd, hn::PromoteTo(dd, x)));
}
template <class D, class F>
HWY_INLINE VecOf<D> inDouble2(D d, VecOf<D> x, VecOf<D> y, F f) {
    const hn::Rebind<double, D> dd;
    return hn::DemoteTo(d, f(dd, hn::PromoteTo(dd, x), hn::PromoteTo(dd, y)));
}
#else
template <class D, class F>
HWY_INLINE VecOf<D> inDouble(D d, VecOf<D> x, F f) {
    const hn::Half<D> dh;
    const hn::Rebind<double, hn::Half<D>> dd;
    const auto lo = f(dd, hn::PromoteTo(dd, hn::LowerHalf(dh, x)));
    const auto hi = f(dd, hn::PromoteTo(dd, hn::UpperHalf(dh, x)));
    return hn::Combine(d, hn::DemoteTo(dh, hi), hn::DemoteTo(dh, lo));
}
template <class D, class F>
HWY_INLINE VecOf<D> inDouble2(D d, VecOf<D> x, VecOf<D> y, F f) {
    const hn::Half<D> dh;
    const hn::Rebind<double, hn::Half<D>> dd;
    const auto lo = f(dd, hn::PromoteTo(dd, hn::LowerHalf(dh, x)), hn::PromoteTo(dd, hn::LowerHalf(dh, y)));
    const auto hi = f(dd, hn::PromoteTo(dd, hn::UpperHalf(dh, x)), hn::PromoteTo(dd, hn::UpperHalf(dh, y)));
    return hn::Combine(d, hn::DemoteTo(dh, hi), hn::DemoteTo(dh, lo));
}
#endif

}  // namespace KavoImplementation::Simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // include guard
