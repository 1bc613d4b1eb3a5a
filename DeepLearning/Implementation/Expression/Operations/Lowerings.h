#pragma once

// The lowerings the entries of library operations name, one per kind of stage. Each is defined
// with its family's lowering in Planning/Lower<Family>.cpp and plans node `i`'s stage; only the
// planner calls them (Planning::Lowering asks the operation table).

#include <cstdint>

namespace KavoImplementation::Planning {

class Lowering;

// Products: matmul and gemm; convolutions and their gradients (LowerProducts.cpp).
void lowerMatmul(Lowering &lowering, uint32_t i);
void lowerConvolution(Lowering &lowering, uint32_t i);
// Layer and RMS norms, batch norms and their gradients (LowerNormalizations.cpp).
void lowerNormalization(Lowering &lowering, uint32_t i);
void lowerNormalizationBackward(Lowering &lowering, uint32_t i);
void lowerBatchNorm(Lowering &lowering, uint32_t i);
void lowerBatchNormBackward(Lowering &lowering, uint32_t i);
// Reductions (and sum_to_like), softmax and scans, with their gradients (LowerReductions.cpp).
void lowerReduction(Lowering &lowering, uint32_t i);
void lowerSoftmax(Lowering &lowering, uint32_t i);
void lowerScan(Lowering &lowering, uint32_t i);
void lowerScanMinMaxBackward(Lowering &lowering, uint32_t i);
void lowerScanProductBackward(Lowering &lowering, uint32_t i);
// Lookups, gathers, strided-view gradients, rotary embeddings and attention (LowerIndexing.cpp).
void lowerEmbedding(Lowering &lowering, uint32_t i);
void lowerAxisGather(Lowering &lowering, uint32_t i);
void lowerStridedViewBackward(Lowering &lowering, uint32_t i);
void lowerRotary(Lowering &lowering, uint32_t i);
void lowerAttention(Lowering &lowering, uint32_t i);
// A user's CUDA kernel (LowerCudaKernels.cpp).
void lowerCudaKernel(Lowering &lowering, uint32_t i);

}  // namespace KavoImplementation::Planning
