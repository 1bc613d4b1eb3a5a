#pragma once

// A fused equation lowered for one set of input shapes and types: buffers and the stages that
// read and write them. Stamping binds the buffers to tensors; running executes the stages in
// order.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Expression/ExprOp.h"
#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace KavoImplementation {

// Stage kinds of a compiled plan (the numbering of the debug views).
enum class CompiledStageKind : uint32_t {
    FusedKernel = 0,
    CudaKernel = 1,
    Reduction = 2,
    ArgMinMax = 3,
    SegmentedReduction = 4,
    SegmentedBroadcast = 5,
    RaggedConv1dCausal = 6,
    RaggedConv1dCausalBackwardData = 7,
    Scan = 8,
    Softmax = 9,
    RmsNorm = 10,
    LayerNorm = 11,
    RmsNormBackward = 12,
    EmbeddingLookup = 13,
    Matmul = 14,
    InPlaceRope = 15,
    Attention = 16,
    AttentionBackward = 17,
    Convolution = 18,
    ConvolutionBackward = 19,
    ReduceMinMaxBackward = 20,
    ScanMinMaxBackward = 21,
    RaggedConv1dCausalBackwardFilter = 22,
};

// Stage kinds of a stamped plan (a longer numbering of its own).
enum class StampedStageKind : uint32_t {
    FusedKernel = 0,
    CudaKernel = 1,
    Reduction = 2,
    ArgMinMax = 3,
    SegmentedReduction = 4,
    SegmentedBroadcast = 5,
    PaddedRaggedPack = 6,
    PaddedRaggedPointwise = 7,
    RaggedConv1dCausal = 8,
    RaggedConv1dCausalBackwardData = 9,
    PaddedRaggedUnpack = 10,
    Scan = 11,
    Softmax = 12,
    SanitizePackedTail = 13,
    RmsNorm = 14,
    LayerNorm = 15,
    RmsNormBackward = 16,
    EmbeddingLookup = 17,
    Matmul = 18,
    DependencyBarrier = 19,
    InPlaceRope = 20,
    Attention = 21,
    AttentionBackward = 22,
    Convolution = 23,
    ConvolutionBackward = 24,
    ReduceMinMaxBackward = 25,
    ScanMinMaxBackward = 26,
    Conditional = 27,
    RaggedConv1dCausalBackwardFilter = 28,
};

const char *compiledStageKindName(uint32_t code);
const char *stampedStageKindName(uint32_t code);
StampedStageKind stampedKindOf(CompiledStageKind kind);

// What a matmul stage computes, for the debug views.
struct MatmulDescriptor {
    ExprOp op = ExprOp::MATMUL;
    uint8_t transposeA = 0;
    uint8_t transposeB = 0;
    uint8_t transposeAux = 0;
    uint8_t epilogue = 0;          // 0 none, 1 relu, 2 gelu
    uint8_t backwardEpilogue = 0;  // 0 none, 1 drelu, 2 dgelu
    uint8_t biasGradient = 0;
    uint8_t bias = 0;      // a per-column bias added in the epilogue
    uint8_t residual = 0;  // a residual added in the epilogue
};

// How a fused-kernel stage walks its elements, for the debug views.
struct FusedKernelLaunch {
    enum Kind : uint32_t { Flat = 0, BroadcastSingle = 1, BroadcastGrouped = 2, FusedTiledTranspose = 3 };
    uint32_t kind = Flat;
    uint32_t elementsPerThread = 0;  // elements of one tile
    uint32_t tiledPack = 0;          // block edge of transposed loads, 0 without
    uint8_t logicalTranspose = 0;
    uint32_t logicalSlotBytes = 0;   // bytes of one element in the compute lane
    uint32_t logicalDensePackedLoads = 0;
    uint32_t logicalVectorizedOutputs = 0;
};

struct PlanBuffer {
    enum class Role { INPUT, OUTPUT, TEMPORARY };
    Role role = Role::TEMPORARY;
    std::string name;  // inputs and outputs
    std::vector<uint64_t> shape;
    DataType dtype = DataType::FP32;
    uint64_t numElements() const;
};

// A scalar operand: a constant, a runtime slot (runtime scalar or tensor-backed scalar), or the
// first element of a buffer.
struct ScalarSource {
    enum class Kind { CONSTANT, SLOT, BUFFER } kind = Kind::CONSTANT;
    double constant = 0.0;
    uint32_t index = 0;  // slot or buffer
    DataType dtype = DataType::FP32;
};

struct RunContext {
    std::vector<void *> buffers;
    std::vector<double> slots;
    double scalar(const ScalarSource &source) const;
};

class PlanStage {
   public:
    virtual ~PlanStage() = default;
    virtual void run(const RunContext &context) const = 0;

    CompiledStageKind kind = CompiledStageKind::FusedKernel;
    uint64_t flops = 0;
    std::vector<uint32_t> outputs;  // buffers written
    std::optional<MatmulDescriptor> matmul;
    std::optional<FusedKernelLaunch> launch;
};

struct ScalarSlot {
    enum class Kind { RUNTIME, TENSOR } kind = Kind::RUNTIME;
    std::string name;
    DataType dtype = DataType::FP32;  // the tensor binding's source type
};

struct CompiledPlan {
    std::vector<PlanBuffer> buffers;
    std::vector<std::shared_ptr<const PlanStage>> stages;
    std::vector<std::pair<std::string, uint32_t>> outputs;  // in the equation's output order
    std::map<std::string, uint32_t> inputs;
    std::vector<ScalarSlot> slots;
    // Outputs read before they are written (gradient accumulation).
    std::vector<std::string> accumulatedOutputs;
};

}  // namespace KavoImplementation
