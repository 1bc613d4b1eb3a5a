#pragma once

// The fp32 product engine: every fp32 product of two or more rows and columns. Split over the
// pool, B is packed once into panels shared by every thread (the first parallel pass), then each
// thread packs its rows of A and runs a register-blocked kernel over the panels (the second pass):
// no thread packs what another has packed. A product wider than the packed B it may hold (8 MiB)
// is done in chunks of columns, all in one parallel pass: a chunk's B is packed, into the other of
// two buffers, while the tasks of the chunk before it run. Unsplit (pieces = 1: a small product,
// or a kernel that splits its own work) one task packs and multiplies on the calling thread. Each
// element of C is summed in the same order (GemmFinish-inl.h) whatever the split, the tile it
// falls in and the route (GemmVector.h's one-row and one-column products too), so the result
// depends on neither the thread count nor the shape of the call. The epilogue is applied as each
// tile of C is stored.

#include <cstdint>

#include "DeepLearning/Implementation/Kernels/Products/Gemm.h"

namespace KavoImplementation {

// Row-major C = alpha op(A) op(B) + beta C, then the epilogue; m, n and k at least 1, `pieces`
// the number of parallel tasks the product repays (1: the calling thread alone). C must not
// overlap A or B; for beta = 0, C is never read.
void gemmPacked(bool transposeA, bool transposeB, uint64_t m, uint64_t n, uint64_t k, float alpha, const float *a, uint64_t lda,
                const float *b, uint64_t ldb, float beta, float *c, uint64_t ldc, const GemmEpilogue<float> &epilogue,
                uint64_t pieces);

// The Highway target the dispatched copy of the packed product was compiled for (a test probe).
int64_t gemmPackedCompiledTarget();

// Products run in this process as one parallel pass over several chunks of B (a test probe).
int64_t gemmPackedPipelinedProducts();
// Products run in this process as one parallel pass over column groups of one chunk of B (a test probe).
int64_t gemmPackedGroupedProducts();

}  // namespace KavoImplementation
