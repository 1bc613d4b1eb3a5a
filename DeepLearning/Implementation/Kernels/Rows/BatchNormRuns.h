#pragma once

#include <cstdint>

namespace KavoImplementation {

// The fp32 runs of batch normalisation on the SIMD layer (one run: one example's cells of one
// channel). Sums are taken in fp32 lanes over short blocks, blocks added in double.

// Sum of x, and sum of (x - mean)^2.
double batchNormSumF32(const float *x, uint64_t n);
double batchNormCentredSquaresF32(const float *x, uint64_t n, float mean);

// y = (x - mean) * factor + shift. y may be x.
void batchNormAffineF32(const float *x, float *y, uint64_t n, float mean, float factor, float shift);

// Sums of g and of g * (y - mean) (mean 0 for a normalized y).
void batchNormGradientSumsF32(const float *g, const float *y, uint64_t n, float mean, double &sumG, double &sumGY);

// out = factor * (g - meanG - (y - mean) * k). out may be g.
void batchNormGradientF32(const float *g, const float *y, float *out, uint64_t n, float factor, float meanG, float mean, float k);

}  // namespace KavoImplementation
