#pragma once

// The expression language: a computation described as a graph, compiled into fused stages and
// run on a stream.
//
// Using it from C++ (a layer's forward and backward, for example; FusedEquation.h):
//
//   using namespace KavoImplementation;
//   Expression x = Expression::input("x"), w = Expression::input("w"), b = Expression::input("b");
//   Outputs forwardOutputs = Expression::outputs({{"y", (Expression::matmul(x, w) + b).relu()}});
//   FusedEquation forward = FusedEquation::compile(forwardOutputs.physicalOutputs(), gpuNum);   // once
//   FusedEquation backward = forward.compileBackward({"x", "w", "b"}, std::string("y_grad"), false);
//   StampedExecutionPlan plan = forward.stamp({{"x", xTensor}, {"w", wTensor}, {"b", bTensor}}, stream,
//                                             {}, {{"y", yTensor}}, {});                  // once per tensors
//   plan.run();                                   // per batch: enqueued on the stream
//   stream.synchronize();                         // failures of queued work surface here
//   StampedExecutionPlan grads = backward.stamp({{"x", xTensor}, {"w", wTensor}, {"b", bTensor},
//                                                {"y_grad", yGradTensor}}, stream, {}, {}, {});
//   grads.run();                                  // writes x_grad, w_grad, b_grad (grads.output("w_grad"))
//
// Stamping checks names, shapes, types and devices once; outputs that are not preallocated are
// allocated on the stream's device, and an output that shares memory with an input is computed
// aside and copied, so in-place updates (w = w - lr * g into w) are safe. Tensors and streams may be
// on a GPU (the stream's) or, with a host stream, on the CPU.
//
// Building an expression computes nothing: each operation adds a node and returns a new handle.
// Shapes and data types are inferred when an equation is compiled for concrete input tensors
// (numpy broadcasting; see ShapeInference.h for the data-type rules). Node-construction argument
// errors throw std::invalid_argument; shape, type and binding errors found while compiling or
// stamping throw std::runtime_error; failures of queued work are rethrown by Stream::synchronize.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeepLearning/Implementation/Expression/AttentionOptions.h"
#include "DeepLearning/Implementation/Expression/ExprOp.h"
#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace KavoImplementation {

struct ExprNode;
class Outputs;
struct PhysicalExpression;

// Strides, dilations and paddings of a 2-d convolution.
struct ConvolutionSpatial2d {
    int32_t strideH = 1;
    int32_t strideW = 1;
    int32_t dilationH = 1;
    int32_t dilationW = 1;
    int32_t padTop = 0;
    int32_t padBottom = 0;
    int32_t padLeft = 0;
    int32_t padRight = 0;
};

// Placeholder entries of a target shape: copy the source's extent, or infer it from the count.
constexpr uint64_t COPY_DIM = 0;
constexpr uint64_t INFER_DIM = UINT64_MAX;
// A squeeze list holding only this value drops every singleton axis.
constexpr uint64_t SQUEEZE_ALL_AXES = UINT64_MAX;

// Floating types that expression results may be stored in.
bool isSupportedFusionFloatingType(DataType dataType);

// A handle on one result of one node of an expression graph. Copies share the node.
class Expression {
   public:
    Expression() = default;
    // A constant node.
    Expression(double value);  // NOLINT: numbers convert implicitly, as in the Python language
    Expression(std::shared_ptr<const ExprNode> node, uint32_t outputIndex);

    bool isEmpty() const { return _node == nullptr; }
    const std::shared_ptr<const ExprNode> &node() const { return _node; }
    uint32_t outputIndex() const { return _outputIndex; }
    ExprOp op() const;

    // Leaves.
    static Expression input(const std::string &name,
                            std::optional<DataType> computeDType = std::nullopt,
                            std::optional<DataType> outputDType = std::nullopt);
    // A scalar whose fp32 value is given when the plan runs.
    static Expression runtimeScalar(const std::string &name,
                                    std::optional<DataType> computeDType = std::nullopt,
                                    std::optional<DataType> outputDType = std::nullopt);
    // A scalar read from device memory through a TensorScalarBinding each time the plan runs.
    static Expression tensorRuntimeScalar(const std::string &name,
                                          std::optional<DataType> computeDType = std::nullopt,
                                          std::optional<DataType> outputDType = std::nullopt);
    static Expression constantScalar(double value);

