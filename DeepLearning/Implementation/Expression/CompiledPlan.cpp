/*
 * Turns stage kinds into names, maps compiled stage kinds to stamped ones, and resolves a stage's
 * scalar operands while a plan runs. The two kinds are numbered separately, so a code means
 * something only together with its own name table, and the switch is the bridge between them.
 * Scalars come from the run context, whose slots and buffers must be filled before a stage asks
 * for one.
 */
#include "DeepLearning/Implementation/Expression/CompiledPlan.h"

#include "DeepLearning/Implementation/Kernels/Elementwise/ElementAccess.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace KavoImplementation {

namespace {

// Indexed by the numeric value of CompiledStageKind, so the order must follow the enum: entry 8 is
// "Scan" because Scan = 8. A new kind needs its name at the same position.
const char *const kCompiledNames[] = {"FusedKernel", "CudaKernel", "Reduction", "ArgMinMax", "SegmentedReduction",
                                      "SegmentedBroadcast", "RaggedConv1dCausal", "RaggedConv1dCausalBackwardData",
                                      "Scan", "Softmax", "RmsNorm", "LayerNorm", "RmsNormBackward", "EmbeddingLookup",
                                      "Matmul", "InPlaceRope", "Attention", "AttentionBackward", "Convolution",
                                      "ConvolutionBackward", "ReduceMinMaxBackward", "ScanMinMaxBackward",
                                      "RaggedConv1dCausalBackwardFilter"};

// Same rule for StampedStageKind, where Scan sits at 11 because the padded ragged stages come
// before it.
const char *const kStampedNames[] = {
    "FusedKernel", "CudaKernel", "Reduction", "ArgMinMax", "SegmentedReduction", "SegmentedBroadcast",
    "PaddedRaggedPack", "PaddedRaggedPointwise", "RaggedConv1dCausal", "RaggedConv1dCausalBackwardData",
    "PaddedRaggedUnpack", "Scan", "Softmax", "SanitizePackedTail", "RmsNorm", "LayerNorm", "RmsNormBackward",
    "EmbeddingLookup", "Matmul", "DependencyBarrier", "InPlaceRope", "Attention", "AttentionBackward", "Convolution",
    "ConvolutionBackward", "ReduceMinMaxBackward", "ScanMinMaxBackward", "Conditional",
    "RaggedConv1dCausalBackwardFilter"};

}  // namespace

// Takes a raw code, so a number past the table yields "<unknown>" instead of an out-of-range read:
// 22 is the last name, 23 is already unknown. The result points to a string literal, which the
// caller must not free.
const char *compiledStageKindName(uint32_t code) {
    return code < std::size(kCompiledNames) ? kCompiledNames[code] : "<unknown>";
}

const char *stampedStageKindName(uint32_t code) {
    return code < std::size(kStampedNames) ? kStampedNames[code] : "<unknown>";
}

// Maps by name, since a numeric cast would go wrong from 6 on: Softmax is 9 when compiled but 12
// when stamped, where 9 means RaggedConv1dCausalBackwardData. Kinds such as Conditional or
// DependencyBarrier have no compiled counterpart and are never returned.
StampedStageKind stampedKindOf(CompiledStageKind kind) {
    switch (kind) {
        case CompiledStageKind::FusedKernel: return StampedStageKind::FusedKernel;
        case CompiledStageKind::CudaKernel: return StampedStageKind::CudaKernel;
        case CompiledStageKind::Reduction: return StampedStageKind::Reduction;
        case CompiledStageKind::ArgMinMax: return StampedStageKind::ArgMinMax;
        case CompiledStageKind::SegmentedReduction: return StampedStageKind::SegmentedReduction;
        case CompiledStageKind::SegmentedBroadcast: return StampedStageKind::SegmentedBroadcast;
        case CompiledStageKind::RaggedConv1dCausal: return StampedStageKind::RaggedConv1dCausal;
        case CompiledStageKind::RaggedConv1dCausalBackwardData: return StampedStageKind::RaggedConv1dCausalBackwardData;
        case CompiledStageKind::Scan: return StampedStageKind::Scan;
        case CompiledStageKind::Softmax: return StampedStageKind::Softmax;
        case CompiledStageKind::RmsNorm: return StampedStageKind::RmsNorm;
        case CompiledStageKind::LayerNorm: return StampedStageKind::LayerNorm;
        case CompiledStageKind::RmsNormBackward: return StampedStageKind::RmsNormBackward;
        case CompiledStageKind::EmbeddingLookup: return StampedStageKind::EmbeddingLookup;
        case CompiledStageKind::Matmul: return StampedStageKind::Matmul;
        case CompiledStageKind::InPlaceRope: return StampedStageKind::InPlaceRope;
        case CompiledStageKind::Attention: return StampedStageKind::Attention;
        case CompiledStageKind::AttentionBackward: return StampedStageKind::AttentionBackward;
        case CompiledStageKind::Convolution: return StampedStageKind::Convolution;
        case CompiledStageKind::ConvolutionBackward: return StampedStageKind::ConvolutionBackward;
        case CompiledStageKind::ReduceMinMaxBackward: return StampedStageKind::ReduceMinMaxBackward;
        case CompiledStageKind::ScanMinMaxBackward: return StampedStageKind::ScanMinMaxBackward;
        case CompiledStageKind::RaggedConv1dCausalBackwardFilter: return StampedStageKind::RaggedConv1dCausalBackwardFilter;
    }
    // Reached only by a value without a case above; a kind added to the enum but not to the switch
    // would be reported as FusedKernel.
    return StampedStageKind::FusedKernel;
}

uint64_t PlanBuffer::numElements() const {
    bool overflowed = false;
    return productChecked(shape, overflowed);
}

double RunContext::scalar(const ScalarSource &source) const {
    switch (source.kind) {
        case ScalarSource::Kind::CONSTANT: return source.constant;
        // The index is not range-checked, so slots must already hold an entry for it.
        case ScalarSource::Kind::SLOT: return slots[source.index];
        // Reads element 0 at run time, so the stage that writes this buffer must have run earlier;
        // dtype decides how its bytes are read.
        case ScalarSource::Kind::BUFFER: return readElementAsDouble(buffers[source.index], source.dtype, 0);
    }
    return 0.0;
}

}  // namespace KavoImplementation
