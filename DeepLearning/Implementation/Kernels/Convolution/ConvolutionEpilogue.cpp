// The fp32 epilogue of a forward convolution, one row of a block at a time (in cache), step after
// step, each a loop of one Highway operation over the row's vectors (none fused, so the bits are
// the elementwise passes'). A row's tail goes value by value: a masked load may read past the
// row on targets without one of their own.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "DeepLearning/Implementation/Kernels/Convolution/ConvolutionEpilogue.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <algorithm>

#include "DeepLearning/Implementation/Kernels/Convolution/ConvolutionEpilogue.h"

HWY_BEFORE_NAMESPACE();
namespace KavoImplementation {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<float>;
using V = hn::Vec<D>;

// target[j] = op(from[j]) for j < count, in vectors (vector(d, v, j)) and value by value for the
// tail (value(v, j), the same operation correctly rounded as a lane is).
template <class VectorOp, class ValueOp>
HWY_INLINE void eachValue(const float *from, float *target, uint64_t count, VectorOp vector, ValueOp value) {
    const D d;
    const size_t N = hn::Lanes(d);
    uint64_t j = 0;
    for (; j + N <= count; j += N)
        hn::StoreU(vector(d, hn::LoadU(d, from + j), j), d, target + j);
    for (; j < count; ++j)
        target[j] = value(from[j], j);
}

// One step over a row, the step's kind chosen once for the whole row.
void applyStep(EpilogueStepKind kind, bool valueFirst, float c, const float *residual, const float *from, float *target,
               uint64_t count) {
    switch (kind) {
        case EpilogueStepKind::RELU:
            // max(v, 0) with NaN passing, as the elementwise ReLU computes it.
            eachValue(from, target, count,
                      [](D d, V v, uint64_t) {
                          const V zero = hn::Zero(d);
                          return hn::IfThenElse(hn::IsNaN(v), v, hn::IfThenElse(hn::Gt(v, zero), v, zero));
                      },
                      [](float v, uint64_t) { return v != v || v > 0.0f ? v : 0.0f; });
            return;
        case EpilogueStepKind::ADD_RESIDUAL:
            if (valueFirst)
                eachValue(from, target, count, [&](D d, V v, uint64_t j) { return hn::Add(v, hn::LoadU(d, residual + j)); },
                          [&](float v, uint64_t j) { return v + residual[j]; });
            else
                eachValue(from, target, count, [&](D d, V v, uint64_t j) { return hn::Add(hn::LoadU(d, residual + j), v); },
                          [&](float v, uint64_t j) { return residual[j] + v; });
            return;
        default: break;
    }
    const D d;
    const V cv = hn::Set(d, c);
#define KAVO_EPILOGUE_BINARY(KIND, VECTOR, SCALAR)                                                                     \
    case KIND:                                                                                                         \
        if (valueFirst)                                                                                                \
            eachValue(from, target, count, [&](D, V v, uint64_t) { return VECTOR(v, cv); },                            \
                      [&](float v, uint64_t) { return v SCALAR c; });                                                  \
        else                                                                                                           \
            eachValue(from, target, count, [&](D, V v, uint64_t) { return VECTOR(cv, v); },                            \
                      [&](float v, uint64_t) { return c SCALAR v; });                                                  \
        return;
    switch (kind) {
        KAVO_EPILOGUE_BINARY(EpilogueStepKind::ADD, hn::Add, +)
        KAVO_EPILOGUE_BINARY(EpilogueStepKind::SUBTRACT, hn::Sub, -)
        KAVO_EPILOGUE_BINARY(EpilogueStepKind::MULTIPLY, hn::Mul, *)
        KAVO_EPILOGUE_BINARY(EpilogueStepKind::DIVIDE, hn::Div, /)
        default: return;
    }
#undef KAVO_EPILOGUE_BINARY
}

// Step after step over the row (in cache), each a tight loop of one operation.
void ConvolutionEpilogueRowTarget(const ChannelEpilogue<float> &e, uint64_t k, const float *source, float *target, uint64_t count,
                                  uint64_t at) {
    for (size_t s = 0; s < e.steps.size(); ++s) {
        const ChannelEpilogue<float>::Step &step = e.steps[s];
        const bool channel = step.kind != EpilogueStepKind::ADD_RESIDUAL && step.kind != EpilogueStepKind::RELU;
        applyStep(step.kind, step.valueFirst, channel ? step.values[k] : 0.0f,
                  step.kind == EpilogueStepKind::ADD_RESIDUAL ? step.values + at : nullptr, s == 0 ? source : target, target, count);
        if (e.preActivation != nullptr && s + 1 == e.preActivationSteps)
            std::copy(target, target + count, e.preActivation + at);
    }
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