    // Data types of this result only; the ancestors are not rewritten.
    Expression withDTypes(std::optional<DataType> computeDType, std::optional<DataType> outputDType) const;
    Expression withOutputDType(DataType outputDType) const;
    Expression withComputeDType(DataType computeDType) const;
    Expression cast(DataType dataType) const;

    // Elementwise arithmetic, comparison and logic.
    friend Expression operator+(const Expression &a, const Expression &b);
    friend Expression operator-(const Expression &a, const Expression &b);
    friend Expression operator*(const Expression &a, const Expression &b);
    friend Expression operator/(const Expression &a, const Expression &b);
    Expression operator-() const;
    Expression pow(const Expression &exponent) const;
    Expression equal(const Expression &other) const;
    Expression notEqual(const Expression &other) const;
    Expression lessThan(const Expression &other) const;
    Expression lessEqual(const Expression &other) const;
    Expression greaterThan(const Expression &other) const;
    Expression greaterEqual(const Expression &other) const;
    Expression logicalAnd(const Expression &other) const;
    Expression logicalOr(const Expression &other) const;
    Expression logicalNot() const;
    // This expression is the (boolean) condition.
    Expression select(const Expression &trueValue, const Expression &falseValue) const;
    static Expression where(const Expression &condition, const Expression &trueValue, const Expression &falseValue);
    Expression min(const Expression &other) const;
    Expression max(const Expression &other) const;
    // max(x, lower) followed by min(..., upper).
    Expression clamp(double lowerBound, double upperBound) const;
    Expression clamp(const Expression &lowerBound, const Expression &upperBound) const;

    // Unary math.
    Expression abs() const;
    Expression sign() const;
    Expression ceil() const;
    Expression floor() const;
    Expression round() const;  // halves away from zero
    Expression trunc() const;
    Expression sin() const;
    Expression cos() const;
    Expression tan() const;
    Expression csc() const;
    Expression sec() const;
    Expression cot() const;
    Expression asin() const;
    Expression acos() const;
    Expression atan() const;
    Expression acsc() const;
    Expression asec() const;
    Expression acot() const;
    Expression sinh() const;
    Expression cosh() const;
    Expression csch() const;
    Expression sech() const;
    Expression coth() const;
    Expression asinh() const;
    Expression acosh() const;
    Expression atanh() const;
    Expression acsch() const;
    Expression asech() const;
    Expression acoth() const;
    Expression erf() const;
    Expression erfc() const;
    Expression erfcx() const;
    Expression erfinv() const;
    Expression erfcinv() const;
    Expression tgamma() const;
    Expression lgamma() const;
    Expression digamma() const;
    Expression exp() const;
    Expression expm1() const;
    Expression exp2() const;
    Expression exp10() const;
    Expression ln() const;
    Expression log(double base) const;
    Expression log1p() const;
    Expression log2() const;
    Expression log10() const;
    Expression sqrt() const;
    Expression tanh() const;
    Expression normcdf() const;

    // Activations.
    Expression relu() const;
    Expression mish() const;
    Expression relu6() const;
    Expression hardTanh(double minValue, double maxValue) const;
    Expression hardSwish() const;
    // x where x > threshold, else value.
    Expression threshold(double threshold, double value) const;
    Expression swish() const;

    // Shape and layout.
    Expression reshape(const std::vector<uint64_t> &shape) const;
    Expression broadcastTo(const std::vector<uint64_t> &shape) const;
    Expression stridedView(const std::vector<uint64_t> &shape,
                           const std::vector<uint64_t> &strides,
                           uint64_t elementOffset) const;
    Expression takeAlongAxis(const Expression &indices, int64_t axis) const;
    // {SQUEEZE_ALL_AXES} squeezes every singleton axis; a result keeps at least one axis.
    Expression squeeze(const std::vector<uint64_t> &axes) const;
    Expression unsqueeze(const std::vector<uint64_t> &axes) const;
    // Swaps the last two axes.
    Expression transpose() const;

    // Products.
    // algorithmHint is recorded in the graph for a future choice among BLAS algorithms.
    static Expression matmul(const Expression &a,
                             const Expression &b,
                             bool transposeA = false,
                             bool transposeB = false,
                             std::optional<DataType> computeDType = std::nullopt,
                             std::optional<DataType> outputDType = std::nullopt,
                             std::optional<uint64_t> algorithmHint = std::nullopt);
    // alpha * op(a) @ op(b) + beta * op(c); alpha and beta broadcast like scalars.
    static Expression gemm(const Expression &a,
                           const Expression &b,
                           const Expression &c,
                           const Expression &alpha,
                           const Expression &beta,
                           bool transposeA,
                           bool transposeB,
                           bool transposeC,
                           std::optional<DataType> computeDType,
                           std::optional<DataType> outputDType);
    static Expression dotProduct(const Expression &a, const Expression &b, std::optional<DataType> computeDType);
    static Expression outerProduct(const Expression &a,
                                   const Expression &b,
                                   std::optional<DataType> computeDType,
                                   std::optional<DataType> outputDType);

