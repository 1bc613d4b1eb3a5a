// How a sum of products becomes a value of C, shared by every fp32 product kernel so that each
// element goes through the same operations whatever kernel computed it. Per depth block the
// kernels sum in fp32 registers from zero with MulAdd, one depth step after another; then
//   first block:  x = alpha * sum, plus beta * C by MulAdd when beta is not 0 (C unread for 0);
//   later blocks: x = alpha * sum + C;
//   last block:   the epilogue (bias, pre-activation, ReLU, residual in vectors; GELU per value).
// Included once per Highway target by the kernels' own foreach_target passes.

#if defined(KAVO_GEMM_FINISH_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KAVO_GEMM_FINISH_INL_H_
#undef KAVO_GEMM_FINISH_INL_H_
#else
#define KAVO_GEMM_FINISH_INL_H_
#endif

#include <hwy/highway.h>

#include "DeepLearning/Implementation/Kernels/Elementwise/SpecialFunctions.h"
#include "DeepLearning/Implementation/Kernels/Products/Gemm.h"

HWY_BEFORE_NAMESPACE();
namespace KavoImplementation {
namespace HWY_NAMESPACE {
namespace gemm_finish {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<float>;
using V = hn::Vec<D>;

// alpha * sum folded into C's value at `out` (N contiguous floats).
HWY_INLINE V combine(V sum, const float *out, float alpha, float beta, bool first) {
    const D d;
    V x = hn::Mul(sum, hn::Set(d, alpha));
    if (!first)
        return hn::Add(x, hn::LoadU(d, out));
    if (beta != 0.0f)
        return hn::MulAdd(hn::Set(d, beta), hn::LoadU(d, out), x);
    return x;
}

// The epilogue's vector steps on N contiguous values: bias (N values or nullptr), the kept
// pre-activation, ReLU (NaN kept), the residual. GELU is left to gelu() below.
HWY_INLINE V epilogue(V x, const GemmEpilogue<float> &e, const float *bias, float *pre, const float *residual) {
    const D d;
    if (bias)
        x = hn::Add(x, hn::LoadU(d, bias));
    if (pre)
        hn::StoreU(x, d, pre);
    if (e.activation == GemmActivation::Relu)
        x = hn::IfThenElseZero(hn::Or(hn::Gt(x, hn::Zero(d)), hn::IsNaN(x)), x);
    if (residual)
        x = hn::Add(x, hn::LoadU(d, residual));
    return x;
}

// The whole epilogue of one value, for GELU, whose normcdf is computed in double per value.
inline float epilogueScalar(const GemmEpilogue<float> &e, float x, float bias, float *pre, const float *residual) {
    if (e.bias)
        x += bias;
    if (pre)
        *pre = x;
    if (e.activation == GemmActivation::Relu)
        x = x > 0.0f || x != x ? x : 0.0f;
    else if (e.activation == GemmActivation::Gelu)
        x = static_cast<float>(x * SpecialFunctions::normcdf(static_cast<double>(x)));
    if (residual)
        x += *residual;
    return x;
}

}  // namespace gemm_finish
}  // namespace HWY_NAMESPACE
}  // namespace KavoImplementation
HWY_AFTER_NAMESPACE();

#endif
