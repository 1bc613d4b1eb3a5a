#pragma once

#include <cstdint>

#include "DeepLearning/Implementation/Expression/ExprOp.h"
#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace KavoImplementation {

// The fused interpreter's double lanes on the best SIMD path: o[i] = op(a[i], b[i], c[i]) with
// the op's parameters p0, p1, for arithmetic, comparisons, selection, rounding, the clamping
// activations, swish and the exponentials, logarithms and tanh. Arithmetic gives the same bits
// as the scalar loop; the transcendentals differ from libm by at most a few units in the last
// place (the ends of their ranges and special inputs are libm's). The arrays may
// alias each other and need no alignment. Returns false for ops it does not cover.
bool applyFusedOpF64(ExprOp op, double p0, double p1, double *o, const double *a, const double *b, const double *c, uint32_t n);

// n int32 or bool (INT32, BOOLEAN) elements to double lanes and back, a vector at a time, with
// the rules of loadElement and storeElement (ElementAccess.h). No alignment is needed.
void int32OrBoolToF64(const void *source, DataType dtype, double *out, uint64_t n);
void f64ToInt32OrBool(const double *values, DataType dtype, void *target, uint64_t n);

// The SIMD target (a HWY_* bit) the dispatched copy of the fp64 ops of the fused interpreter was compiled for.
int64_t fusedKernelF64CompiledTarget();

}  // namespace KavoImplementation
