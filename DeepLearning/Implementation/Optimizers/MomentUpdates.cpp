// The Adam family's element loops on the SIMD layer.

#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h includes the file named here again for each extra instruction set
// being built, so the path must name this very file and be defined before that include.
#define HWY_TARGET_INCLUDE "DeepLearning/Implementation/Optimizers/MomentUpdates.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <cmath>

#include "DeepLearning/Implementation/Optimizers/MomentUpdates.h"

// Code up to HWY_AFTER_NAMESPACE is compiled with the current target's instruction set enabled;
// the two macros must stay paired.
HWY_BEFORE_NAMESPACE();
namespace KavoImplementation::OptimizerKernels::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using Kind = MomentUpdate::Kind;

// One element or one vector of elements: the same operations on floats and on vectors.
template <Kind K, bool kMax, class D, class V>
HWY_INLINE void step(D d, const MomentUpdate &u, V &w, V g, V &m, V &v, V &vMax) {
    const V b1 = hn::Set(d, u.b1), b2 = hn::Set(d, u.b2), one = hn::Set(d, 1.0f), eps = hn::Set(d, u.eps);
    // The role of c1 depends on the kind: it divides m for ADAM, is the decay factor on w for
    // ADAM_W and weights g for NADAM. Its default of 1 suits ADAM, but under ADAM_W it would
    // subtract the whole weight.
    const V a = hn::Set(d, u.a), c1 = hn::Set(d, u.c1);
    m = hn::Add(hn::Mul(b1, m), hn::Mul(hn::Sub(one, b1), g));
    // The two branches differ only in grouping, (1 - b2) (g g) against ((1 - b2) g) g. These can
    // round differently, so merging them would change results.
    if constexpr (K == Kind::ADAM || K == Kind::ADAM_W)
        v = hn::Add(hn::Mul(b2, v), hn::Mul(hn::Sub(one, b2), hn::Mul(g, g)));
    else
        v = hn::Add(hn::Mul(b2, v), hn::Mul(hn::Mul(hn::Sub(one, b2), g), g));
    if constexpr (K == Kind::ADAM) {
        V second = v;
        if constexpr (kMax) {
            // A comparison with NaN is false, so a NaN in v leaves the stored maximum as it was.
            vMax = hn::IfThenElse(hn::Lt(vMax, v), v, vMax);
            second = vMax;
        }
        const V denominator = hn::Add(hn::Sqrt(hn::Div(second, hn::Set(d, u.c2))), eps);
        w = hn::Sub(w, hn::Div(hn::Mul(a, hn::Div(m, c1)), denominator));
    } else if constexpr (K == Kind::ADAM_W) {
        w = hn::Sub(hn::Sub(w, hn::Mul(c1, w)), hn::Div(hn::Mul(a, m), hn::Add(hn::Sqrt(v), eps)));
    } else if constexpr (K == Kind::NADAM) {
        w = hn::Sub(w, hn::Div(hn::Add(hn::Mul(a, m), hn::Mul(c1, g)), hn::Add(hn::Sqrt(v), eps)));
    } else {
        // Only the weight step depends on the flag; m and v have already advanced either way.
        w = u.rectified ? hn::Sub(w, hn::Div(hn::Mul(a, m), hn::Add(hn::Sqrt(v), eps))) : hn::Sub(w, hn::Mul(a, m));
    }
}

template <Kind K, bool kMax>
HWY_INLINE void loop(const MomentUpdate &u, float *w, const float *g, float *m, float *v, float *vMax, uint64_t n) {
    const hn::ScalableTag<float> d;
    const uint64_t lanes = hn::Lanes(d);
    uint64_t i = 0;
    // With 8 lanes and n = 19, full vectors cover 0 to 15 and the tail handles the last 3, so no
    // load or store passes n.
    for (; i + lanes <= n; i += lanes) {
        auto wv = hn::LoadU(d, w + i), mv = hn::LoadU(d, m + i), vv = hn::LoadU(d, v + i);
        // Without kMax the pointer may be null and must not be read; the zero vector just fills
        // the argument.
        auto xv = kMax ? hn::LoadU(d, vMax + i) : hn::Zero(d);
        step<K, kMax>(d, u, wv, hn::LoadU(d, g + i), mv, vv, xv);
        hn::StoreU(wv, d, w + i);
        hn::StoreU(mv, d, m + i);
        hn::StoreU(vv, d, v + i);
        if constexpr (kMax)
            hn::StoreU(xv, d, vMax + i);
    }
    // The tail one lane at a time, through the same operations.
    const hn::CappedTag<float, 1> d1;
    for (; i < n; ++i) {
        auto wv = hn::LoadU(d1, w + i), mv = hn::LoadU(d1, m + i), vv = hn::LoadU(d1, v + i);
        auto xv = kMax ? hn::LoadU(d1, vMax + i) : hn::Zero(d1);
        step<K, kMax>(d1, u, wv, hn::LoadU(d1, g + i), mv, vv, xv);
        hn::StoreU(wv, d1, w + i);
        hn::StoreU(mv, d1, m + i);
        hn::StoreU(vv, d1, v + i);
        if constexpr (kMax)
            hn::StoreU(xv, d1, vMax + i);
    }
}

void momentUpdateKernel(const MomentUpdate &u, float *w, const float *g, float *m, float *v, float *vMax, uint64_t n) {
    // Kind and maximum are resolved once here, keeping both choices out of the element loop. Only
    // ADAM looks at vMax.
    switch (u.kind) {
        case Kind::ADAM:
            if (vMax)
                loop<Kind::ADAM, true>(u, w, g, m, v, vMax, n);
            else
                loop<Kind::ADAM, false>(u, w, g, m, v, vMax, n);
            return;
        case Kind::ADAM_W: loop<Kind::ADAM_W, false>(u, w, g, m, v, nullptr, n); return;
        case Kind::NADAM: loop<Kind::NADAM, false>(u, w, g, m, v, nullptr, n); return;
        case Kind::RADAM: loop<Kind::RADAM, false>(u, w, g, m, v, nullptr, n); return;
    }
}

}  // namespace KavoImplementation::OptimizerKernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace KavoImplementation::OptimizerKernels {

// Builds the table of per-target kernels from which HWY_DYNAMIC_DISPATCH picks one the running CPU
// supports. It must be emitted once, not per target.
HWY_EXPORT(momentUpdateKernel);

void applyMomentUpdate(const MomentUpdate &update, float *w, const float *g, float *m, float *v, float *vMax, uint64_t n) {
    HWY_DYNAMIC_DISPATCH(momentUpdateKernel)(update, w, g, m, v, vMax, n);
}

}  // namespace KavoImplementation::OptimizerKernels
#endif
