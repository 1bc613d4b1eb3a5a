#pragma once

// Row-major C = alpha op(A) op(B) + beta C on the compute pool. fp32 products run on our own
// product engine (GemmPacked.h; one-row and one-column ones in GemmVector.h), which sums every
// element in one order whatever the thread count, the split or the shape of the call. fp64
// products are split into blocks of rows and columns, each one single-threaded BLAS call (the
// engine keeps one pool of compute threads; the BLAS build it links starts none of its own), each
// block getting its epilogue while it is still in cache. C must not overlap A or B.

#include <cstdint>

namespace KavoImplementation {

enum class GemmActivation : uint8_t { None = 0, Relu = 1, Gelu = 2 };

// After the product: C = residual + activation(C + bias), where `preActivation` (when given)
// receives C + bias. Every pointer is optional; matrices are m x n, row-major.
template <typename T>
struct GemmEpilogue {
    const T *bias = nullptr;  // n values, one per column
    GemmActivation activation = GemmActivation::None;
    const T *residual = nullptr;
    uint64_t ldResidual = 0;
    T *preActivation = nullptr;
    uint64_t ldPreActivation = 0;

    bool empty() const { return !bias && activation == GemmActivation::None && !residual && !preActivation; }
};

void gemm(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, float alpha, const float *a, uint64_t lda,
          const float *b, uint64_t ldb, float beta, float *c, uint64_t ldc, const GemmEpilogue<float> &epilogue = {});
void gemm(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, double alpha, const double *a, uint64_t lda,
          const double *b, uint64_t ldb, double beta, double *c, uint64_t ldc, const GemmEpilogue<double> &epilogue = {});

// The same product on the calling thread alone, for kernels that split their work over the pool
// themselves (fp32: the same engine and bits as gemm; fp64: one BLAS call). Call the BLAS only
// through these: the OpenMP build of OpenBLAS would otherwise start threads of its own on every
// call made from a thread whose OpenMP setting allows them.
void gemmOnThisThread(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, float alpha, const float *a,
                      uint64_t lda, const float *b, uint64_t ldb, float beta, float *c, uint64_t ldc);
void gemmOnThisThread(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, double alpha, const double *a,
                      uint64_t lda, const double *b, uint64_t ldb, double beta, double *c, uint64_t ldc);

}  // namespace KavoImplementation
