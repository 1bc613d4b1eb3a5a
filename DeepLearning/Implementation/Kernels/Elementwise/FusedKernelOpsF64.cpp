// The fused interpreter's double ops on the SIMD layer: one loop per op over the tile, a vector at
// a time; the tail shorter than a vector runs through a zero-padded stack copy.

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each SIMD target being compiled, so the
// code between HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE is built several times, each copy in
// its own HWY_NAMESPACE. The HWY_ONCE block is built a single time and holds the public functions,
// which choose a copy at run time. The define has to come before that include and must match the
// path of this file.
#define HWY_TARGET_INCLUDE "DeepLearning/Implementation/Kernels/Elementwise/FusedKernelOpsF64.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "Utilities/Simd/VectorMath-inl.h"
#include "DeepLearning/Implementation/Kernels/Elementwise/IntegerLanes-inl.h"

#include <cmath>
#include <cstring>

#include "DeepLearning/Implementation/Kernels/Elementwise/FusedKernelOpsF64.h"

HWY_BEFORE_NAMESPACE();
namespace KavoImplementation::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace vm = Simd::HWY_NAMESPACE;

using DD = hn::ScalableTag<double>;
using VD = hn::Vec<DD>;
using MD = hn::Mask<DD>;
// Size of the stack buffers that hold one whole vector, so Lanes(d) must not exceed it. 32 doubles
// are 2048 bits; an AVX-512 vector fills 8 of them.
constexpr size_t kMaxLanes = 32;

// o[i] = f(a[i], b[i], c[i]) over whole vectors, then the tail through padded copies.
template <int Arity, class F>
HWY_INLINE void each(double *o, const double *a, const double *b, const double *c, uint32_t n, F f) {
    // Arity fixes at compile time which inputs are read: with 1, b and c are never loaded, so
    // unary ops may pass anything there that pointer arithmetic allows. Each result is computed
    // before its store, which is why o may be the same array as an input.
    const DD d;
    const size_t lanes = hn::Lanes(d);
    // The load function is a parameter so that the whole vectors (unaligned LoadU) and the aligned
    // tail buffers (Load) share one call of f.
    auto apply = [&](const double *x, const double *y, const double *z, auto load) {
        if constexpr (Arity == 1)
            return f(d, load(x));
        else if constexpr (Arity == 2)
            return f(d, load(x), load(y));
        else
            return f(d, load(x), load(y), load(z));
    };
    size_t i = 0;
    for (; i + lanes <= n; i += lanes)
        hn::StoreU(apply(a + i, b + i, c + i, [d](const double *p) { return hn::LoadU(d, p); }), d, o + i);
    // With n = 11 and 4 lanes, the loop above ends at i = 8 and rest is 3 * 8 = 24 bytes. Loading
    // a whole vector from a + 8 would read past the array.
    if (i < n) {
        const size_t rest = (n - i) * sizeof(double);
        alignas(64) double ta[kMaxLanes] = {}, tb[kMaxLanes] = {}, tc[kMaxLanes] = {};
        std::memcpy(ta, a + i, rest);
        if constexpr (Arity >= 2)
            std::memcpy(tb, b + i, rest);
        if constexpr (Arity >= 3)
            std::memcpy(tc, c + i, rest);
        // All inputs have been loaded by now, so ta can take the result. Only rest bytes go back
        // to o, which drops the padding lanes and leaves memory after o[n - 1] untouched.
        hn::Store(apply(ta, tb, tc, [d](const double *p) { return hn::Load(d, p); }), d, ta);
        std::memcpy(o + i, ta, rest);
    }
}

// A unary op whose vector form is valid where `valid` holds; other lanes take the scalar function.
template <class F, class Valid, class Scalar>
HWY_INLINE void each1Checked(double *o, const double *a, uint32_t n, F f, Valid valid, Scalar scalar) {
    // f runs on all lanes, even those outside its valid range, and the bad results are replaced
    // afterwards. The zero padding of a tail is checked like real input: for a logarithm it fails
    // positiveNormal, so the slow path runs there and its values are then discarded.
    each<1>(o, a, a, a, n, [&](DD d, VD x) {
        VD y = f(d, x);
        const MD ok = valid(d, x);
        if (HWY_UNLIKELY(!hn::AllTrue(d, ok))) {
            alignas(64) double xs[kMaxLanes], ys[kMaxLanes], vectorLane[kMaxLanes];
            hn::Store(x, d, xs);
            hn::Store(y, d, ys);
            // Masks have no portable lane access, so the mask is written out as 1.0 (keep the
            // vector result) or 0.0 (call the scalar function).
            hn::Store(hn::IfThenElseZero(ok, hn::Set(d, 1.0)), d, vectorLane);
            for (size_t j = 0; j < hn::Lanes(d); ++j)
                if (vectorLane[j] == 0.0)
                    ys[j] = scalar(xs[j]);
            y = hn::Load(d, ys);
        }
        return y;
    });
}

