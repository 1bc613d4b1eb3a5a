// The fp32 epilogue of a forward convolution, one row of a block at a time, in vectors: each value
// loaded once, every step applied in registers (one Highway operation per step, none fused), then
// stored. The tail of a row is computed value by value (a masked load may read past the row on
// targets without one of their own).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "DeepLearning/Implementation/Kernels/Convolution/ConvolutionEpilogue.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "DeepLearning/Implementation/Kernels/Convolution/ConvolutionEpilogue.h"

HWY_BEFORE_NAMESPACE();
namespace KavoImplementation {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<float>;
using V = hn::Vec<D>;

// The vector of values at j.
HWY_INLINE void epilogueVector(D d, const ChannelEpilogue<float> &e, uint64_t k, const float *HWY_RESTRICT source,
                               float *HWY_RESTRICT target, uint64_t j, uint64_t at) {
    V v = hn::LoadU(d, source + j);
    for (size_t s = 0; s < e.steps.size(); ++s) {
        const ChannelEpilogue<float>::Step &step = e.steps[s];
        if (step.kind == EpilogueStepKind::RELU) {
            // max(v, 0) with NaN passing, as the elementwise ReLU computes it.
            const V zero = hn::Zero(d);
            v = hn::IfThenElse(hn::IsNaN(v), v, hn::IfThenElse(hn::Gt(v, zero), v, zero));
        } else {
            const V c = step.kind == EpilogueStepKind::ADD_RESIDUAL ? hn::LoadU(d, step.values + at + j) : hn::Set(d, step.values[k]);
            const V a = step.valueFirst ? v : c, b = step.valueFirst ? c : v;
            switch (step.kind) {
                case EpilogueStepKind::SUBTRACT: v = hn::Sub(a, b); break;
                case EpilogueStepKind::MULTIPLY: v = hn::Mul(a, b); break;
                case EpilogueStepKind::DIVIDE: v = hn::Div(a, b); break;
                default: v = hn::Add(a, b); break;
            }
        }
        if (e.preActivation != nullptr && s + 1 == e.preActivationSteps)
            hn::StoreU(v, d, e.preActivation + at + j);
    }
    hn::StoreU(v, d, target + j);
}

// The value at j alone (a row's tail): the same operations, each correctly rounded as a lane is.
HWY_INLINE void epilogueValue(const ChannelEpilogue<float> &e, uint64_t k, const float *source, float *target, uint64_t j,
                              uint64_t at) {
    float v = source[j];
    for (size_t s = 0; s < e.steps.size(); ++s) {
        const ChannelEpilogue<float>::Step &step = e.steps[s];
        if (step.kind == EpilogueStepKind::RELU) {
            v = v != v || v > 0.0f ? v : 0.0f;
        } else {
            const float c = step.kind == EpilogueStepKind::ADD_RESIDUAL ? step.values[at + j] : step.values[k];
            const float a = step.valueFirst ? v : c, b = step.valueFirst ? c : v;
            switch (step.kind) {
                case EpilogueStepKind::SUBTRACT: v = a - b; break;
                case EpilogueStepKind::MULTIPLY: v = a * b; break;
                case EpilogueStepKind::DIVIDE: v = a / b; break;
                default: v = a + b; break;
            }
        }
        if (e.preActivation != nullptr && s + 1 == e.preActivationSteps)
            e.preActivation[at + j] = v;
    }
    target[j] = v;
}

void ConvolutionEpilogueRowTarget(const ChannelEpilogue<float> &e, uint64_t k, const float *source, float *target, uint64_t count,
                                  uint64_t at) {
    const D d;
    const size_t N = hn::Lanes(d);
    uint64_t j = 0;
    for (; j + N <= count; j += N)
        epilogueVector(d, e, k, source, target, j, at);
    for (; j < count; ++j)
        epilogueValue(e, k, source, target, j, at);
}

int64_t convolutionEpilogueCompiledTargetKernel() { return HWY_TARGET; }

}  // namespace HWY_NAMESPACE
}  // namespace KavoImplementation
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace KavoImplementation {

HWY_EXPORT(ConvolutionEpilogueRowTarget);
HWY_EXPORT(convolutionEpilogueCompiledTargetKernel);

void convolutionEpilogueRowF32(const ChannelEpilogue<float> &e, uint64_t k, const float *source, float *target, uint64_t count,
                               uint64_t at) {
    HWY_DYNAMIC_DISPATCH(ConvolutionEpilogueRowTarget)(e, k, source, target, count, at);
}

int64_t convolutionEpilogueCompiledTarget() { return HWY_DYNAMIC_DISPATCH(convolutionEpilogueCompiledTargetKernel)(); }

}  // namespace KavoImplementation
#endif
