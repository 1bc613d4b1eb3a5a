#pragma once

// fp32 products of our own on the compute pool, for products large enough to split. B is packed
// once into panels shared by every thread (the first parallel pass), then each thread packs its
// rows of A and runs a register-blocked kernel over the panels (the second pass): no thread packs
// what another has packed, which splitting a product into independent BLAS calls cannot avoid.
// Each element of C is summed in the same order whatever the split, so the result does not
// depend on the thread count. The epilogue is applied as each tile of C is stored.

#include <cstdint>

#include "DeepLearning/Implementation/Kernels/Products/Gemm.h"

namespace KavoImplementation {

// Row-major C = alpha op(A) op(B) + beta C, then the epilogue; m, n and k at least 1, `pieces`
// the number of parallel tasks the product repays (at least 2). C must not overlap A or B; for
// beta = 0, C is never read.
void gemmPacked(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, float alpha, const float *a, uint64_t lda,
                const float *b, uint64_t ldb, float beta, float *c, uint64_t ldc, const GemmEpilogue<float> &epilogue,
                uint64_t pieces);

// Whether the packed product suits an m x n result: one whose register tiles (6 rows by two
// vectors) would waste over a fifth of their work on the edges (a ten-column classifier layer)
// goes to the BLAS, whose kernels come in narrower shapes.
bool gemmPackedSuits(uint64_t m, uint64_t n);

}  // namespace KavoImplementation