// NaN wins in min and max, from either side.
HWY_INLINE VD nanMin(DD, VD a, VD b) {
    // A NaN in b needs no test of its own: the comparison is then false and selects b. Equal
    // values select b too, so the order of the arguments decides the sign when -0 meets +0.
    return hn::IfThenElse(hn::IsNaN(a), a, hn::IfThenElse(hn::Lt(a, b), a, b));
}
HWY_INLINE VD nanMax(DD, VD a, VD b) {
    return hn::IfThenElse(hn::IsNaN(a), a, hn::IfThenElse(hn::Gt(a, b), a, b));
}
HWY_INLINE VD truth(DD d, MD m) {
    return hn::IfThenElseZero(m, hn::Set(d, 1.0));
}
HWY_INLINE MD nonZero(DD d, VD a) {
    return hn::Not(hn::Eq(a, hn::Zero(d)));  // NaN counts as non-zero, as in C++
}
// Round half away from zero, as std::round (the sign of a zero result too).
HWY_INLINE VD roundAway(DD d, VD x) {
    // Works on the distance to the truncated value because adding 0.5 first could round up:
    // 0.49999999999999994 + 0.5 is 1.0 in double. For x = -2.5, t is -2, the distance 0.5 gives
    // step 1, and |t| + 1 = 3 takes the sign of x, giving -3. For infinity the distance is NaN,
    // the comparison is false and x comes back unchanged.
    const VD t = hn::Trunc(x);
    const VD step = hn::IfThenElseZero(hn::Ge(hn::Abs(hn::Sub(x, t)), hn::Set(d, 0.5)), hn::Set(d, 1.0));
    return hn::CopySign(hn::Add(hn::Abs(t), step), x);
}

