#include "DeepLearning/Implementation/Kernels/Products/Gemm.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "DeepLearning/Implementation/Kernels/Products/GemmPacked.h"
#include "DeepLearning/Implementation/Kernels/Products/GemmVector.h"
#include "DeepLearning/Implementation/Kernels/Elementwise/SpecialFunctions.h"
#include "Utilities/Common/ThreadPool.h"

namespace KavoImplementation {

namespace {

// Blocks are whole multiples of the BLAS kernels' register tiles.
constexpr uint64_t kBlockAlignment = 16;
// The cost of packing one value of A or B, in multiply-adds of the product.
constexpr double kPackCost = 16.0;

int blasInt(uint64_t value, const char *what) {
    if (value > static_cast<uint64_t>(INT_MAX))
        throw std::invalid_argument(std::string("matrix product: ") + what + " " + std::to_string(value) +
                                    " is larger than the BLAS can address (" + std::to_string(INT_MAX) + ").");
    return static_cast<int>(value);
}

void checkExtents(uint64_t m, uint64_t n, uint64_t k, uint64_t lda, uint64_t ldb, uint64_t ldc) {
    for (auto [value, what] : {std::pair{m, "rows"}, {n, "columns"}, {k, "inner dimension"}, {lda, "leading dimension"},
                               {ldb, "leading dimension"}, {ldc, "leading dimension"}})
        blasInt(value, what);
}

// For beta = 0 the BLAS first clears C one scalar store at a time, about 6% of a product's time
// at a network's sizes. Clearing it with memset and adding the product to it (beta = 1) gives the
// same values, and C's old contents (NaN included) are never read either way.
template <typename T>
void clearRows(T *c, uint64_t ldc, uint64_t m, uint64_t n) {
    if (ldc == n) {
        std::memset(c, 0, m * n * sizeof(T));
        return;
    }
    for (uint64_t i = 0; i < m; ++i)
        std::memset(c + i * ldc, 0, n * sizeof(T));
}

// One single-threaded BLAS call (fp64). The OpenMP build of OpenBLAS takes its thread count from
// the calling thread's OpenMP setting at every call; inside a one-thread region of our own that
// setting is one, and the caller's own setting comes back when the region ends.
void serial(bool ta, bool tb, uint64_t m, uint64_t n, uint64_t k, double alpha, const double *a, uint64_t lda,
            const double *b, uint64_t ldb, double beta, double *c, uint64_t ldc) {
    if (beta == 0.0) {
        clearRows(c, ldc, m, n);
        beta = 1.0;
    }
#pragma omp parallel num_threads(1)
    {
        omp_set_num_threads(1);
        cblas_dgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, static_cast<int>(m),
                    static_cast<int>(n), static_cast<int>(k), alpha, a, static_cast<int>(lda), b, static_cast<int>(ldb), beta, c,
                    static_cast<int>(ldc));
    }
}

// What a product costs, in multiply-adds, when it decides how many blocks to split into: its
// multiply-adds plus the reading of A and the writing of C (kPackCost per value). A product thin in
// n or k (a classifier layer's ten columns, its gradient) does little arithmetic per row it moves
// and is split more finely than its multiply-adds alone would allow. B is left out: a product of a
// few rows by a large weight matrix stays in one call or few blocks, as before.
double splitWork(uint64_t m, uint64_t n, uint64_t k) {
    const double rows = static_cast<double>(m), columns = static_cast<double>(n), inner = static_cast<double>(k);
    return rows * columns * inner + kPackCost * rows * (inner + columns);
}

// The epilogue of rows [row, row + rows) and columns [column, column + columns) of C.
template <typename T>
void applyEpilogue(const GemmEpilogue<T> &e, T *c, uint64_t ldc, uint64_t row, uint64_t rows, uint64_t column, uint64_t columns) {
    for (uint64_t i = row; i < row + rows; ++i) {
        T *out = c + i * ldc + column;
        if (e.bias) {
            const T *bias = e.bias + column;
            for (uint64_t j = 0; j < columns; ++j)
                out[j] += bias[j];
        }
        if (e.preActivation) {
            T *pre = e.preActivation + i * e.ldPreActivation + column;
            for (uint64_t j = 0; j < columns; ++j)
                pre[j] = out[j];
        }
        if (e.activation == GemmActivation::Relu) {
            for (uint64_t j = 0; j < columns; ++j)
                out[j] = out[j] > T(0) || out[j] != out[j] ? out[j] : T(0);
        } else if (e.activation == GemmActivation::Gelu) {
            for (uint64_t j = 0; j < columns; ++j)
                out[j] = static_cast<T>(out[j] * SpecialFunctions::normcdf(static_cast<double>(out[j])));
        }
        if (e.residual) {
            const T *residual = e.residual + i * e.ldResidual + column;
            for (uint64_t j = 0; j < columns; ++j)
                out[j] += residual[j];
        }
    }
}

// How many threads a product's work repays, at most `threads`: one block per 2^18 units of
// splitWork (a few microseconds of one thread). Blocks are claimed as threads come, so a worker
// that is late to wake costs a block's time at most; a product with one block runs on this thread.
uint64_t piecesForWork(uint64_t m, uint64_t n, uint64_t k, uint64_t threads) {
    constexpr double kMinPieceWork = double(uint64_t(1) << 18);
    const double work = splitWork(m, n, k);
    return work / kMinPieceWork >= static_cast<double>(threads) ? threads : static_cast<uint64_t>(work / kMinPieceWork);
}

// fp64 products: blocks of single-threaded BLAS calls, split over the pool.
template <typename T>
void split(bool ta, bool tb, uint64_t m, uint64_t n, uint64_t k, T alpha, const T *a, uint64_t lda, const T *b, uint64_t ldb,
           T beta, T *c, uint64_t ldc, const GemmEpilogue<T> &epilogue) {
    checkExtents(m, n, k, lda, ldb, ldc);
    // One row or one column of output: a matrix-vector product (GemmVector.h).
    if (gemmVector(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc)) {
        if (!epilogue.empty())
            applyEpilogue(epilogue, c, ldc, 0, m, 0, n);
        return;
    }
    const uint64_t threads = getComputeThreadCount();
    const uint64_t byWork = piecesForWork(m, n, k, threads);
    const uint64_t rowTiles = (m + kBlockAlignment - 1) / kBlockAlignment, columnTiles = (n + kBlockAlignment - 1) / kBlockAlignment;
    const uint64_t pieces = std::min({threads, byWork, rowTiles * columnTiles});
    if (pieces <= 1) {
        serial(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
        if (!epilogue.empty())
            applyEpilogue(epilogue, c, ldc, 0, m, 0, n);
        return;
    }
    // A grid of row blocks by column blocks, one block per thread. A thread's time is its block's
    // multiply-adds plus the packing of its rows of A and its columns of B (about kPackCost
    // multiply-adds per packed value); the grid with the slowest block fastest wins, so a grid that
    // leaves threads idle loses to one that keeps them all busy.
    auto blockOf = [](uint64_t extent, uint64_t count) {
        return ((extent + count - 1) / count + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
    };
    uint64_t rowBlocks = 1, columnBlocks = pieces;
    double bestCost = -1.0;
    for (uint64_t r = 1; r <= pieces; ++r) {
        const uint64_t q = pieces / r;
        if (r > rowTiles || q > columnTiles || q == 0)
            continue;
        const double rows = static_cast<double>(std::min(blockOf(m, r), m)), columns = static_cast<double>(std::min(blockOf(n, q), n));
        const double cost = rows * columns + kPackCost * (rows + columns);
        if (bestCost < 0.0 || cost < bestCost) {
            bestCost = cost;
            rowBlocks = r;
            columnBlocks = q;
        }
    }
    const uint64_t rowBlock = blockOf(m, rowBlocks), columnBlock = blockOf(n, columnBlocks);
    rowBlocks = (m + rowBlock - 1) / rowBlock;
    columnBlocks = (n + columnBlock - 1) / columnBlock;
    parallelFor(0, rowBlocks * columnBlocks, 1, [&](uint64_t first, uint64_t last) {
        for (uint64_t piece = first; piece < last; ++piece) {
            const uint64_t row = piece / columnBlocks * rowBlock, column = piece % columnBlocks * columnBlock;
            const uint64_t rows = std::min(rowBlock, m - row), columns = std::min(columnBlock, n - column);
            // C[row:, column:] = op(A)[row:, :] op(B)[:, column:]
            serial(ta, tb, rows, columns, k, alpha, ta ? a + row : a + row * lda, lda, tb ? b + column * ldb : b + column, ldb,
                   beta, c + row * ldc + column, ldc);
            if (!epilogue.empty())
                applyEpilogue(epilogue, c, ldc, row, rows, column, columns);
        }
    });
}

// Every fp32 product, on at most `threads` threads: one summation order for all of them
// (GemmPacked.h), so neither the thread count nor the route changes a bit of the result. An empty
// inner dimension or alpha = 0 only scales C by beta (A and B unread, so an inf in them makes no
// NaN, as the BLAS convention has it).
void productFp32(bool ta, bool tb, uint64_t m, uint64_t n, uint64_t k, float alpha, const float *a, uint64_t lda, const float *b,
                 uint64_t ldb, float beta, float *c, uint64_t ldc, const GemmEpilogue<float> &epilogue, uint64_t threads) {
    checkExtents(m, n, k, lda, ldb, ldc);
    if (m == 0 || n == 0)
        return;
    if (k == 0 || alpha == 0.0f) {
        for (uint64_t i = 0; i < m; ++i)
            for (uint64_t j = 0; j < n; ++j)
                c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
        if (!epilogue.empty())
            applyEpilogue(epilogue, c, ldc, 0, m, 0, n);
        return;
    }
    if (gemmVector(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, epilogue, threads))
        return;
    gemmPacked(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, epilogue, std::max<uint64_t>(piecesForWork(m, n, k, threads), 1));
}

}  // namespace

void gemm(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, float alpha, const float *a, uint64_t lda,
          const float *b, uint64_t ldb, float beta, float *c, uint64_t ldc, const GemmEpilogue<float> &epilogue) {
    productFp32(transposeA, transposeB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, epilogue, getComputeThreadCount());
}

void gemm(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, double alpha, const double *a, uint64_t lda,
          const double *b, uint64_t ldb, double beta, double *c, uint64_t ldc, const GemmEpilogue<double> &epilogue) {
    split(transposeA, transposeB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, epilogue);
}

void gemmOnThisThread(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, float alpha, const float *a,
                      uint64_t lda, const float *b, uint64_t ldb, float beta, float *c, uint64_t ldc) {
    productFp32(transposeA, transposeB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, {}, 1);
}

void gemmOnThisThread(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, double alpha, const double *a,
                      uint64_t lda, const double *b, uint64_t ldb, double beta, double *c, uint64_t ldc) {
    checkExtents(m, n, k, lda, ldb, ldc);
    serial(transposeA, transposeB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace KavoImplementation
