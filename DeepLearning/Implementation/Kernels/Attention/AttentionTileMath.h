#pragma once

// The vector operations of the attention tiles, dispatched at run time to the widest SIMD target
// the CPU offers. Tiles are row-major; the score tiles hold one key per row and one query per
// column, so that the softmax over keys runs down the columns, a vector of queries at a time.

#include <cstdint>

namespace KavoImplementation {

// C = (accumulate ? C : 0) + alpha A B over `depth`, where A(i, p) = a[i * aRow + p * aColumn]
// (so A may be read transposed), B(p, j) = b[p * ldb + j] and C(i, j) = c[i * ldc + j].
void attentionTileProduct(uint64_t rows, uint64_t columns, uint64_t depth, float alpha, const float *a, uint64_t aRow,
                          uint64_t aColumn, const float *b, uint64_t ldb, float *c, uint64_t ldc, bool accumulate);
void attentionTileProduct(uint64_t rows, uint64_t columns, uint64_t depth, double alpha, const double *a, uint64_t aRow,
                          uint64_t aColumn, const double *b, uint64_t ldb, double *c, uint64_t ldc, bool accumulate);

// C = alpha A B as above, and maxima[j] = max(maxima[j], C(i, j) for every row i) in the same pass.
void attentionTileProductWithColumnMaxima(uint64_t rows, uint64_t columns, uint64_t depth, float alpha, const float *a, uint64_t aRow,
                                          uint64_t aColumn, const float *b, uint64_t ldb, float *c, uint64_t ldc, float *maxima);
void attentionTileProductWithColumnMaxima(uint64_t rows, uint64_t columns, uint64_t depth, double alpha, const double *a, uint64_t aRow,
                                          uint64_t aColumn, const double *b, uint64_t ldb, double *c, uint64_t ldc, double *maxima);

// maxima[j] = max(maxima[j], t(i, j) for every row i).
void attentionColumnMaxima(const float *t, uint64_t rows, uint64_t columns, uint64_t ld, float *maxima);
void attentionColumnMaxima(const double *t, uint64_t rows, uint64_t columns, uint64_t ld, double *maxima);

// t(i, j) = e^(t(i, j) - shift[j]) (0 where t(i, j) is -infinity, whatever the shift; NaN where
// the difference is NaN), and sums[j] += the column's new values when sums is not null. A column
// holding a NaN or +inf must have a shift that is not finite (its maximum or log-sum-exp is).
void attentionExponentiateColumns(float *t, uint64_t rows, uint64_t columns, uint64_t ld, const float *shift, float *sums);
void attentionExponentiateColumns(double *t, uint64_t rows, uint64_t columns, uint64_t ld, const double *shift, double *sums);

// The SIMD target (a HWY_* bit) the dispatched copy of the attention tiles was compiled for.
int64_t attentionTileCompiledTarget();

}  // namespace KavoImplementation