// Every covered case handles all n elements and returns true; an uncovered op returns false with o
// unwritten, so the caller can still compute it from the inputs.
bool applyFusedOpF64Kernel(ExprOp op, double p0, double p1, double *o, const double *a, const double *b, const double *c,
                           uint32_t n) {
    // Where the exponentials neither overflow nor reach the subnormal range, and where the
    // logarithms' argument is a positive normal number.
    auto moderate = [](DD d, VD x) { return hn::Le(hn::Abs(x), hn::Set(d, 700.0)); };
    // The bounds are the smallest normal and the largest finite double, so zero, negatives,
    // subnormals, infinity and NaN all fail.
    auto positiveNormal = [](DD d, VD x) {
        return hn::And(hn::Ge(x, hn::Set(d, 2.2250738585072014e-308)), hn::Le(x, hn::Set(d, 1.7976931348623157e308)));
    };
    switch (op) {
        case ExprOp::ADD: each<2>(o, a, b, c, n, [](DD, VD x, VD y) { return hn::Add(x, y); }); return true;
        case ExprOp::SUB: each<2>(o, a, b, c, n, [](DD, VD x, VD y) { return hn::Sub(x, y); }); return true;
        case ExprOp::MUL: each<2>(o, a, b, c, n, [](DD, VD x, VD y) { return hn::Mul(x, y); }); return true;
        case ExprOp::DIV: each<2>(o, a, b, c, n, [](DD, VD x, VD y) { return hn::Div(x, y); }); return true;
        case ExprOp::MIN: each<2>(o, a, b, c, n, [](DD d, VD x, VD y) { return nanMin(d, x, y); }); return true;
        case ExprOp::MAX: each<2>(o, a, b, c, n, [](DD d, VD x, VD y) { return nanMax(d, x, y); }); return true;
        case ExprOp::EQUAL: each<2>(o, a, b, c, n, [](DD d, VD x, VD y) { return truth(d, hn::Eq(x, y)); }); return true;
        case ExprOp::NOT_EQUAL:
            // Negating the equality makes a NaN operand give 1 here, while the other comparisons
            // give 0 for it.
            each<2>(o, a, b, c, n, [](DD d, VD x, VD y) { return truth(d, hn::Not(hn::Eq(x, y))); });
            return true;
        case ExprOp::LESS_THAN: each<2>(o, a, b, c, n, [](DD d, VD x, VD y) { return truth(d, hn::Lt(x, y)); }); return true;
        case ExprOp::LESS_EQUAL: each<2>(o, a, b, c, n, [](DD d, VD x, VD y) { return truth(d, hn::Le(x, y)); }); return true;
        case ExprOp::GREATER_THAN: each<2>(o, a, b, c, n, [](DD d, VD x, VD y) { return truth(d, hn::Gt(x, y)); }); return true;
        case ExprOp::GREATER_EQUAL:
            each<2>(o, a, b, c, n, [](DD d, VD x, VD y) { return truth(d, hn::Ge(x, y)); });
            return true;
        case ExprOp::LOGICAL_AND:
            each<2>(o, a, b, c, n, [](DD d, VD x, VD y) { return truth(d, hn::And(nonZero(d, x), nonZero(d, y))); });
            return true;
        case ExprOp::LOGICAL_OR:
            each<2>(o, a, b, c, n, [](DD d, VD x, VD y) { return truth(d, hn::Or(nonZero(d, x), nonZero(d, y))); });
            return true;
        case ExprOp::NEG: each<1>(o, a, b, c, n, [](DD, VD x) { return hn::Neg(x); }); return true;
        case ExprOp::LOGICAL_NOT:
            each<1>(o, a, b, c, n, [](DD d, VD x) { return truth(d, hn::Eq(x, hn::Zero(d))); });
            return true;
        case ExprOp::ABS: each<1>(o, a, b, c, n, [](DD, VD x) { return hn::Abs(x); }); return true;
        case ExprOp::SIGN:
            each<1>(o, a, b, c, n, [](DD d, VD x) {
                const VD one = hn::Set(d, 1.0);
                // Starting from x lets NaN and both zeros pass through unchanged, since neither
                // comparison holds for them.
                const VD y = hn::IfThenElse(hn::Gt(x, hn::Zero(d)), one, x);
                return hn::IfThenElse(hn::Lt(x, hn::Zero(d)), hn::Neg(one), y);
            });
            return true;
        case ExprOp::CEIL: each<1>(o, a, b, c, n, [](DD, VD x) { return hn::Ceil(x); }); return true;
        case ExprOp::FLOOR: each<1>(o, a, b, c, n, [](DD, VD x) { return hn::Floor(x); }); return true;
        case ExprOp::ROUND: each<1>(o, a, b, c, n, [](DD d, VD x) { return roundAway(d, x); }); return true;
        case ExprOp::TRUNC: each<1>(o, a, b, c, n, [](DD, VD x) { return hn::Trunc(x); }); return true;
        case ExprOp::SQRT: each<1>(o, a, b, c, n, [](DD, VD x) { return hn::Sqrt(x); }); return true;
        // x goes first and zero second, so for x = -0 the tie selects +0. NaN stays NaN.
        case ExprOp::RELU: each<1>(o, a, b, c, n, [](DD d, VD x) { return nanMax(d, x, hn::Zero(d)); }); return true;
        case ExprOp::RELU6:
            each<1>(o, a, b, c, n, [](DD d, VD x) { return nanMin(d, nanMax(d, x, hn::Zero(d)), hn::Set(d, 6.0)); });
            return true;
        case ExprOp::HARD_TANH:
            // The upper bound p1 is applied last, so it wins if p0 is greater than p1.
            each<1>(o, a, b, c, n, [p0, p1](DD d, VD x) { return nanMin(d, nanMax(d, x, hn::Set(d, p0)), hn::Set(d, p1)); });
            return true;
        case ExprOp::THRESHOLD:
            // The comparison is strict: x equal to p0 gives p1, and so does NaN.
            each<1>(o, a, b, c, n, [p0, p1](DD d, VD x) { return hn::IfThenElse(hn::Gt(x, hn::Set(d, p0)), x, hn::Set(d, p1)); });
            return true;
        case ExprOp::WHERE:
            // A NaN condition counts as non-zero and selects y.
            each<3>(o, a, b, c, n, [](DD d, VD x, VD y, VD z) { return hn::IfThenElse(nonZero(d, x), y, z); });
            return true;
        case ExprOp::CAST:
            // Lanes are already double, so there is nothing to convert. memcpy must not be given
            // overlapping arrays, hence the test for the in-place case.
            if (o != a)
                std::memcpy(o, a, n * sizeof(double));
            return true;
        // The vector forms cover the bulk of the range; the ends (overflow, results in the
        // subnormal range, subnormal and special inputs) go to libm.
        case ExprOp::EXP:
            each1Checked(o, a, n, [](DD d, VD x) { return hn::Exp(d, x); }, moderate, [](double x) { return std::exp(x); });
            return true;
        case ExprOp::EXPM1:
            each1Checked(o, a, n, [](DD d, VD x) { return vm::vexpm1(d, x); }, moderate, [](double x) { return std::expm1(x); });
            return true;
        case ExprOp::SWISH:
            // The check on |x| also bounds -x, the argument of the exponential. For x = 2 this is
            // 2 / (1 + e^-2), about 1.76.
            each1Checked(o, a, n, [](DD d, VD x) { return hn::Div(x, hn::Add(hn::Set(d, 1.0), hn::Exp(d, hn::Neg(x)))); },
                         moderate, [](double x) { return x / (1.0 + std::exp(-x)); });
            return true;
        case ExprOp::LN:
            each1Checked(o, a, n, [](DD d, VD x) { return hn::Log(d, x); }, positiveNormal, [](double x) { return std::log(x); });
            return true;
        case ExprOp::LOG2:
            each1Checked(o, a, n, [](DD d, VD x) { return hn::Log2(d, x); }, positiveNormal, [](double x) { return std::log2(x); });
            return true;
        case ExprOp::LOG10:
            each1Checked(o, a, n, [](DD d, VD x) { return hn::Log10(d, x); }, positiveNormal,
                         [](double x) { return std::log10(x); });
            return true;
        case ExprOp::LOG1P:
            // The vector form covers x >= 0; -0 keeps its sign through libm.
            each1Checked(o, a, n, [](DD d, VD x) { return vm::vlog1pDouble(d, x); },
                         [](DD d, VD x) { return hn::And(hn::Gt(x, hn::Zero(d)), hn::Le(x, hn::Set(d, 1.7976931348623157e308))); },
                         [](double x) { return std::log1p(x); });
            return true;
        // No range check here: vtanh takes every lane, special values included.
        case ExprOp::TANH: each<1>(o, a, b, c, n, [](DD d, VD x) { return vm::vtanh(d, x); }); return true;
        default: return false;
    }
}

