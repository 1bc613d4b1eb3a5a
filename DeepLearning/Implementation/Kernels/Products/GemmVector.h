#pragma once

// Products whose result is one row or one column (C is 1 x n or m x 1), as matrix-vector
// products, which read the matrix once, in place: packing it, as a general product does, would
// cost more than the product itself.

#include <cstdint>

#include "DeepLearning/Implementation/Kernels/Products/Gemm.h"

namespace KavoImplementation {

// fp32 (GemmVectorSimd.cpp): C = alpha op(A) op(B) + beta C (row-major, as gemm), then the
// epilogue, when m == 1 or n == 1 and k > 0, split over at most `threads` threads of the pool when
// the matrix is large; false, with nothing done, for any other shape. Each value is summed as the
// packed product sums it (GemmPacked.h), so a row or column of a product comes out the same
// whether it is computed alone or as part of a larger one.
bool gemmVector(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, float alpha, const float *a,
                uint64_t lda, const float *b, uint64_t ldb, float beta, float *c, uint64_t ldc, const GemmEpilogue<float> &epilogue,
                uint64_t threads);
// The Highway target the dispatched copy of the fp32 matrix-vector product was compiled for.
int64_t gemmVectorCompiledTarget();
// fp64, on the BLAS's matrix-vector product; the epilogue is left to the caller.
bool gemmVector(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, double alpha, const double *a,
                uint64_t lda, const double *b, uint64_t ldb, double beta, double *c, uint64_t ldc);

}  // namespace KavoImplementation
