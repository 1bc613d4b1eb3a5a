#pragma once

// Row-major C = alpha op(A) op(B) + beta C on the BLAS. Large products are split into column (or
// row) blocks run on the compute pool, each one single-threaded BLAS call: the engine keeps one
// pool of compute threads, rather than a second one inside the BLAS that would spin against the
// pool's elementwise work. C must not overlap A or B.

#include <cstdint>

namespace KavoImplementation {

void gemm(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, float alpha, const float *a, uint64_t lda,
          const float *b, uint64_t ldb, float beta, float *c, uint64_t ldc);
void gemm(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, double alpha, const double *a, uint64_t lda,
          const double *b, uint64_t ldb, double beta, double *c, uint64_t ldc);

}  // namespace KavoImplementation
