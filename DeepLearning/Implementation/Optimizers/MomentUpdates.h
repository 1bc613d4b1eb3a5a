#pragma once

#include <cstdint>

namespace KavoImplementation::OptimizerKernels {

// The element loops of the Adam family on the SIMD layer, over n fp32 elements. Each computes
// exactly what its scalar form says, operation for operation (no fused multiply-adds), so the
// result does not depend on the path:
//   m = b1 m + (1 - b1) g, then
//   ADAM:   v = b2 v + (1 - b2) (g g); s = v, or vMax = max(vMax, v) and s = vMax when vMax is
//           given; w = w - a (m / c1) / (sqrt(s / c2) + eps)
//   ADAM_W: v as ADAM; w = w - c1 w - a m / (sqrt(v) + eps)
//   NADAM:  v = b2 v + (1 - b2) g g; w = w - (a m + c1 g) / (sqrt(v) + eps)
//   RADAM:  v as NADAM; w = w - a m / (sqrt(v) + eps) when rectified, else w - a m
struct MomentUpdate {
    enum class Kind : uint8_t { ADAM, ADAM_W, NADAM, RADAM };
    Kind kind = Kind::ADAM;
    float b1 = 0.9f, b2 = 0.999f, eps = 1e-8f;
    float a = 0.0f, c1 = 1.0f, c2 = 1.0f;
    bool rectified = true;
};

void applyMomentUpdate(const MomentUpdate &update, float *w, const float *g, float *m, float *v, float *vMax, uint64_t n);

}  // namespace KavoImplementation::OptimizerKernels
