#pragma once

#include <cstdint>

#include "DeepLearning/Implementation/Expression/ExprOp.h"
#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace KavoImplementation {

// One elementwise op of the fused interpreter over n float lanes, on the best SIMD path: o[i] =
// op(a[i], b[i], c[i]) with the op's parameters p0, p1. The arrays may alias each other (o may be
// a or b) and need no alignment. Returns false for ops it does not cover; the caller then runs
// its scalar loop.
// out[i] = in[i] for i < n, written past the caches (non-temporal stores) where out is
// vector-aligned; flushStreams orders such stores of the calling thread before its later ones.
void streamF32(float *out, const float *in, uint32_t n);
void flushStreams();

// o[i] = gelu(a[i]) = a[i] normcdf(a[i]), computed in double lanes and rounded once, so that no
// intermediate below the smallest normal float decides a normal result. o may be a.
void geluF32(float *o, const float *a, uint32_t n);

bool applyFusedOpF32(ExprOp op, double p0, double p1, float *o, const float *a, const float *b, const float *c, uint32_t n);

// n int32 or bool (INT32, BOOLEAN) elements to float lanes and back, a vector at a time, with
// the rules of loadElement and storeElement (ElementAccess.h). No alignment is needed.
void int32OrBoolToF32(const void *source, DataType dtype, float *out, uint64_t n);
void f32ToInt32OrBool(const float *values, DataType dtype, void *target, uint64_t n);

// The SIMD target (a HWY_* bit) the dispatched copy of the fp32 ops of the fused interpreter was compiled for.
int64_t fusedKernelCompiledTarget();

}  // namespace KavoImplementation
