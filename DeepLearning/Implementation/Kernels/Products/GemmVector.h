#pragma once

// Products whose result is one row or one column (C is 1 x n or m x 1), as matrix-vector
// products: the BLAS's general product packs the whole of the other operand for a single row,
// which costs more than the product itself; a matrix-vector product reads it once, in place.

#include <cstdint>

namespace KavoImplementation {

// C = alpha op(A) op(B) + beta C (row-major, as gemm) when m == 1 or n == 1 and k > 0, split
// over the compute pool when the matrix is large; false, with nothing done, for any other shape.
bool gemmVector(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, float alpha, const float *a,
                uint64_t lda, const float *b, uint64_t ldb, float beta, float *c, uint64_t ldc);
bool gemmVector(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, double alpha, const double *a,
                uint64_t lda, const double *b, uint64_t ldb, double beta, double *c, uint64_t ldc);

}  // namespace KavoImplementation
