// The fp32 epilogue of a forward convolution, one row of a block at a time: all steps in one pass
// over the row's vectors, each step one Highway operation rounded on its own (none fused, so the
// bits are the elementwise passes').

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

// One step as this row sees it: its operation with the operands' order folded in (one branch per
// step), its channel's value (broadcast) or the row's run of the residual.
enum class RowOp : uint8_t { ADD, ADD_R, SUB, SUB_R, MUL, MUL_R, DIV, DIV_R, RELU, RES, RES_R };
struct RowStep {
    RowOp op;
    V cv;
    const float *residual;
};

HWY_INLINE RowOp rowOp(EpilogueStepKind kind, bool valueFirst) {
    const int reversed = valueFirst ? 0 : 1;
    switch (kind) {
        case EpilogueStepKind::ADD: return RowOp(int(RowOp::ADD) + reversed);
        case EpilogueStepKind::SUBTRACT: return RowOp(int(RowOp::SUB) + reversed);
        case EpilogueStepKind::MULTIPLY: return RowOp(int(RowOp::MUL) + reversed);
        case EpilogueStepKind::DIVIDE: return RowOp(int(RowOp::DIV) + reversed);
        case EpilogueStepKind::RELU: return RowOp::RELU;
        case EpilogueStepKind::ADD_RESIDUAL: return RowOp(int(RowOp::RES) + reversed);
    }
    return RowOp::RELU;
}

// A row's steps are taken this many at a time, so their descriptions stay on the stack.
constexpr size_t kStepsAtOnce = 8;
constexpr size_t kMaxLanes = HWY_MAX_BYTES / sizeof(float);

// The step on U vectors from element j, its operation chosen once for the U of them.
template <size_t U>
HWY_INLINE void vectorStep(D d, const RowStep &s, V *v, uint64_t j) {
    const size_t N = hn::Lanes(d);
    const V c = s.cv;
    switch (s.op) {
        case RowOp::ADD: for (size_t u = 0; u < U; ++u) v[u] = hn::Add(v[u], c); return;
        case RowOp::ADD_R: for (size_t u = 0; u < U; ++u) v[u] = hn::Add(c, v[u]); return;
        case RowOp::SUB: for (size_t u = 0; u < U; ++u) v[u] = hn::Sub(v[u], c); return;
        case RowOp::SUB_R: for (size_t u = 0; u < U; ++u) v[u] = hn::Sub(c, v[u]); return;
        case RowOp::MUL: for (size_t u = 0; u < U; ++u) v[u] = hn::Mul(v[u], c); return;
        case RowOp::MUL_R: for (size_t u = 0; u < U; ++u) v[u] = hn::Mul(c, v[u]); return;
        case RowOp::DIV: for (size_t u = 0; u < U; ++u) v[u] = hn::Div(v[u], c); return;
        case RowOp::DIV_R: for (size_t u = 0; u < U; ++u) v[u] = hn::Div(c, v[u]); return;
        case RowOp::RELU: {
            // max(v, 0) with NaN passing, as the elementwise ReLU computes it.
            const V zero = hn::Zero(d);
            for (size_t u = 0; u < U; ++u)
                v[u] = hn::IfThenElse(hn::IsNaN(v[u]), v[u], hn::IfThenElse(hn::Gt(v[u], zero), v[u], zero));
            return;
        }
        case RowOp::RES: for (size_t u = 0; u < U; ++u) v[u] = hn::Add(v[u], hn::LoadU(d, s.residual + j + u * N)); return;
        case RowOp::RES_R: for (size_t u = 0; u < U; ++u) v[u] = hn::Add(hn::LoadU(d, s.residual + j + u * N), v[u]); return;
    }
}

// U vectors from j through steps [0, n), each step's kind read once for the U of them; the values
// after step `keepAfter` also go to `keep`.
template <size_t U>
HWY_INLINE void vectorsThroughSteps(D d, const RowStep *steps, size_t n, size_t keepAfter, float *keep, const float *from,
                                    float *target, uint64_t j) {
    const size_t N = hn::Lanes(d);
    V v[U];
    for (size_t u = 0; u < U; ++u) v[u] = hn::LoadU(d, from + j + u * N);
    for (size_t s = 0; s < n; ++s) {
        vectorStep<U>(d, steps[s], v, j);
        if (s + 1 == keepAfter)
            for (size_t u = 0; u < U; ++u) hn::StoreU(v[u], d, keep + j + u * N);
    }
    for (size_t u = 0; u < U; ++u) hn::StoreU(v[u], d, target + j + u * N);
}

// Steps [s0, s0 + n) over the row in one pass: each vector loaded once, the steps applied in
// order (each rounded on its own, none fused), stored once.
void stepsOverRow(const ChannelEpilogue<float> &e, size_t s0, size_t n, uint64_t k, const float *from, float *target,
                  uint64_t count, uint64_t at) {
    const D d;
    RowStep steps[kStepsAtOnce];
    for (size_t s = 0; s < n; ++s) {
        const ChannelEpilogue<float>::Step &step = e.steps[s0 + s];
        const bool channel = step.kind != EpilogueStepKind::ADD_RESIDUAL && step.kind != EpilogueStepKind::RELU;
        const float c = channel ? step.values[k] : 0.0f;
        steps[s] = {rowOp(step.kind, step.valueFirst), hn::Set(d, c),
                    step.kind == EpilogueStepKind::ADD_RESIDUAL ? step.values + at : nullptr};
    }
    // The pre-activation copy, if it is taken after one of these steps.
    float *keep = e.preActivation != nullptr ? e.preActivation + at : nullptr;
    const size_t keepAfter = keep != nullptr && e.preActivationSteps > s0 && e.preActivationSteps <= s0 + n
                                 ? e.preActivationSteps - s0 : 0;
    const size_t N = hn::Lanes(d);
    uint64_t j = 0;
    for (; j + 8 * N <= count; j += 8 * N) vectorsThroughSteps<8>(d, steps, n, keepAfter, keep, from, target, j);
    for (; j + 2 * N <= count; j += 2 * N) vectorsThroughSteps<2>(d, steps, n, keepAfter, keep, from, target, j);
    for (; j + N <= count; j += N) vectorsThroughSteps<1>(d, steps, n, keepAfter, keep, from, target, j);
    if (j == count) return;
    // The tail through one vector of its own, copied in and out (the lanes past it are zeros),
    // so it rounds as the lanes above do.
    const size_t tail = count - j;
    HWY_ALIGN float value[kMaxLanes] = {};
    HWY_ALIGN float kept[kMaxLanes] = {};
    HWY_ALIGN float residuals[kStepsAtOnce][kMaxLanes];
    std::copy(from + j, from + count, value);
    for (size_t s = 0; s < n; ++s)
        if (steps[s].residual != nullptr) {
            std::fill(std::copy(steps[s].residual + j, steps[s].residual + count, residuals[s]), residuals[s] + N, 0.0f);
            steps[s].residual = residuals[s];
        }
    vectorsThroughSteps<1>(d, steps, n, keepAfter, kept, value, value, 0);
    std::copy(value, value + tail, target + j);
    if (keepAfter != 0) std::copy(kept, kept + tail, keep + j);
}

void ConvolutionEpilogueRowTarget(const ChannelEpilogue<float> &e, uint64_t k, const float *source, float *target, uint64_t count,
                                  uint64_t at) {
    for (size_t s0 = 0; s0 < e.steps.size(); s0 += kStepsAtOnce)
        stepsOverRow(e, s0, std::min(kStepsAtOnce, e.steps.size() - s0), k, s0 == 0 ? source : target, target, count, at);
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
