#pragma once

#include <cstdint>

namespace KavoImplementation {

// Layer (center) or RMS normalisation of one fp32 row: y = (x - mean) * inverse, with
// inverse = 1 / sqrt(mean((x - mean)^2) + epsilon) returned. Two passes in fp32 lanes, each sum
// blocked (vector partial sums over short blocks, blocks added in double). With a scale (and
// shift), one value per column, y = normalized * scale (+ shift). y may be x.
float normalizeRowF32(const float *x, float *y, uint64_t n, bool center, double epsilon, const float *scale = nullptr,
                      const float *shift = nullptr);

// normalizeRowF32 without scale and shift, and then the row's gradient columns in the same pass:
// products[i] += g[i] * normalized[i] (fused multiply-add) and, when sums is not null,
// sums[i] += g[i]. The normalized row is written to y unless y is null. Returns the inverse.
float normalizeGradientColumnsRowF32(const float *x, const float *g, float *y, float *products, float *sums, uint64_t n, bool center,
                                     double epsilon);

// Its gradient through the normalized row: out = inverse * (g - mean(g) [center only] -
// normalized * mean(g * normalized)), g taken as g * scale when scale is not null (the gradient
// through a per-column affine scale, folded in). out may be g.
void normalizeBackwardRowF32(const float *g, const float *scale, const float *normalized, float inverse, float *out, uint64_t n,
                             bool center);

// Softmax (or log-softmax) of one fp32 row, shifted by the row's maximum when `shifted` (always
// for log-softmax). y may be x.
void softmaxRowF32(const float *x, float *y, uint64_t n, bool shifted, bool logarithmic);

// Their gradients: softmax dx = y * (g - sum(g * y)); log-softmax dx = g - exp(y) * sum(g).
// out may be g.
void softmaxBackwardRowF32(const float *g, const float *y, float *out, uint64_t n, bool logarithmic);

// The sum of n contiguous floats, blocked as above.
double sumF32(const float *x, uint64_t n);

// sums[i] += term(x[i]) in double for i < n, term being x, |x| or x^2 (of the value in double).
enum class ColumnTerm : uint8_t { VALUE, ABSOLUTE, SQUARE };
void accumulateColumnsF32(const float *x, double *sums, uint64_t n, ColumnTerm term);

// sums[i] += x[i] * y[i] (the product rounded to fp32, then added in double) for i < n.
void accumulateColumnProductsF32(const float *x, const float *y, double *sums, uint64_t n);

// The same over `rows` runs of n floats, run r starting at x + r * rowStride: the sums of each
// column stay in registers across the rows. The terms are added in row order, as above.
void accumulateColumnBlockF32(const float *x, uint64_t rowStride, uint64_t rows, double *sums, uint64_t n, ColumnTerm term);

// The SIMD target (a HWY_* bit) the dispatched copy of the row kernels (normalisation, softmax, sums) was compiled for.
int64_t rowKernelCompiledTarget();

}  // namespace KavoImplementation
