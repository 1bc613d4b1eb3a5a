#pragma once

// Stages that are not elementwise: products on the BLAS, reductions, softmax, scans,
// convolutions, gathers and scatters. Every buffer they read or write is dense and row-major; any
// storage type is read through the compute lane (fp32, or fp64 when a value is fp64).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeepLearning/Implementation/Expression/AttentionGeometry.h"
#include "DeepLearning/Implementation/Expression/CompiledPlan.h"
#include "DeepLearning/Implementation/CudaKernels/CudaKernelExpression.h"
#include "DeepLearning/Implementation/Expression/ShapeInference.h"
#include "DeepLearning/Implementation/Kernels/Convolution/ConvolutionEpilogue.h"

namespace KavoImplementation {

struct DenseOperand {
    uint32_t buffer = 0;
    DataType dtype = DataType::FP32;
    std::vector<uint64_t> shape;
};

// out = alpha * op(a) @ op(b) (+ beta * op(c)), batched with broadcasting over leading axes,
// then the epilogue, block by block as the product is written: out = residual +
// activation(out + bias), where preActivation (when present) receives out + bias.
struct MatmulParameters {
    DenseOperand a, b, out;
    std::optional<DenseOperand> c;
    ScalarSource alpha, beta;  // constants 1 and 0 for a plain matmul
    bool transposeA = false, transposeB = false, transposeC = false;
    bool computeInDouble = false;
    bool tf32 = false;
    uint8_t epilogue = 0;  // activation: 0 none, 1 relu, 2 gelu
    std::optional<DenseOperand> bias;           // n values, one per output column
    std::optional<DenseOperand> residual;       // the output's shape
    std::optional<DenseOperand> preActivation;  // the output's shape and storage type
};
std::shared_ptr<PlanStage> makeMatmulStage(MatmulParameters parameters);

// Reduces the axes flagged in `reduced` (an EXPAND-free layout: the output holds the kept axes in
// order). Ops: REDUCE_* and ARGMIN/ARGMAX (flattened index over the reduced axes).
// With a factor (sums only, fp32, the factor shaped as the input) the reduced value is
// input * factor, multiplied as it is read (a gradient's column sums of a product).
struct ReductionParameters {
    ExprOp op = ExprOp::REDUCE_SUM;
    DenseOperand input, out;
    std::optional<DenseOperand> factor;
    std::vector<bool> reduced;
};
std::shared_ptr<PlanStage> makeReductionStage(ReductionParameters parameters);

// Softmax family over contiguous rows of `rowLength` elements.
struct SoftmaxParameters {
    ExprOp op = ExprOp::SOFTMAX;  // SOFTMAX, LOG_SOFTMAX, SOFTMAX_BACKWARD, LOG_SOFTMAX_BACKWARD
    bool accurate = true;
    DenseOperand input;            // x, or the upstream gradient for the backward ops
    std::optional<DenseOperand> y;  // the forward output, for the backward ops
    DenseOperand out;
    uint64_t rowLength = 1;
};
std::shared_ptr<PlanStage> makeSoftmaxStage(SoftmaxParameters parameters);

// Prefix scans along contiguous rows (rowLength elements), or within segments of the flattened
// input given by an offsets buffer. Index results are UINT32 flattened input indices;
// UINT32_MAX stands for "no element yet" (the first position of an exclusive scan).
struct ScanParameters {
    ScanOp op = ScanOp::SUM;
    bool inclusive = true;
    bool reverse = false;
    DenseOperand input;
    std::optional<DenseOperand> offsets;  // segmented
    std::optional<DenseOperand> values;   // value result
    std::optional<DenseOperand> indices;  // index result
    uint64_t rowLength = 1;
};
std::shared_ptr<PlanStage> makeScanStage(ScanParameters parameters);

// out = zeros; out[index[j]] += gradient[j] for every index that is not UINT32_MAX.
struct IndexScatterParameters {
    DenseOperand gradient, indices, out;
};
std::shared_ptr<PlanStage> makeScanMinMaxBackwardStage(IndexScatterParameters parameters);

// One step of a forward convolution's epilogue: v op operand (or operand op v), the operand one
// value per output channel, or the output's shape for ADD_RESIDUAL, none for RELU.
struct ConvolutionEpilogueStep {
    EpilogueStepKind kind = EpilogueStepKind::ADD;
    std::optional<DenseOperand> operand;
    bool valueFirst = true;
};

// Convolution forward, and its gradients with respect to the data and the filter.
struct ConvolutionParameters {
    ExprOp op = ExprOp::CONV2D;  // CONV2D, CONV3D, CONV_BACKWARD_DATA, CONV_BACKWARD_FILTER
    ConvolutionGeometry geometry;
    DenseOperand first, second, out;  // (x, w), (dy, w) or (dy, x)
    bool computeInDouble = false;
    // The plan's buffer of convolutionWorkspaceElements(op, geometry, plannedThreads) lane
    // elements (absent: none is needed, or the stage allocates its own on each run).
    std::optional<uint32_t> workspace;
    uint64_t plannedThreads = 0;  // 0: the compute pool's thread count
    // Forward only, on an output of the lane type: the epilogue's steps on each value in order
    // (ConvolutionEpilogue.h), written block by block as the products finish; the value after the
    // first preActivationSteps steps is stored too where something else reads it.
    std::vector<ConvolutionEpilogueStep> epilogue;
    std::optional<DenseOperand> preActivation;
    size_t preActivationSteps = 0;
};
std::shared_ptr<PlanStage> makeConvolutionStage(ConvolutionParameters parameters);
// Lane elements of the workspace a convolution stage planned for `threads` threads uses, fp32 or
// (`inDouble`) fp64 lanes.
uint64_t convolutionWorkspaceElements(ExprOp op, const ConvolutionGeometry &geometry, uint64_t threads, bool inDouble = false);

struct EmbeddingParameters {
    bool backward = false;
    DenseOperand indices;
    DenseOperand table;  // weights (forward) or the upstream gradient (backward)
    DenseOperand out;
    uint64_t vocabulary = 0, width = 0;
    std::optional<uint64_t> paddingIndex;
};
std::shared_ptr<PlanStage> makeEmbeddingStage(EmbeddingParameters parameters);

// take_along_axis (gather) and its gradient (scatter-add into zeros).
struct AxisGatherParameters {
    bool scatter = false;
    DenseOperand values, indices, out;  // gather: values = x; scatter: values = gradient, out like x
    uint64_t axis = 0;
};
std::shared_ptr<PlanStage> makeAxisGatherStage(AxisGatherParameters parameters);

// Layer and RMS normalisation over contiguous rows of `rowLength` elements: normalized =
// (x - mean) * inverse (layer norm, center) or x * inverse (RMS norm); inverse holds one value
// per row: 1 / sqrt(var + epsilon) or 1 / sqrt(mean(x^2) + epsilon).
// With a scale (and shift), one value per column, `normalized` receives normalized * scale + shift.
// With scalePerRow they hold one value per channel instead, row r taking channel r % rowChannels
// (the rows of [N, C, ...] values normalized over the axes after C).
struct NormalizationParameters {
    bool center = true;
    DenseOperand input, normalized, inverse;
    std::optional<DenseOperand> scale, shift;
    bool scalePerRow = false;
    uint64_t rowChannels = 1;
    uint64_t rowLength = 1;
    double epsilon = 1e-5;
    // With sumGradient g (fp32, the input's shape): over every row, productSums[c] = sum of
    // g * normalized and gradientSums[c] (when given) = sum of g, as the rows are normalized;
    // without normalizedStored the normalized rows are only summed.
    std::optional<DenseOperand> sumGradient, productSums, gradientSums;
    // With inputGradient (fp32): also the gradient through the normalized rows of sumGradient
    // (times inputGradientScale when given), as NormalizationBackwardParameters describes.
    std::optional<DenseOperand> inputGradient, inputGradientScale;
    bool normalizedStored = true;
};
std::shared_ptr<PlanStage> makeNormalizationStage(NormalizationParameters parameters);

// Gradient of a normalisation through its normalized output: per row,
// dx = inverse * (g - mean(g) [center only] - normalized * mean(g * normalized)), where g is the
// gradient times `scale` (one value per column of the rows) when a scale is given.
// With scalePerRow the scale holds one value per channel, as for the forward stage.
struct NormalizationBackwardParameters {
    bool center = false;
    DenseOperand gradient, normalized, inverse, out;
    std::optional<DenseOperand> scale;
    bool scalePerRow = false;
    uint64_t rowChannels = 1;
    uint64_t rowLength = 1;
};
std::shared_ptr<PlanStage> makeNormalizationBackwardStage(NormalizationBackwardParameters parameters);

// Batch normalisation of x [N, C, ...] per channel over the examples whose mask [N, 1, ...] is
// above 0.5: normalized = (x - mean) * inverse in the kept examples and 0 in the others, with
// inverse = 1 / sqrt(variance + epsilon) (biased variance); inverse, mean and variance hold one
// value per channel.
// With a scale (and a shift), one value per channel, the stage writes normalized * scale (+ shift)
// in place of the normalized value, in every example (the shift alone in those not kept).
// With statisticsOnly it writes the statistics alone (normalized is not written).
struct BatchNormParameters {
    DenseOperand input, mask, normalized, inverse, mean, variance;
    std::optional<DenseOperand> scale, shift;
    double epsilon = 1e-5;
    bool computeInDouble = false;
    bool statisticsOnly = false;
};
std::shared_ptr<PlanStage> makeBatchNormStage(BatchNormParameters parameters);

// Its gradient through the normalized value: per channel over the kept examples,
// dx = inverse * (g - mean(g) - normalized * mean(g * normalized)), and 0 in the others.
// With a scale (one value per channel) the upstream gradient is gradient * scale. The per-channel
// sums of the (unscaled) gradient times the normalized value and of the gradient alone, over
// every example, are written to scaleGradient and shiftGradient when given. With the batch-norm
// input and mean given, the normalized value is recomputed from them as the forward stage computes
// it (normalized is not read).
struct BatchNormBackwardParameters {
    DenseOperand gradient, normalized, inverse, mask, out;
    std::optional<DenseOperand> scale, scaleGradient, shiftGradient, input, mean;
    bool computeInDouble = false;
};
std::shared_ptr<PlanStage> makeBatchNormBackwardStage(BatchNormBackwardParameters parameters);

// Gradient of strided_view: out = zeros(like source); out[offset + sum(c_d * strides[d])] += g[c]
// for every element c of the view (views may overlap, so contributions add).
struct StridedViewBackwardParameters {
    DenseOperand gradient, out;
    std::vector<uint64_t> strides;
    uint64_t elementOffset = 0;
};
std::shared_ptr<PlanStage> makeStridedViewBackwardStage(StridedViewBackwardParameters parameters);

// Gradient of a product scan, exact where inputs are zero: along each row (or segment) in scan
// order, dx_s = prod(x before s) * sum over later results t of g_t * prod(x after s up to t).
struct ScanProductBackwardParameters {
    bool inclusive = true, reverse = false;
    DenseOperand gradient, input, out;
    std::optional<DenseOperand> offsets;
    uint64_t rowLength = 1;
};
std::shared_ptr<PlanStage> makeScanProductBackwardStage(ScanProductBackwardParameters parameters);

// Rotary position embedding over rows of the last axis; the sequence coordinate of row r is
// (r / rowsPerPosition) % sequenceLength.
struct RotaryParameters {
    nlohmann::json attributes;
    DenseOperand input, out;
    uint64_t headDim = 0, rotaryDim = 0, sequenceLength = 1, rowsPerPosition = 1;
    bool computeInDouble = false;
};
std::shared_ptr<PlanStage> makeRotaryStage(RotaryParameters parameters);

// Scaled-dot-product attention forward (out = o) or backward (outs = dq, dk, dv[, dbias]).
// Operands are the node's, dense: forward q, k, v, then the optional ones; backward the upstream
// gradient, q, k, v, the forward output, then the optional ones.
struct AttentionParameters {
    bool backward = false;
    bool computeInDouble = false;  // fp64 operands or compute type; otherwise fp32 accumulation
    nlohmann::json attributes;
    AttentionGeometry geometry;
    std::vector<DenseOperand> operands;
    std::vector<DenseOperand> outs;
};
std::shared_ptr<PlanStage> makeAttentionStage(AttentionParameters parameters);

// One argument of a CUDA kernel launch: a buffer (passed as a pointer), a runtime scalar read when
// the stage runs, or a constant known when the plan was made; converted to the declared dtype.
struct CudaKernelStageArgument {
    enum class Kind { BUFFER, RUNTIME_SCALAR, CONSTANT } kind = Kind::BUFFER;
    uint32_t buffer = 0;
    ScalarSource scalar;
    double floating = 0.0;
    int64_t signedValue = 0;
    uint64_t unsignedValue = 0;
    DataType dtype = DataType::FP32;
    uint64_t bytes = 0;  // of a buffer

