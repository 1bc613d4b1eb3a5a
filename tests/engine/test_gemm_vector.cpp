#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "DeepLearning/Implementation/Kernels/Products/Gemm.h"

namespace {

struct Case {
    bool ta, tb;
    uint64_t m, n, k;
    uint64_t pad;  // extra leading-dimension elements: strided rows and columns
    double beta;
};

template <typename T>
T valueA(uint64_t i) { return T((i * 37) % 23) / T(11) - T(1); }
template <typename T>
T valueB(uint64_t i) { return T((i * 53) % 19) / T(9) - T(1); }

// C = op(A) op(B) + beta C0, then bias and ReLU, against a double loop; the output starts as NaN
// where beta is 0 (its old contents must not leak in) and as known values otherwise.
template <typename T>
void check(const Case &c) {
    const uint64_t aRows = c.ta ? c.k : c.m, aCols = c.ta ? c.m : c.k;
    const uint64_t bRows = c.tb ? c.n : c.k, bCols = c.tb ? c.k : c.n;
    const uint64_t lda = aCols + c.pad, ldb = bCols + c.pad, ldc = c.n + c.pad;
    std::vector<T> a(aRows * lda), b(bRows * ldb), bias(c.n);
    for (uint64_t i = 0; i < a.size(); ++i)
        a[i] = valueA<T>(i);
    for (uint64_t i = 0; i < b.size(); ++i)
        b[i] = valueB<T>(i);
    for (uint64_t j = 0; j < c.n; ++j)
        bias[j] = T(j % 5) * T(0.25) - T(0.5);
    std::vector<T> out(c.m * ldc), old(c.m * ldc);
    for (uint64_t i = 0; i < out.size(); ++i)
        old[i] = out[i] = c.beta == 0.0 ? std::numeric_limits<T>::quiet_NaN() : T(i % 3) - T(1);
    KavoImplementation::GemmEpilogue<T> epilogue;
    epilogue.bias = bias.data();
    epilogue.activation = KavoImplementation::GemmActivation::Relu;
    KavoImplementation::gemm(c.ta, c.tb, c.m, c.n, c.k, T(1), a.data(), lda, b.data(), ldb, T(c.beta), out.data(), ldc, epilogue);
    for (uint64_t i = 0; i < c.m; ++i)
        for (uint64_t j = 0; j < c.n; ++j) {
            double sum = c.beta == 0.0 ? 0.0 : c.beta * double(old[i * ldc + j]);
            for (uint64_t p = 0; p < c.k; ++p)
                sum += double(c.ta ? a[p * lda + i] : a[i * lda + p]) * double(c.tb ? b[j * ldb + p] : b[p * ldb + j]);
            const double z = sum + double(bias[j]), expected = z > 0.0 ? z : 0.0;
            const double tolerance = (sizeof(T) == 4 ? 1e-4 : 1e-10) * (1.0 + std::fabs(expected)) * std::sqrt(double(c.k));
            ASSERT_NEAR(double(out[i * ldc + j]), expected, tolerance)
                << (c.ta ? "T" : "N") << (c.tb ? "T" : "N") << " " << c.m << "x" << c.n << "x" << c.k << " pad " << c.pad
                << " beta " << c.beta << " at " << i << "," << j;
        }
    // Padding between rows of C is not written.
    for (uint64_t i = 0; i < c.m; ++i)
        for (uint64_t j = c.n; j < ldc; ++j)
            ASSERT_TRUE(std::isnan(out[i * ldc + j]) || out[i * ldc + j] == old[i * ldc + j]);
}

// One output row and one output column in every transposition, with strided operands, lengths
// off the vector width, and lengths large enough that the product is split over the pool (the
// split points fall inside the output, at multiples of 16).
const Case cases[] = {
    {false, false, 1, 1, 1, 0, 0.0},    {false, false, 1, 7, 5, 3, 0.0},      {true, false, 1, 17, 33, 2, 0.0},
    {false, true, 1, 31, 9, 1, 0.5},    {true, true, 1, 65, 3, 4, 0.0},       {false, false, 9, 1, 13, 2, 0.0},
    {true, false, 33, 1, 7, 1, 0.5},    {false, true, 17, 1, 40, 3, 0.0},     {true, true, 5, 1, 1, 2, -1.0},
    {false, false, 1, 1000, 700, 5, 0.0}, {false, true, 1, 1000, 700, 3, 0.0}, {true, false, 1, 777, 1100, 1, 0.25},
    {false, false, 1030, 1, 600, 2, 0.0}, {true, true, 999, 1, 700, 0, 1.0},
};

}  // namespace

TEST(GemmVector, SingleRowAndSingleColumnProductsMatchTheReference) {
    for (const Case &c : cases) {
        check<float>(c);
        check<double>(c);
    }
}
