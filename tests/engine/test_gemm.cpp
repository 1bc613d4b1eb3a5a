#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "DeepLearning/Implementation/Kernels/Products/Gemm.h"
#include "Utilities/Common/ThreadPool.h"

namespace {

// Row-major C = op(A) op(B) in double, the reference.
std::vector<double> reference(bool ta, bool tb, uint64_t m, uint64_t n, uint64_t k, const std::vector<float> &a,
                              const std::vector<float> &b) {
    std::vector<double> c(m * n, 0.0);
    for (uint64_t i = 0; i < m; ++i)
        for (uint64_t j = 0; j < n; ++j)
            for (uint64_t p = 0; p < k; ++p)
                c[i * n + j] += double(ta ? a[p * m + i] : a[i * k + p]) * double(tb ? b[j * k + p] : b[p * n + j]);
    return c;
}

int threadCount() {
    int count = 0;
    DIR *tasks = opendir("/proc/self/task");
    while (dirent *entry = readdir(tasks))
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

struct Case {
    bool ta, tb;
    uint64_t m, n, k;
};

}  // namespace

// One call on the calling thread (transposed operands, extents off the blocking), and split over
// the pool with every epilogue step (products thin in n or k split into many row blocks); neither
// starts a thread beyond the pool's.
TEST(Gemm, SingleCallsAndSplitProductsWithEpiloguesMatchTheReference) {
    const int threadsBefore = threadCount() + static_cast<int>(KavoImplementation::getComputeThreadCount());
    for (const Case &c : {Case{false, false, 1, 1, 1}, Case{true, false, 7, 5, 3}, Case{false, true, 33, 17, 65},
                          Case{true, true, 150, 290, 230}, Case{false, false, 257, 129, 300},
                          Case{true, false, 1030, 40, 200},
                          // Thin in n or k: split into many row blocks, the last one short.
                          Case{false, false, 1031, 10, 263}, Case{false, true, 1031, 263, 11}, Case{true, false, 263, 10, 1031},
                          Case{true, true, 997, 3, 509}, Case{false, false, 1031, 1, 263}}) {
        std::vector<float> a(c.m * c.k), b(c.k * c.n), bias(c.n), residual(c.m * c.n);
        for (size_t i = 0; i < a.size(); ++i)
            a[i] = float((i * 37) % 23) / 11.0f - 1.0f;
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = float((i * 53) % 19) / 9.0f - 1.0f;
        for (size_t i = 0; i < bias.size(); ++i)
            bias[i] = float(i % 5) - 2.0f;
        for (size_t i = 0; i < residual.size(); ++i)
            residual[i] = float(i % 7) * 0.5f;
        const uint64_t lda = c.ta ? c.m : c.k, ldb = c.tb ? c.k : c.n;
        const std::vector<double> expected = reference(c.ta, c.tb, c.m, c.n, c.k, a, b);

        // C starts as NaN: with beta = 0 its old contents must not reach the result.
        std::vector<float> single(c.m * c.n, std::nanf(""));
        KavoImplementation::gemmOnThisThread(c.ta, c.tb, c.m, c.n, c.k, 1.0f, a.data(), lda, b.data(), ldb, 0.0f, single.data(), c.n);
        std::vector<float> fused(c.m * c.n, std::nanf("")), pre(c.m * c.n);
        KavoImplementation::GemmEpilogue<float> epilogue;
        epilogue.bias = bias.data();
        epilogue.activation = KavoImplementation::GemmActivation::Relu;
        epilogue.residual = residual.data();
        epilogue.ldResidual = c.n;
        epilogue.preActivation = pre.data();
        epilogue.ldPreActivation = c.n;
        KavoImplementation::gemm(c.ta, c.tb, c.m, c.n, c.k, 1.0f, a.data(), lda, b.data(), ldb, 0.0f, fused.data(), c.n, epilogue);
        for (uint64_t i = 0; i < c.m; ++i)
            for (uint64_t j = 0; j < c.n; ++j) {
                const uint64_t at = i * c.n + j;
                const double z = expected[at] + bias[j], tolerance = 1e-4 * (1.0 + std::fabs(expected[at])) * std::sqrt(double(c.k));
                ASSERT_NEAR(single[at], expected[at], tolerance) << c.m << "x" << c.n << "x" << c.k << " at " << i << "," << j;
                ASSERT_NEAR(pre[at], z, tolerance) << c.m << "x" << c.n << "x" << c.k << " at " << i << "," << j;
                ASSERT_NEAR(fused[at], (z > 0 ? z : 0.0) + residual[at], tolerance) << c.m << "x" << c.n << "x" << c.k;
            }
    }
    EXPECT_LE(threadCount(), threadsBefore);
}

// Every fp32 route sums each element in one order: the whole product split over the pool, the
// same on the calling thread alone (gemmOnThisThread, as convolutions call it), one row or one
// column of it (matrix-vector products) and a narrow slice of its columns give the same bits,
// NaN and infinities included.
TEST(Gemm, EveryFp32RouteGivesTheSameBits) {
    for (const Case &c : {Case{false, false, 300, 400, 300}, Case{true, true, 97, 65, 1025}, Case{false, true, 769, 97, 2049},
                          Case{true, false, 61, 1031, 1031}, Case{false, false, 1031, 10, 263}}) {
        const uint64_t lda = c.ta ? c.m : c.k, ldb = c.tb ? c.k : c.n;
        std::vector<float> a(c.m * c.k), b(c.k * c.n);
        for (size_t i = 0; i < a.size(); ++i)
            a[i] = float((i * 37) % 23) / 11.0f - 1.0f + float(i % 7) * 1e-3f;
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = float((i * 53) % 19) / 9.0f - 1.0f + float(i % 5) * 1e-3f;
        a[c.ta ? 4 * lda + 2 : 2 * lda + 4] = std::nanf("");                        // row 2 of op(A)
        b[c.tb ? 3 * ldb + 1 : 1 * ldb + 3] = std::numeric_limits<float>::infinity();  // column 3 of op(B)
        std::vector<float> whole(c.m * c.n), alone(c.m * c.n);
        KavoImplementation::gemm(c.ta, c.tb, c.m, c.n, c.k, 1.0f, a.data(), lda, b.data(), ldb, 0.0f, whole.data(), c.n);
        KavoImplementation::gemmOnThisThread(c.ta, c.tb, c.m, c.n, c.k, 1.0f, a.data(), lda, b.data(), ldb, 0.0f, alone.data(), c.n);
        ASSERT_EQ(std::memcmp(whole.data(), alone.data(), whole.size() * sizeof(float)), 0) << c.m << "x" << c.n << "x" << c.k;
        EXPECT_TRUE(std::isnan(whole[2 * c.n + 5]) && std::isinf(whole[7 * c.n + 3]));
        for (uint64_t i : {uint64_t(0), uint64_t(2), c.m - 1}) {
            std::vector<float> row(c.n);
            KavoImplementation::gemm(c.ta, c.tb, 1, c.n, c.k, 1.0f, c.ta ? a.data() + i : a.data() + i * lda, lda, b.data(), ldb, 0.0f,
                                     row.data(), c.n);
            ASSERT_EQ(std::memcmp(row.data(), whole.data() + i * c.n, c.n * sizeof(float)), 0) << "row " << i;
        }
        for (uint64_t j : {uint64_t(0), uint64_t(3), c.n - 1}) {
            std::vector<float> column(c.m);
            KavoImplementation::gemm(c.ta, c.tb, c.m, 1, c.k, 1.0f, a.data(), lda, c.tb ? b.data() + j * ldb : b.data() + j, ldb, 0.0f,
                                     column.data(), 1);
            for (uint64_t i = 0; i < c.m; ++i)
                ASSERT_EQ(std::memcmp(&column[i], &whole[i * c.n + j], sizeof(float)), 0) << "column " << j << " row " << i;
        }
        const uint64_t first = c.n / 3, width = std::min<uint64_t>(17, c.n - first);
        std::vector<float> slice(c.m * width);
        KavoImplementation::gemm(c.ta, c.tb, c.m, width, c.k, 1.0f, a.data(), lda, c.tb ? b.data() + first * ldb : b.data() + first, ldb,
                                 0.0f, slice.data(), width);
        for (uint64_t i = 0; i < c.m; ++i)
            ASSERT_EQ(std::memcmp(&slice[i * width], &whole[i * c.n + first], width * sizeof(float)), 0) << "slice row " << i;
    }
}
