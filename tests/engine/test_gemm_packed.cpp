#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "DeepLearning/Implementation/Kernels/Products/GemmPacked.h"

namespace {

using KavoImplementation::GemmActivation;
using KavoImplementation::GemmEpilogue;

struct Case {
    bool ta, tb;
    uint64_t m, n, k;
};

// Operands stored with leading dimensions wider than their rows (views into larger matrices).
struct Operands {
    uint64_t lda, ldb, ldc;
    std::vector<float> a, b, bias, residual;
};

Operands operands(const Case &c) {
    Operands o;
    const uint64_t aRows = c.ta ? c.k : c.m, aColumns = c.ta ? c.m : c.k;
    const uint64_t bRows = c.tb ? c.n : c.k, bColumns = c.tb ? c.k : c.n;
    o.lda = aColumns + 3;
    o.ldb = bColumns + 5;
    o.ldc = c.n + 1;
    o.a.assign(aRows * o.lda, std::nanf(""));  // the padding past each row must never be read
    o.b.assign(bRows * o.ldb, std::nanf(""));
    for (uint64_t i = 0; i < aRows; ++i)
        for (uint64_t j = 0; j < aColumns; ++j)
            o.a[i * o.lda + j] = float(((i * 131 + j * 37) % 23)) / 11.0f - 1.0f;
    for (uint64_t i = 0; i < bRows; ++i)
        for (uint64_t j = 0; j < bColumns; ++j)
            o.b[i * o.ldb + j] = float(((i * 53 + j * 17) % 19)) / 9.0f - 1.0f;
    o.bias.resize(c.n);
    for (uint64_t j = 0; j < c.n; ++j)
        o.bias[j] = float(j % 5) * 0.25f - 0.5f;
    o.residual.resize(c.m * o.ldc);
    return o;
}

double product(const Case &c, const Operands &o, uint64_t i, uint64_t j) {
    double sum = 0.0;
    for (uint64_t p = 0; p < c.k; ++p)
        sum += double(c.ta ? o.a[p * o.lda + i] : o.a[i * o.lda + p]) * double(c.tb ? o.b[j * o.ldb + p] : o.b[p * o.ldb + j]);
    return sum;
}

}  // namespace

// Extents around the register tile (6 rows by two vectors), the depth blocks (up to 1024, split
// evenly) and the column
// chunks of packed B, in every transposition, with row splits that share the packed B and column
// splits where each task packs its own panels: C = alpha op(A) op(B) + beta C against a double
// reference, and every split gives the same bits.
TEST(GemmPacked, ProductsWithAlphaBetaMatchTheReferenceAndDoNotDependOnTheSplit) {
    for (const Case &c : {Case{false, false, 1031, 263, 300}, Case{true, false, 40, 1000, 513}, Case{false, true, 7, 3000, 40},
                          Case{true, true, 131, 97, 257}, Case{false, false, 130, 1100, 2100}, Case{false, true, 6, 16, 256},
                          Case{true, false, 13, 33, 1}, Case{true, true, 1000, 17, 255}, Case{true, false, 50, 70, 2051},
                          // Narrow last panels (one vector wide) and narrow products.
                          Case{false, false, 1024, 10, 256}, Case{false, true, 97, 65, 1025}, Case{true, false, 200, 97, 64},
                          Case{false, false, 5, 33, 700}, Case{true, true, 2, 2, 3}}) {
        Operands o = operands(c);
        const float alpha = 0.5f, beta = -1.5f;
        std::vector<float> start(c.m * o.ldc);
        for (size_t i = 0; i < start.size(); ++i)
            start[i] = float(i % 11) * 0.125f;
        std::vector<std::vector<float>> results;
        for (uint64_t pieces : {1, 2, 3, 8, 16}) {
            std::vector<float> out = start;
            KavoImplementation::gemmPacked(c.ta, c.tb, c.m, c.n, c.k, alpha, o.a.data(), o.lda, o.b.data(), o.ldb, beta, out.data(),
                                           o.ldc, {}, pieces);
            results.push_back(out);
        }
        for (uint64_t i = 0; i < c.m; ++i)
            for (uint64_t j = 0; j < c.n; ++j) {
                const double expected = alpha * product(c, o, i, j) + beta * start[i * o.ldc + j];
                ASSERT_NEAR(results[0][i * o.ldc + j], expected, 1e-4 * std::sqrt(double(c.k)) * (1.0 + std::fabs(expected)))
                    << c.m << "x" << c.n << "x" << c.k << " at " << i << "," << j;
            }
        for (const auto &other : results)
            ASSERT_EQ(std::memcmp(other.data(), results[0].data(), other.size() * sizeof(float)), 0) << c.m << "x" << c.n << "x" << c.k;
        // The column past each row of C is left alone.
        for (uint64_t i = 0; i < c.m; ++i)
            ASSERT_EQ(results[0][i * o.ldc + c.n], start[i * o.ldc + c.n]);
    }
}

// beta = 0 never reads C (it starts as NaN); bias, kept pre-activation, ReLU (NaN kept) and GELU,
// and the residual are applied to full and partial tiles alike.
TEST(GemmPacked, EpiloguesOnFullAndPartialTiles) {
    for (GemmActivation activation : {GemmActivation::Relu, GemmActivation::Gelu})
        for (const Case &c : {Case{false, false, 97, 61, 300}, Case{true, true, 12, 32, 70}, Case{false, true, 1030, 40, 200},
                              Case{false, false, 100, 17, 1100}, Case{true, false, 13, 10, 40}}) {
            Operands o = operands(c);
            for (size_t i = 0; i < o.residual.size(); ++i)
                o.residual[i] = float(i % 7) * 0.5f;
            if (activation == GemmActivation::Relu)
                o.bias[0] = std::nanf("");  // column 0 is NaN before the activation
            std::vector<float> out(c.m * o.ldc, std::nanf("")), pre(c.m * o.ldc, 0.0f);
            GemmEpilogue<float> epilogue;
            epilogue.bias = o.bias.data();
            epilogue.activation = activation;
            epilogue.residual = o.residual.data();
            epilogue.ldResidual = o.ldc;
            epilogue.preActivation = pre.data();
            epilogue.ldPreActivation = o.ldc;
            KavoImplementation::gemmPacked(c.ta, c.tb, c.m, c.n, c.k, 1.0f, o.a.data(), o.lda, o.b.data(), o.ldb, 0.0f, out.data(), o.ldc,
                                           epilogue, 5);
            for (uint64_t i = 0; i < c.m; ++i)
                for (uint64_t j = 0; j < c.n; ++j) {
                    const uint64_t at = i * o.ldc + j;
                    const double z = product(c, o, i, j) + o.bias[j];
                    const double tolerance = 1e-4 * std::sqrt(double(c.k)) * (1.0 + std::fabs(z));
                    if (std::isnan(z)) {
                        ASSERT_TRUE(std::isnan(pre[at]) && std::isnan(out[at])) << i << "," << j << " " << pre[at] << " " << out[at] << " " << c.m;
                        continue;
                    }
                    const double y = activation == GemmActivation::Relu ? (z > 0 ? z : 0.0)
                                                                        : z * 0.5 * std::erfc(-z / std::sqrt(2.0));
                    ASSERT_NEAR(pre[at], z, tolerance) << c.m << "x" << c.n << "x" << c.k << " at " << i << "," << j;
                    ASSERT_NEAR(out[at], y + o.residual[at], tolerance) << c.m << "x" << c.n << "x" << c.k << " at " << i << "," << j;
                }
        }
}
