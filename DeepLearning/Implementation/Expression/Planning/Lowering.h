#pragma once

// Lowering: every needed node, in graph order, becomes part of the plan. Leaves become input
// buffers, scalars and slots; views become buffer views of what they read; elementwise nodes join a
// fused group (emitted later as one fused-kernel stage); every library operation becomes a stage of
// its own, planned with the operands and absorbed nodes its fold recorded. Library operations are
// lowered by members grouped one family per file (Lower<Family>.cpp); the operation table names
// each operation's lowering (OperationDeclaration::lowering, Operations/Lowerings.h).

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "DeepLearning/Implementation/Expression/Planning/Folds.h"
#include "DeepLearning/Implementation/Expression/Planning/PlanState.h"

namespace KavoImplementation::Planning {

class Lowering {
   public:
    Lowering(const PlanningGraph &graph, const Folds &folds, PlanState &state, int32_t deviceNum);

    // Plans every needed node, in graph order.
    void planAll();

    // The lowerings of library operations: each plans node i's stage (and the nodes its fold
    // absorbs). The table's entries reach them through the functions of Operations/Lowerings.h.
    // Products: MATMUL, GEMM; CONV2D, CONV3D and the convolution gradients (LowerProducts.cpp).
    void lowerMatmul(uint32_t i);
    void lowerConvolution(uint32_t i);
    // Normalisations: LAYER_NORM, RMS_NORM, RMS_NORM_BACKWARD, BATCH_NORM, BATCH_NORM_BACKWARD
    // (LowerNormalizations.cpp).
    void lowerNormalization(uint32_t i);
    void lowerNormalizationBackward(uint32_t i);
    void lowerBatchNorm(uint32_t i);
    void lowerBatchNormBackward(uint32_t i);
    // Reductions, softmax and scans, with their gradients (LowerReductions.cpp).
    void lowerReduction(uint32_t i);
    void lowerSoftmax(uint32_t i);
    void lowerScan(uint32_t i);
    void lowerScanMinMaxBackward(uint32_t i);
    void lowerScanProductBackward(uint32_t i);
    // Lookups, gathers, strided-view gradients, rotary embeddings and attention (LowerIndexing.cpp).
    void lowerEmbedding(uint32_t i);
    void lowerAxisGather(uint32_t i);
    void lowerStridedViewBackward(uint32_t i);
    void lowerRotary(uint32_t i);
    void lowerAttention(uint32_t i);
    // CUDA_KERNEL (LowerCudaKernels.cpp).
    void lowerCudaKernel(uint32_t i);

   private:
    void planNode(uint32_t i);
    // A conversion of a value held in a buffer to the type it already has is that buffer: later
    // stages read it there rather than a copy.
    bool aliasesItsOperand(uint32_t i);
    // Plans node j, which comes after the product `product` in the graph but does not depend on
    // it, and what it reads, before the product's stage that reads it.
    void planAhead(uint32_t j, uint32_t product);
    void planLeaf(uint32_t i);
    void planView(uint32_t i);
    void planElementwise(uint32_t i, const std::vector<NodeRef> &operandsIn);
    void planLibrary(uint32_t i);
    // Adds library stage `stage`, which writes node i's first result into `outBuffer`; returns its index.
    int finishStage(uint32_t i, std::shared_ptr<PlanStage> stage, uint32_t outBuffer);
    const ValueType &type(const NodeRef &ref) const { return _graph.type(ref); }

    const PlanningGraph &_graph;
    const std::vector<PhysicalNode> &_nodes;
    const InferredGraph &_types;
    const Folds &_folds;
    PlanState &_state;
    const int32_t _deviceNum;
    // Nodes already produced: those the folds claimed, those planned ahead of a stage that reads
    // them, and those a library stage computes.
    std::set<uint32_t> _planned;
};

}  // namespace KavoImplementation::Planning