void int32OrBoolToF64Kernel(const void *source, DataType dtype, double *out, uint64_t n) {
    // Any dtype other than INT32 is read as one-byte bools, so callers must pass only INT32 or
    // BOOLEAN.
    IntegerLanes::load(DD(), source, dtype, out, static_cast<size_t>(n));
}
void f64ToInt32OrBoolKernel(const double *values, DataType dtype, void *target, uint64_t n) {
    // For INT32, -2.7 stores -2 and 3e9 stores 2147483647.
    IntegerLanes::store(DD(), values, dtype, target, static_cast<size_t>(n));
}

// HWY_TARGET has a different value in each compiled copy, so the result identifies the copy that
// dispatch selected.
int64_t fusedKernelF64CompiledTargetKernel() { return HWY_TARGET; }

}  // namespace KavoImplementation::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace KavoImplementation {

// Builds the table of per-target function pointers that HWY_DYNAMIC_DISPATCH indexes by the CPU's
// supported targets; it must precede the dispatch.
HWY_EXPORT(fusedKernelF64CompiledTargetKernel);
int64_t fusedKernelF64CompiledTarget() { return HWY_DYNAMIC_DISPATCH(fusedKernelF64CompiledTargetKernel)(); }

HWY_EXPORT(int32OrBoolToF64Kernel);
HWY_EXPORT(f64ToInt32OrBoolKernel);
void int32OrBoolToF64(const void *source, DataType dtype, double *out, uint64_t n) {
    HWY_DYNAMIC_DISPATCH(int32OrBoolToF64Kernel)(source, dtype, out, n);
}
void f64ToInt32OrBool(const double *values, DataType dtype, void *target, uint64_t n) {
    HWY_DYNAMIC_DISPATCH(f64ToInt32OrBoolKernel)(values, dtype, target, n);
}

HWY_EXPORT(applyFusedOpF64Kernel);

bool applyFusedOpF64(ExprOp op, double p0, double p1, double *o, const double *a, const double *b, const double *c, uint32_t n) {
    return HWY_DYNAMIC_DISPATCH(applyFusedOpF64Kernel)(op, p0, p1, o, a, b, c, n);
}

}  // namespace KavoImplementation
#endif
