#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace KavoImplementation {

// Every operation of the expression language, each declared once in a family file of
// Operations/ (name, counts, traits, type rule, gradient, attributes, lowering). The serialised
// name of an op (opName) is part of the expression JSON format: never rename one, only add.
enum class ExprOp : uint16_t {
    // Leaves.
    INPUT,
    RUNTIME_SCALAR,
    TENSOR_RUNTIME_SCALAR,
    CONSTANT,
    // Reads the current contents of an output tensor (gradient accumulation); its operand gives
    // the shape only.
    OUTPUT_ACCUMULATOR,

    // Elementwise binary.
    ADD,
    SUB,
    MUL,
    DIV,
    POW,
    MIN,
    MAX,
    EQUAL,
    NOT_EQUAL,
    LESS_THAN,
    LESS_EQUAL,
    GREATER_THAN,
    GREATER_EQUAL,
    LOGICAL_AND,
    LOGICAL_OR,

    // Elementwise unary.
    NEG,
    LOGICAL_NOT,
    ABS,
    SIGN,
    CEIL,
    FLOOR,
    ROUND,
    TRUNC,
    SIN,
    COS,
    TAN,
    CSC,
    SEC,
    COT,
    ASIN,
    ACOS,
    ATAN,
    ACSC,
    ASEC,
    ACOT,
    SINH,
    COSH,
    CSCH,
    SECH,
    COTH,
    ASINH,
    ACOSH,
    ATANH,
    ACSCH,
    ASECH,
    ACOTH,
    ERF,
    ERFC,
    ERFCX,
    ERFINV,
    ERFCINV,
    TGAMMA,
    LGAMMA,
    DIGAMMA,
    EXP,
    EXPM1,
    EXP2,
    EXP10,
    LN,
    LOG,  // attribute base
    LOG1P,
    LOG2,
    LOG10,
    SQRT,
    TANH,
    NORMCDF,
    RELU,
    MISH,
    RELU6,
    HARD_TANH,  // attributes min_value, max_value
    HARD_SWISH,
    THRESHOLD,  // attributes threshold, value
    SWISH,
    CAST,  // attribute dtype

    // Elementwise ternary.
    WHERE,

    // Shape and layout (no arithmetic).
    RESHAPE,
    BROADCAST_TO,
    STRIDED_VIEW,
    SQUEEZE,
    UNSQUEEZE,
    TRANSPOSE,
    TAKE_ALONG_AXIS,

    // Products.
    MATMUL,
    GEMM,

    // Scans.
    SCAN,
    SCAN_WITH_INDICES,
    SEGMENTED_SCAN,
    SEGMENTED_SCAN_WITH_INDICES,

    // Reductions.
    REDUCE_SUM,
    REDUCE_PROD,
    REDUCE_MIN,
    REDUCE_MAX,
    REDUCE_MEAN,
    REDUCE_NORM1,
    REDUCE_NORM2,
    ARGMIN,
    ARGMAX,

    // Softmax.
    SOFTMAX,
    LOG_SOFTMAX,

    // Convolution and embedding.
    CONV2D,
    CONV3D,
    EMBEDDING_LOOKUP,

    // Engine-internal ops made by differentiation; their second operand supplies a shape only.
    SUM_TO_LIKE,           // reduce a broadcast value back to the shape of operand 1
    BROADCAST_LIKE,        // broadcast operand 0 to the shape of operand 1
    RESHAPE_LIKE,          // operand 0 reshaped to the shape of operand 1
    EXPAND_REDUCED_LIKE,   // a reduction's result spread back over the reduced axes of operand 1
    SOFTMAX_BACKWARD,      // (upstream gradient, softmax output)
    LOG_SOFTMAX_BACKWARD,  // (upstream gradient, log-softmax output)
    SCATTER_ALONG_AXIS,    // gradient of TAKE_ALONG_AXIS: (values, indices, like)
    SCAN_MINMAX_BACKWARD,  // (upstream gradient, winner indices, like)
    CONV_BACKWARD_DATA,    // (upstream gradient, weights, like input)
    CONV_BACKWARD_FILTER,  // (upstream gradient, input, like weights)
    EMBEDDING_BACKWARD,    // (upstream gradient, indices, like weights)
    ELEMENT_COUNT_RATIO,   // the scalar numel(operand 0) / numel(operand 1), both shape-only

    // Later additions (appended so that earlier codes keep their values).
    TRIGAMMA,               // elementwise; the derivative of digamma
    STRIDED_VIEW_BACKWARD,  // (upstream gradient, like source): scatter-add through the view's strides
    SCAN_PRODUCT_BACKWARD,  // (upstream gradient, x[, offsets]): gradient of a product scan
    LAYER_NORM,             // x -> (normalized, inverse standard deviation) over trailing axes
    RMS_NORM,               // x -> (normalized, inverse root mean square) over trailing axes
    RMS_NORM_BACKWARD,      // (upstream gradient, normalized, inverse rms)
    ROTARY_EMBEDDING,       // rotary position embedding of one tensor
    ATTENTION,              // scaled-dot-product attention: (q, k, v, optional inputs named by attributes)
    ATTENTION_BACKWARD,     // (upstream gradient, q, k, v, output, optional inputs) -> dq, dk, dv[, dbias]
    CUDA_KERNEL,            // a user kernel: its inputs -> its outputs
    BATCH_NORM,             // (x [N, C, ...], example mask [N, 1, ...]) -> (normalized, inverse standard deviation,
                            // mean, biased variance) per channel over the examples the mask keeps
    BATCH_NORM_BACKWARD,    // (upstream gradient, normalized, inverse standard deviation, example mask)

    NUM_OPS
};

enum class ExprOpCategory : uint8_t { LEAF, ELEMENTWISE, VIEW, LIBRARY };

// What the declaration of an operation says (Operations/OperationDeclaration.h).
// The canonical (serialised) name, e.g. "add", "reduce_sum".
const char *opName(ExprOp op);
std::optional<ExprOp> opFromName(const std::string &name);
ExprOpCategory opCategory(ExprOp op);
// Operand count; kVariadicArity for ops whose node attributes decide it.
constexpr int kVariadicArity = -1;
int opArity(ExprOp op);
// Results of one node (2 for the scans that also return indices); 0 for ops whose node decides it
// (nodeNumOutputs in ExpressionNode.h).
uint32_t opNumOutputs(ExprOp op);
// Ops that only carry a value through (reshape and singleton squeezes): flat order is kept.
bool opKeepsFlatOrder(ExprOp op);
bool isComparisonOrLogicalOp(ExprOp op);
// No gradient flows back to this operand (a condition, indices, a mask).
bool opStopsGradient(ExprOp op, size_t operand);
// This operand gives a shape only; its value is never read.
bool opShapeOnlyOperand(ExprOp op, size_t operand);

// Scan operators, 8-bit, values fixed by the Python interface.
enum class ScanOp : uint8_t { SUM = 0, MIN = 1, MAX = 2, PRODUCT = 3, ARG_MIN = 4, ARG_MAX = 5 };

// Softmax settings with the values of the published cuDNN interface.
enum cudnnSoftmaxAlgorithm_t { CUDNN_SOFTMAX_FAST = 0, CUDNN_SOFTMAX_ACCURATE = 1 };
enum cudnnSoftmaxMode_t { CUDNN_SOFTMAX_MODE_INSTANCE = 0, CUDNN_SOFTMAX_MODE_CHANNEL = 1 };

}  // namespace KavoImplementation