    // Scans along the last axis.
    Expression scan(ScanOp op, int64_t axis, bool inclusive) const;
    Expression prefixCount(bool inclusive, int64_t axis) const;
    Expression segmentedScan(const Expression &offsets, ScanOp op, bool inclusive, bool reverse) const;
    // (values, UINT32 flattened input indices of the winners); op is MIN or MAX.
    std::pair<Expression, Expression> scanWithIndices(ScanOp op, int64_t axis, bool inclusive) const;
    std::pair<Expression, Expression> segmentedScanWithIndices(const Expression &offsets, ScanOp op, bool inclusive) const;

    // Reductions over axes (empty: all axes), then squeezing of singleton axes.
    Expression reduce_sum(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes, DataType computeDType) const;
    Expression reduce_prod(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes, DataType computeDType) const;
    Expression reduce_min(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes, DataType computeDType) const;
    Expression reduce_max(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes, DataType computeDType) const;
    Expression reduce_mean(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes, DataType computeDType) const;
    Expression reduce_norm1(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes, DataType computeDType) const;
    Expression reduce_norm2(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes, DataType computeDType) const;
    // UINT32 index, flattened over the reduced axes, of the first extreme element.
    Expression argmin(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes, DataType computeDType) const;
    Expression argmax(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes, DataType computeDType) const;

    // CHANNEL: over the last axis. INSTANCE: over every axis but the first (the example axis).
    Expression softmax(cudnnSoftmaxAlgorithm_t algorithm, cudnnSoftmaxMode_t mode) const;
    Expression logSoftmax(cudnnSoftmaxMode_t mode) const;

    // x [N, C, H, W] with w [K, C / groups, R, S] gives [N, K, P, Q].
    static Expression conv2d(const Expression &x,
                             const Expression &w,
                             ConvolutionSpatial2d spatial,
                             std::optional<DataType> computeDType,
                             std::optional<DataType> outputDType,
                             uint64_t groups);
    // x [N, C, D, H, W] with w [K, C / groups, T, R, S] gives [N, K, O, P, Q]; padding is symmetric.
    static Expression conv3d(const Expression &x,
                             const Expression &w,
                             int32_t strideD,
                             int32_t strideH,
                             int32_t strideW,
                             int32_t padD,
                             int32_t padH,
                             int32_t padW,
                             std::optional<DataType> computeDType,
                             std::optional<DataType> outputDType,
                             uint64_t groups);
    // indices [...] (unsigned) into weights [V, D] gives [..., D]; rows equal to paddingIndex are zero.
    static Expression embeddingLookup(const Expression &indices,
                                      const Expression &weights,
                                      std::optional<uint64_t> paddingIndex,
                                      std::optional<DataType> outputDType);

    // Normalisation over the trailing `normalizedRank` axes (the LayerNorm and RmsNorm stages):
    //   layer norm: (x - mean) / sqrt(var + epsilon) * gamma + beta   (biased variance)
    //   RMS norm:   x / sqrt(mean(x^2) + epsilon) * gamma
    // gamma and beta, when given, broadcast against x (usually of the normalized shape).
    static Expression layerNorm(const Expression &x,
                                const std::optional<Expression> &gamma,
                                const std::optional<Expression> &beta,
                                uint64_t normalizedRank,
                                double epsilon);
    static Expression rmsNorm(const Expression &x, const std::optional<Expression> &gamma, uint64_t normalizedRank, double epsilon);
    // Batch normalisation statistics and the normalized value in one stage: per channel (axis 1)
    // over the examples whose mask [N, 1, ...] is above 0.5 and every other axis,
    // normalized = (x - mean) / sqrt(variance + epsilon) (zero in the examples left out). The
    // node's results 1, 2 and 3 are the inverse standard deviation, the mean and the biased
    // variance, each of shape [1, C, 1, ...].
    static Expression batchNormalization(const Expression &x, const Expression &exampleMask, double epsilon);