    static CudaKernelStageArgument ofBuffer(uint32_t buffer, DataType dtype, uint64_t bytes);
    static CudaKernelStageArgument ofRuntimeScalar(const ScalarSource &source, DataType dtype);
    static CudaKernelStageArgument ofConstant(const CudaKernelExpression::ScalarValue &value, DataType dtype,
                                            const CudaKernelExpression::LaunchContext &context);
};

struct CudaKernelStageParameters {
    std::shared_ptr<const CudaKernelExpression> kernel;
    std::shared_ptr<const CudaKernelModule> module;
    std::vector<CudaKernelStageArgument> arguments;  // inputs, outputs, scalars
    std::vector<uint32_t> outputs;                   // zeroed before each launch
    std::vector<uint64_t> outputBytes;
    CudaKernelLaunchConfig config;
    bool usesBarriers = false;
};
std::shared_ptr<PlanStage> makeCudaKernelStage(CudaKernelStageParameters parameters);

// Segments [offsets[i], offsets[i + 1]) of `total` flattened elements; refuses offsets that
// decrease or pass the end (names `what` in the message).
std::vector<std::pair<uint64_t, uint64_t>> readOffsetSegments(const void *offsets, DataType dtype, uint64_t count, uint64_t total,
                                                              const std::string &what);

}  // namespace KavoImplementation
