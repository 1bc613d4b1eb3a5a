// fp64 products of one row or one column on the BLAS (fp32 ones: GemmVectorSimd.cpp).

#include "DeepLearning/Implementation/Kernels/Products/GemmVector.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>

#include "Utilities/Common/ThreadPool.h"

namespace KavoImplementation {

namespace {

// A matrix-vector product reads each matrix value once: it is bound by memory, and a piece of
// fewer values than this is quicker on one thread than woken threads would make it.
constexpr uint64_t kMinSplitValues = uint64_t(1) << 18;
// Pieces of the result are whole cache lines of fp32.
constexpr uint64_t kPieceAlignment = 16;

// y = alpha op(M) x + beta y with M row-major rows x columns, inside a one-thread OpenMP region
// so that the OpenMP build of the BLAS starts no threads of its own.
void gemv(bool transpose, uint64_t rows, uint64_t columns, double alpha, const double *matrix, uint64_t ld, const double *x,
          uint64_t incx, double beta, double *y, uint64_t incy) {
#pragma omp parallel num_threads(1)
    {
        omp_set_num_threads(1);
        cblas_dgemv(CblasRowMajor, transpose ? CblasTrans : CblasNoTrans, static_cast<int>(rows), static_cast<int>(columns),
                    alpha, matrix, static_cast<int>(ld), x, static_cast<int>(incx), beta, y, static_cast<int>(incy));
    }
}

template <typename T>
bool vectorProduct(bool ta, bool tb, uint64_t m, uint64_t n, uint64_t k, T alpha, const T *a, uint64_t lda, const T *b,
                   uint64_t ldb, T beta, T *c, uint64_t ldc) {
    if ((m != 1 && n != 1) || k == 0)
        return false;
    // One output row: y = op(B)^T x, x the row of op(A). One output column: y = op(A) x, x the
    // column of op(B). `outputs` counts y; piece [first, last) of y reads only its part of the matrix.
    const bool row = m == 1;
    const uint64_t outputs = row ? n : m;
    const T *x = row ? a : b;
    const uint64_t incx = row ? (ta ? lda : 1) : (tb ? 1 : ldb);
    const uint64_t incy = row ? 1 : ldc;
    // y along the matrix's rows (not transposed) or along its columns (transposed).
    const bool transposed = row ? !tb : ta;
    const T *matrix = row ? b : a;
    const uint64_t ld = row ? ldb : lda;
    // Zero first: the BLAS may scale what y held by beta = 0, and uninitialised memory may hold NaN.
    if (beta == T(0))
        for (uint64_t i = 0; i < outputs; ++i)
            c[i * incy] = T(0);
    auto piece = [&](uint64_t first, uint64_t last) {
        const T *part = transposed ? matrix + first : matrix + first * ld;
        if (transposed)
            gemv(true, k, last - first, alpha, part, ld, x, incx, beta, c + first * incy, incy);
        else
            gemv(false, last - first, k, alpha, part, ld, x, incx, beta, c + first * incy, incy);
    };
    const uint64_t threads = getComputeThreadCount();
    const uint64_t pieces = std::min<uint64_t>({threads, outputs * k / kMinSplitValues, outputs / kPieceAlignment});
    if (pieces <= 1) {
        piece(0, outputs);
        return true;
    }
    const uint64_t size = ((outputs + pieces - 1) / pieces + kPieceAlignment - 1) / kPieceAlignment * kPieceAlignment;
    parallelFor(0, (outputs + size - 1) / size, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t p = begin; p < end; ++p)
            piece(p * size, std::min(outputs, (p + 1) * size));
    });
    return true;
}

}  // namespace

bool gemmVector(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, double alpha, const double *a,
                uint64_t lda, const double *b, uint64_t ldb, double beta, double *c, uint64_t ldc) {
    return vectorProduct(transposeA, transposeB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace KavoImplementation