    // Rotary position embedding of this tensor (the InPlaceRope stage): channel pairs of the
    // innermost (head) axis rotate by position-dependent angles; see AttentionOptions.h.
    Expression rotaryPositionEmbedding(const RotaryPositionEmbeddingOptions &options) const;

    // Scaled-dot-product attention (the Attention stage): q [B, Hq, Sq, D], k [B, Hkv, Skv, D] and
    // v [B, Hkv, Skv, Dv] in their layouts, Hq a multiple of Hkv (grouped and multi-query
    // attention), give [B, Hq, Sq, Dv]. The overloads add an additive bias [1|B, 1|Hq, 1|Sq, 1|Skv],
    // padding masks by sequence length ([B] integer lengths), dropout (int64 seed and offset
    // scalars, Philox-4x32-10), ragged packed rows (row partitions of shape [B + 1]) and a paged
    // key-value cache (int32 page tables [B, 1, blocks, 1]).
    static Expression scaledDotProductAttention(const Expression &q, const Expression &k, const Expression &v,
                                                const AttentionOptions &options);
    static Expression scaledDotProductAttention(const Expression &q, const Expression &k, const Expression &v,
                                                const Expression &bias, const AttentionOptions &options);
    static Expression scaledDotProductAttention(const Expression &q, const Expression &k, const Expression &v,
                                                const Expression &qSeqLen, const Expression &kvSeqLen,
                                                const AttentionOptions &options);
    static Expression scaledDotProductAttention(const Expression &q, const Expression &k, const Expression &v,
                                                const Expression &bias, const Expression &qSeqLen, const Expression &kvSeqLen,
                                                const AttentionOptions &options);
    static Expression scaledDotProductAttention(const Expression &q, const Expression &k, const Expression &v,
                                                const Expression &qSeqLen, const Expression &kvSeqLen,
                                                const Expression &dropoutSeed, const Expression &dropoutOffset,
                                                const AttentionOptions &options);
    static Expression scaledDotProductAttention(const Expression &q, const Expression &k, const Expression &v,
                                                const Expression &bias, const Expression &qSeqLen, const Expression &kvSeqLen,
                                                const Expression &dropoutSeed, const Expression &dropoutOffset,
                                                const AttentionOptions &options);
    static Expression scaledDotProductAttentionWithDropout(const Expression &q, const Expression &k, const Expression &v,
                                                           const Expression &dropoutSeed, const Expression &dropoutOffset,
                                                           const AttentionOptions &options);
    static Expression scaledDotProductAttentionWithDropout(const Expression &q, const Expression &k, const Expression &v,
                                                           const Expression &bias, const Expression &dropoutSeed,
                                                           const Expression &dropoutOffset, const AttentionOptions &options);
    static Expression scaledDotProductAttentionRagged(const Expression &q, const Expression &k, const Expression &v,
                                                      const Expression &qRaggedOffsets, const Expression &kvRaggedOffsets,
                                                      const AttentionOptions &options);
    static Expression scaledDotProductAttentionRagged(const Expression &q, const Expression &k, const Expression &v,
                                                      const Expression &bias, const Expression &qRaggedOffsets,
                                                      const Expression &kvRaggedOffsets, const AttentionOptions &options);
    static Expression scaledDotProductAttentionRagged(const Expression &q, const Expression &k, const Expression &v,
                                                      const Expression &qRaggedOffsets, const Expression &kvRaggedOffsets,
                                                      const Expression &dropoutSeed, const Expression &dropoutOffset,
                                                      const AttentionOptions &options);
    static Expression scaledDotProductAttentionRagged(const Expression &q, const Expression &k, const Expression &v,
                                                      const Expression &bias, const Expression &qRaggedOffsets,
                                                      const Expression &kvRaggedOffsets, const Expression &dropoutSeed,
                                                      const Expression &dropoutOffset, const AttentionOptions &options);
    static Expression scaledDotProductAttentionPagedKv(const Expression &q, const Expression &k, const Expression &v,
                                                       const Expression &qSeqLen, const Expression &kvSeqLen,
                                                       const Expression &pageTableK, const Expression &pageTableV,
                                                       const AttentionOptions &options);

    // Names the results of one or more graphs.
    static Outputs outputs(const std::vector<std::pair<std::string, Expression>> &namedOutputs);
    // The graph of this one result, flattened; its single output is named "output".
    std::shared_ptr<PhysicalExpression> expression() const;

   private:
    friend struct ExprNode;
    std::shared_ptr<const ExprNode> _node;
    uint32_t _outputIndex = 0;
};

}  // namespace KavoImplementation
