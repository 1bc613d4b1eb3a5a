/*
 * Builds the nodes of an expression graph without computing anything. Public calls check what can
 * be judged without knowing shapes, then go through makeNode, which stores the op code, the
 * operand handles and a JSON object of attributes in an ExprNode. The Expression handed back is a
 * light handle, a shared pointer to a const node plus the index of one of its results, so several
 * expressions can share a subgraph. Retyping therefore works on a copy of the node. A finished
 * graph leaves through expression() or outputs(), which pass it on to PhysicalExpression and
 * Outputs.
 */
#include "DeepLearning/Implementation/Expression/Expression.h"

#include <cmath>
#include <stdexcept>

#include "DeepLearning/Implementation/Expression/ExpressionNode.h"
#include "DeepLearning/Implementation/Expression/Outputs.h"

namespace KavoImplementation {

using nlohmann::json;

// Types not listed give false, integer types included, so a new floating type counts as
// unsupported until it gets a case here.
bool isSupportedFusionFloatingType(DataType dataType) {
    switch (dataType) {
        case DataType::FP16:
        case DataType::FP32:
        case DataType::FP64:
        case DataType::BF16:
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2: return true;
        default: return false;
    }
}

// Releases the operands with an explicit work list instead of by recursion. By default each node's
// destructor would run the destructor of its operand inside itself, so a chain of a million
// additions would nest a million calls and could exhaust the stack.
ExprNode::~ExprNode() {
    std::vector<std::shared_ptr<const ExprNode>> pending;
    // Moving the handles out leaves this node's operands empty, so the member destruction that
    // follows this body has nothing to release.
    for (Expression &in : inputs)
        if (in._node)
            pending.push_back(std::move(in._node));
    // For a chain c -> b -> a with c being destroyed, the list starts as [b]. Taking b moves a
    // into the list, b then dies with empty inputs, and the next round does the same for a, so the
    // call depth stays constant. A node that still has another owner only loses this reference and
    // keeps its operands.
    while (!pending.empty()) {
        std::shared_ptr<const ExprNode> node = std::move(pending.back());
        // The emptied slot has to go before operands are pushed, otherwise the pop would drop one
        // of them. After the move the local pointer is the only reference held here, so a use
        // count of 1 means no other owner is left.
        pending.pop_back();
        // As the last owner, take the node's inputs before it is destroyed, so that its own
        // destructor has nothing left to release.
        if (node.use_count() == 1)
            for (Expression &in : const_cast<ExprNode &>(*node).inputs)
                if (in._node)
                    pending.push_back(std::move(in._node));
    }
}

namespace {

// Runs before _node is dereferenced or stored in a new node, so an empty handle is reported where
// the expression is built and does not end up inside a graph.
void requireOperand(const Expression &operand, const char *operation) {
    if (operand.isEmpty())
        throw std::invalid_argument(std::string("Expression::") + operation +
                                    ": an operand is an empty expression (default-constructed or moved from).");
}

// An unset type passes. The role is the argument's name as it appears in the error text.
void requireStorageType(std::optional<DataType> dataType, const char *operation, const char *role) {
    if (dataType && !isStorageDataType(*dataType))
        throw std::invalid_argument(std::string("Expression::") + operation + ": " + role +
                                    " must be a storage data type (tf32 is a compute-only mode).");
}

// Guards against an enum value made from an arbitrary integer, which a DataType variable can hold
// without matching an enumerator. An unset type passes.
void requireKnownType(std::optional<DataType> dataType, const char *operation, const char *role) {
    if (!dataType)
        return;
    // Both bounds are accepted: 10 and 25 pass, 9 and 26 throw. A data type with a code outside
    // this range needs the bounds changed here as well.
    int32_t code = static_cast<int32_t>(*dataType);
    if (code < 10 || code > 25)
        throw std::invalid_argument(std::string("Expression::") + operation + ": " + role + " is not a data type.");
}

// The one place where new operations become nodes; withDTypes is the other maker of nodes, by
// copying. All checks come before the allocation. The operand count is not compared with opArity,
// so each caller must pass the operands in the number and order the op defines. The default output
// index 0 selects the first result of ops that have several.
Expression makeNode(ExprOp op,
                    std::vector<Expression> inputs,
                    json attributes = json::object(),
                    std::optional<DataType> computeDType = std::nullopt,
                    std::optional<DataType> outputDType = std::nullopt,
                    uint32_t outputIndex = 0) {
    for (const Expression &in : inputs)
        requireOperand(in, opName(op));
    // The compute type is only checked for being known, because a compute-only mode is allowed
    // there. The output type must also be a type that can be stored.
    requireKnownType(computeDType, opName(op), "compute_dtype");
    requireKnownType(outputDType, opName(op), "output_dtype");
    requireStorageType(outputDType, opName(op), "output_dtype");
    auto node = std::make_shared<ExprNode>();
    node->op = op;
    node->inputs = std::move(inputs);
    node->attributes = std::move(attributes);
    node->computeDType = computeDType;
    node->outputDType = outputDType;
    return Expression(std::move(node), outputIndex);
}

// A leaf has no operands; its name lives in the attributes and is the only thing that tells two
// leaves of the same op and types apart, hence the refusal of an empty one.
Expression leaf(ExprOp op, const std::string &name, std::optional<DataType> compute, std::optional<DataType> output) {
    if (name.empty())
        throw std::invalid_argument(std::string("Expression::") + opName(op) + ": name cannot be empty.");
    return makeNode(op, {}, json{{"name", name}}, compute, output);
}

Expression unary(const Expression &x, ExprOp op, json attributes = json::object()) {
    return makeNode(op, {x}, std::move(attributes));
}

Expression binary(const Expression &a, const Expression &b, ExprOp op) { return makeNode(op, {a, b}); }

// Scan operators are stored in the attributes as these strings, not as numbers, so the strings are
// part of the serialised form and must stay as they are.
const char *scanOpName(ScanOp op) {
    switch (op) {
        case ScanOp::SUM: return "sum";
        case ScanOp::MIN: return "min";
        case ScanOp::MAX: return "max";
        case ScanOp::PRODUCT: return "product";
        case ScanOp::ARG_MIN: return "arg_min";
        case ScanOp::ARG_MAX: return "arg_max";
    }
    // Reached only by a value outside the enumerators, for example 6 cast to ScanOp.
    throw std::invalid_argument("Expression scan: unknown scan operator " + std::to_string(static_cast<int>(op)) + ".");
}

// Axes and squeeze axes are stored as given, since the rank of the operand is not known here. The
// compute type is mandatory for reductions, while the output type stays unset.
Expression reduction(const Expression &x,
                     ExprOp op,
                     const std::vector<uint64_t> &axes,
                     const std::vector<uint64_t> &squeezeAxes,
                     DataType computeDType) {
    return makeNode(op, {x}, json{{"axes", axes}, {"squeeze", squeezeAxes}}, computeDType);
}

// Shared by the 2D and 3D convolutions; the list lengths carry the number of spatial axes. Padding
// has two entries per axis, so 2D passes 2 strides, 2 dilations and 4 paddings, and 3D passes 3, 3
// and 6.
json convolutionAttributes(std::vector<int32_t> stride,
                           std::vector<int32_t> dilation,
                           std::vector<int32_t> padding,
                           uint64_t groups,
                           const char *operation) {
    for (int32_t s : stride)
        if (s < 1)
            throw std::invalid_argument(std::string("Expression::") + operation + ": strides must be >= 1.");
    for (int32_t d : dilation)
        if (d < 1)
            throw std::invalid_argument(std::string("Expression::") + operation + ": dilations must be >= 1.");
    // Zero is a valid padding, unlike a zero stride or dilation, which would never move on to
    // another element.
    for (int32_t p : padding)
        if (p < 0)
            throw std::invalid_argument(std::string("Expression::") + operation + ": paddings must be >= 0.");
    if (groups < 1)
        throw std::invalid_argument(std::string("Expression::") + operation + ": groups must be >= 1.");
    return json{{"stride", stride}, {"dilation", dilation}, {"padding", padding}, {"groups", groups}};
}

}  // namespace

// The value goes through doubleToJson instead of in as a plain number, because JSON has no literal
// for infinity or NaN.
Expression::Expression(double value) : Expression(makeNode(ExprOp::CONSTANT, {}, json{{"value", doubleToJson(value)}})) {}

// Takes a share in the node. Several handles may point to one node with different output indices,
// which is how the scans with indices return their second result.
Expression::Expression(std::shared_ptr<const ExprNode> node, uint32_t outputIndex)
    : _node(std::move(node)), _outputIndex(outputIndex) {}

ExprOp Expression::op() const {
    requireOperand(*this, "op");
    return _node->op;
}

// This and the next two leaves differ only in their op code; the checks on name and types are the
// same.
Expression Expression::input(const std::string &name, std::optional<DataType> compute, std::optional<DataType> output) {
    return leaf(ExprOp::INPUT, name, compute, output);
}
Expression Expression::runtimeScalar(const std::string &name, std::optional<DataType> compute, std::optional<DataType> output) {
    return leaf(ExprOp::RUNTIME_SCALAR, name, compute, output);
}
Expression Expression::tensorRuntimeScalar(const std::string &name,
                                           std::optional<DataType> compute,
                                           std::optional<DataType> output) {
    return leaf(ExprOp::TENSOR_RUNTIME_SCALAR, name, compute, output);
}
Expression Expression::constantScalar(double value) { return Expression(value); }

// Returns a handle to a retyped copy and leaves this expression, and others that share its node,
// as they were. An unset argument keeps the present setting, so this method cannot clear a type
// that was set before.
Expression Expression::withDTypes(std::optional<DataType> computeDType, std::optional<DataType> outputDType) const {
    requireOperand(*this, "with_dtypes");
    requireKnownType(computeDType, "with_dtypes", "compute_dtype");
    requireKnownType(outputDType, "with_dtypes", "output_dtype");
    requireStorageType(outputDType, "with_dtypes", "output_dtype");
    // Values and indices are two handles to one node with a single output type. Retyping through
    // one handle would split them over two nodes, and the type could not say which result it is
    // meant for. A cast applies to just one result.
    if (_node->op == ExprOp::SCAN_WITH_INDICES || _node->op == ExprOp::SEGMENTED_SCAN_WITH_INDICES)
        throw std::invalid_argument("Expression::with_dtypes: the results of a scan with indices cannot be retyped; cast them instead.");
    // The copy is shallow: the operand handles are copied, while the subgraphs below them stay
    // shared with the original.
    auto node = std::make_shared<ExprNode>(*_node);
    if (computeDType)
        node->computeDType = computeDType;
    if (outputDType)
        node->outputDType = outputDType;
    return Expression(std::move(node), _outputIndex);
}
Expression Expression::withOutputDType(DataType outputDType) const { return withDTypes(std::nullopt, outputDType); }
Expression Expression::withComputeDType(DataType computeDType) const { return withDTypes(computeDType, std::nullopt); }
// Adds a conversion node on top of this one, with the target type stored by name as an attribute.
// withOutputDType instead changes the output type on a copy of the node itself.
Expression Expression::cast(DataType dataType) const {
    requireOperand(*this, "cast");
    requireStorageType(dataType, "cast", "dtype");
    requireKnownType(dataType, "cast", "dtype");
    return makeNode(ExprOp::CAST, {*this}, json{{"dtype", dataTypeName(dataType)}});
}

// Operand order is kept as written, which matters for the subtraction, division, power and
// ordering comparisons below.
Expression operator+(const Expression &a, const Expression &b) { return binary(a, b, ExprOp::ADD); }
Expression operator-(const Expression &a, const Expression &b) { return binary(a, b, ExprOp::SUB); }
Expression operator*(const Expression &a, const Expression &b) { return binary(a, b, ExprOp::MUL); }
Expression operator/(const Expression &a, const Expression &b) { return binary(a, b, ExprOp::DIV); }
Expression Expression::operator-() const { return unary(*this, ExprOp::NEG); }
Expression Expression::pow(const Expression &exponent) const { return binary(*this, exponent, ExprOp::POW); }
Expression Expression::equal(const Expression &o) const { return binary(*this, o, ExprOp::EQUAL); }
Expression Expression::notEqual(const Expression &o) const { return binary(*this, o, ExprOp::NOT_EQUAL); }
Expression Expression::lessThan(const Expression &o) const { return binary(*this, o, ExprOp::LESS_THAN); }
Expression Expression::lessEqual(const Expression &o) const { return binary(*this, o, ExprOp::LESS_EQUAL); }
Expression Expression::greaterThan(const Expression &o) const { return binary(*this, o, ExprOp::GREATER_THAN); }
Expression Expression::greaterEqual(const Expression &o) const { return binary(*this, o, ExprOp::GREATER_EQUAL); }
Expression Expression::logicalAnd(const Expression &o) const { return binary(*this, o, ExprOp::LOGICAL_AND); }
Expression Expression::logicalOr(const Expression &o) const { return binary(*this, o, ExprOp::LOGICAL_OR); }
Expression Expression::logicalNot() const { return unary(*this, ExprOp::LOGICAL_NOT); }
// This expression is the condition; t is taken where it holds and f elsewhere.
Expression Expression::select(const Expression &t, const Expression &f) const { return where(*this, t, f); }
Expression Expression::where(const Expression &c, const Expression &t, const Expression &f) {
    return makeNode(ExprOp::WHERE, {c, t, f});
}
Expression Expression::min(const Expression &o) const { return binary(*this, o, ExprOp::MIN); }
Expression Expression::max(const Expression &o) const { return binary(*this, o, ExprOp::MAX); }
// The lower bound is applied first, so the upper one wins if they cross. With bounds 0 and 6, the
// value 8 becomes 6 and -3 becomes 0; with lower 5 and upper 2, the result is 2 for ordinary
// numbers.
Expression Expression::clamp(double lower, double upper) const {
    return max(Expression(lower)).min(Expression(upper));
}
Expression Expression::clamp(const Expression &lower, const Expression &upper) const { return max(lower).min(upper); }

// Defines a method for an op with one operand and no attributes; the first argument is the method
// name and the second the ExprOp enumerator. Ops that need attributes, such as log and hardTanh,
// are written out by hand further down.
#define KAVO_UNARY_EXPRESSION(method, OP) \
    Expression Expression::method() const { return unary(*this, ExprOp::OP); }
KAVO_UNARY_EXPRESSION(abs, ABS)
KAVO_UNARY_EXPRESSION(sign, SIGN)
KAVO_UNARY_EXPRESSION(ceil, CEIL)
KAVO_UNARY_EXPRESSION(floor, FLOOR)
KAVO_UNARY_EXPRESSION(round, ROUND)
KAVO_UNARY_EXPRESSION(trunc, TRUNC)
KAVO_UNARY_EXPRESSION(sin, SIN)
KAVO_UNARY_EXPRESSION(cos, COS)
KAVO_UNARY_EXPRESSION(tan, TAN)
KAVO_UNARY_EXPRESSION(csc, CSC)
KAVO_UNARY_EXPRESSION(sec, SEC)
KAVO_UNARY_EXPRESSION(cot, COT)
KAVO_UNARY_EXPRESSION(asin, ASIN)
KAVO_UNARY_EXPRESSION(acos, ACOS)
KAVO_UNARY_EXPRESSION(atan, ATAN)
KAVO_UNARY_EXPRESSION(acsc, ACSC)
KAVO_UNARY_EXPRESSION(asec, ASEC)
KAVO_UNARY_EXPRESSION(acot, ACOT)
KAVO_UNARY_EXPRESSION(sinh, SINH)
KAVO_UNARY_EXPRESSION(cosh, COSH)
KAVO_UNARY_EXPRESSION(csch, CSCH)
KAVO_UNARY_EXPRESSION(sech, SECH)
KAVO_UNARY_EXPRESSION(coth, COTH)
KAVO_UNARY_EXPRESSION(asinh, ASINH)
KAVO_UNARY_EXPRESSION(acosh, ACOSH)
KAVO_UNARY_EXPRESSION(atanh, ATANH)
KAVO_UNARY_EXPRESSION(acsch, ACSCH)
KAVO_UNARY_EXPRESSION(asech, ASECH)
KAVO_UNARY_EXPRESSION(acoth, ACOTH)
KAVO_UNARY_EXPRESSION(erf, ERF)
KAVO_UNARY_EXPRESSION(erfc, ERFC)
KAVO_UNARY_EXPRESSION(erfcx, ERFCX)
KAVO_UNARY_EXPRESSION(erfinv, ERFINV)
KAVO_UNARY_EXPRESSION(erfcinv, ERFCINV)
KAVO_UNARY_EXPRESSION(tgamma, TGAMMA)
KAVO_UNARY_EXPRESSION(lgamma, LGAMMA)
KAVO_UNARY_EXPRESSION(digamma, DIGAMMA)
KAVO_UNARY_EXPRESSION(exp, EXP)
KAVO_UNARY_EXPRESSION(expm1, EXPM1)
KAVO_UNARY_EXPRESSION(exp2, EXP2)
KAVO_UNARY_EXPRESSION(exp10, EXP10)
KAVO_UNARY_EXPRESSION(ln, LN)
KAVO_UNARY_EXPRESSION(log1p, LOG1P)
KAVO_UNARY_EXPRESSION(log2, LOG2)
KAVO_UNARY_EXPRESSION(log10, LOG10)
KAVO_UNARY_EXPRESSION(sqrt, SQRT)
KAVO_UNARY_EXPRESSION(tanh, TANH)
KAVO_UNARY_EXPRESSION(normcdf, NORMCDF)
KAVO_UNARY_EXPRESSION(relu, RELU)
KAVO_UNARY_EXPRESSION(mish, MISH)
KAVO_UNARY_EXPRESSION(relu6, RELU6)
KAVO_UNARY_EXPRESSION(hardSwish, HARD_SWISH)
KAVO_UNARY_EXPRESSION(swish, SWISH)
KAVO_UNARY_EXPRESSION(transpose, TRANSPOSE)
#undef KAVO_UNARY_EXPRESSION

Expression Expression::log(double base) const { return unary(*this, ExprOp::LOG, json{{"base", doubleToJson(base)}}); }
Expression Expression::hardTanh(double minValue, double maxValue) const {
    return unary(*this, ExprOp::HARD_TANH, json{{"min_value", doubleToJson(minValue)}, {"max_value", doubleToJson(maxValue)}});
}
Expression Expression::threshold(double threshold, double value) const {
    return unary(*this, ExprOp::THRESHOLD, json{{"threshold", doubleToJson(threshold)}, {"value", doubleToJson(value)}});
}

Expression Expression::reshape(const std::vector<uint64_t> &shape) const {
    if (shape.empty())
        throw std::invalid_argument("Expression::reshape: the shape must have at least one dimension.");
    // Each comparison adds 0 or 1. One open extent follows from the element count, for example 12
    // elements as {3, INFER_DIM} leave 4, but two would be ambiguous. The marker itself is stored
    // unresolved, as the operand's shape is not known yet.
    int inferred = 0;
    for (uint64_t extent : shape)
        inferred += extent == INFER_DIM;
    if (inferred > 1)
        throw std::invalid_argument("Expression::reshape: at most one dimension can be INFER_DIM.");
    return unary(*this, ExprOp::RESHAPE, json{{"shape", shape}});
}
Expression Expression::broadcastTo(const std::vector<uint64_t> &shape) const {
    if (shape.empty())
        throw std::invalid_argument("Expression::broadcast_to: the shape must have at least one dimension.");
    // INFER_DIM is refused here, unlike in reshape: broadcasting changes the element count, so an
    // open extent could not be worked out from it.
    for (uint64_t extent : shape)
        if (extent == 0 || extent == INFER_DIM)
            throw std::invalid_argument("Expression::broadcast_to: every extent must be a positive size.");
    return unary(*this, ExprOp::BROADCAST_TO, json{{"shape", shape}});
}
Expression Expression::stridedView(const std::vector<uint64_t> &shape,
                                   const std::vector<uint64_t> &strides,
                                   uint64_t elementOffset) const {
    // Each extent is paired with the stride at the same position, hence the equal lengths. A
    // stride of 0 is accepted; only the extents must be positive.
    if (shape.empty() || shape.size() != strides.size())
        throw std::invalid_argument("Expression::strided_view: shape and strides must be non-empty and of equal length.");
    for (uint64_t extent : shape)
        if (extent == 0 || extent == INFER_DIM)
            throw std::invalid_argument("Expression::strided_view: every extent must be a positive size.");
    return unary(*this, ExprOp::STRIDED_VIEW, json{{"shape", shape}, {"strides", strides}, {"element_offset", elementOffset}});
}
// The source is operand 0 and the indices are operand 1. The axis is signed and stored as given.
Expression Expression::takeAlongAxis(const Expression &indices, int64_t axis) const {
    return makeNode(ExprOp::TAKE_ALONG_AXIS, {*this, indices}, json{{"axis", axis}});
}
Expression Expression::squeeze(const std::vector<uint64_t> &axes) const {
    return unary(*this, ExprOp::SQUEEZE, json{{"axes", axes}});
}
Expression Expression::unsqueeze(const std::vector<uint64_t> &axes) const {
    return unary(*this, ExprOp::UNSQUEEZE, json{{"axes", axes}});
}

Expression Expression::matmul(const Expression &a,
                              const Expression &b,
                              bool transposeA,
                              bool transposeB,
                              std::optional<DataType> computeDType,
                              std::optional<DataType> outputDType,
                              std::optional<uint64_t> algorithmHint) {
    json attributes{{"transpose_a", transposeA}, {"transpose_b", transposeB}};
    // The attribute is written only when a hint is given, so its absence in the stored node means
    // that there was none.
    if (algorithmHint)
        attributes["algorithm_hint"] = *algorithmHint;
    return makeNode(ExprOp::MATMUL, {a, b}, std::move(attributes), computeDType, outputDType);
}

// The factors alpha and beta are operands, not attributes, so they can be runtime scalars as well
// as constants. All five operands must be non-empty.
Expression Expression::gemm(const Expression &a,
                            const Expression &b,
                            const Expression &c,
                            const Expression &alpha,
                            const Expression &beta,
                            bool transposeA,
                            bool transposeB,
                            bool transposeC,
                            std::optional<DataType> computeDType,
                            std::optional<DataType> outputDType) {
    return makeNode(ExprOp::GEMM, {a, b, c, alpha, beta},
                    json{{"transpose_a", transposeA}, {"transpose_b", transposeB}, {"transpose_c", transposeC}},
                    computeDType, outputDType);
}

// The requested compute type applies to the multiplication only; the sum is computed in FP32 in
// every case. With FP16, for instance, the products are formed in FP16 and added up in FP32.
Expression Expression::dotProduct(const Expression &a, const Expression &b, std::optional<DataType> computeDType) {
    Expression product = a * b;
    if (computeDType)
        product = product.withComputeDType(*computeDType);
    return product.reduce_sum({}, {SQUEEZE_ALL_AXES}, DataType::FP32);
}

Expression Expression::outerProduct(const Expression &a,
                                    const Expression &b,
                                    std::optional<DataType> computeDType,
                                    std::optional<DataType> outputDType) {
    // Checked up front so that the error names outer_product; otherwise makeNode would report the
    // internal unsqueeze.
    requireOperand(a, "outer_product");
    requireOperand(b, "outer_product");
    // The unsqueezes carry the rank requirement so that a wrong rank is named at compile time.
    Expression column = makeNode(ExprOp::UNSQUEEZE, {a}, json{{"axes", {1}}, {"require_rank", 1}});
    // With a of length 3 and b of length 4, the column is 3x1 and the row 1x4, so the plain matrix
    // product below gives the 3x4 result.
    Expression row = makeNode(ExprOp::UNSQUEEZE, {b}, json{{"axes", {0}}, {"require_rank", 1}});
    return matmul(column, row, false, false, computeDType, outputDType, std::nullopt);
}

Expression Expression::scan(ScanOp op, int64_t axis, bool inclusive) const {
    return unary(*this, ExprOp::SCAN, json{{"op", scanOpName(op)}, {"axis", axis}, {"inclusive", inclusive}});
}
// Counts by summing, so the input should hold 0 or 1: an element of 5 would add 5. For 1, 0, 1, 1
// the inclusive result is 1, 1, 2, 3 and the exclusive one 0, 1, 1, 2. The cast comes first so
// that the sum runs on integers.
Expression Expression::prefixCount(bool inclusive, int64_t axis) const {
    return cast(DataType::UINT32).scan(ScanOp::SUM, axis, inclusive);
}
// Unlike scan, this takes no axis; the segments come from the offsets, which are operand 1.
Expression Expression::segmentedScan(const Expression &offsets, ScanOp op, bool inclusive, bool reverse) const {
    return makeNode(ExprOp::SEGMENTED_SCAN, {*this, offsets},
                    json{{"op", scanOpName(op)}, {"inclusive", inclusive}, {"reverse", reverse}});
}
std::pair<Expression, Expression> Expression::scanWithIndices(ScanOp op, int64_t axis, bool inclusive) const {
    // Only minimum and maximum pick a single winning element whose index can be returned; a sum or
    // product has none.
    if (op != ScanOp::MIN && op != ScanOp::MAX)
        throw std::invalid_argument("Expression::scan_with_indices: op must be ScanOp.min or ScanOp.max.");
    Expression values = makeNode(ExprOp::SCAN_WITH_INDICES, {*this},
                                 json{{"op", scanOpName(op)}, {"axis", axis}, {"inclusive", inclusive}});
    // The second handle points to the same node with output index 1, so one scan yields both the
    // values and the indices.
    return {values, Expression(values.node(), 1)};
}
std::pair<Expression, Expression> Expression::segmentedScanWithIndices(const Expression &offsets,
                                                                       ScanOp op,
                                                                       bool inclusive) const {
    if (op != ScanOp::MIN && op != ScanOp::MAX)
        throw std::invalid_argument("Expression::segmented_scan_with_indices: op must be ScanOp.min or ScanOp.max.");
    // The direction is fixed to forward, yet the attribute is still written, so the node carries
    // the same attribute names as a plain segmented scan.
    Expression values = makeNode(ExprOp::SEGMENTED_SCAN_WITH_INDICES, {*this, offsets},
                                 json{{"op", scanOpName(op)}, {"inclusive", inclusive}, {"reverse", false}});
    return {values, Expression(values.node(), 1)};
}

// Defines one reduction method per op, all with the same signature. The compute type is passed on
// even for argmin and argmax.
#define KAVO_REDUCTION_EXPRESSION(method, OP)                                                                      \
    Expression Expression::method(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes,     \
                                  DataType computeDType) const {                                                   \
        return reduction(*this, ExprOp::OP, axes, squeezeAxes, computeDType);                                      \
    }
KAVO_REDUCTION_EXPRESSION(reduce_sum, REDUCE_SUM)
KAVO_REDUCTION_EXPRESSION(reduce_prod, REDUCE_PROD)
KAVO_REDUCTION_EXPRESSION(reduce_min, REDUCE_MIN)
KAVO_REDUCTION_EXPRESSION(reduce_max, REDUCE_MAX)
KAVO_REDUCTION_EXPRESSION(reduce_mean, REDUCE_MEAN)
KAVO_REDUCTION_EXPRESSION(reduce_norm1, REDUCE_NORM1)
KAVO_REDUCTION_EXPRESSION(reduce_norm2, REDUCE_NORM2)
KAVO_REDUCTION_EXPRESSION(argmin, ARGMIN)
KAVO_REDUCTION_EXPRESSION(argmax, ARGMAX)
#undef KAVO_REDUCTION_EXPRESSION

Expression Expression::softmax(cudnnSoftmaxAlgorithm_t algorithm, cudnnSoftmaxMode_t mode) const {
    // Checked explicitly because the conditional expressions below would otherwise turn an unknown
    // value silently into "fast" or "instance".
    if (algorithm != CUDNN_SOFTMAX_ACCURATE && algorithm != CUDNN_SOFTMAX_FAST)
        throw std::invalid_argument("Expression::softmax: unknown softmax algorithm.");
    if (mode != CUDNN_SOFTMAX_MODE_CHANNEL && mode != CUDNN_SOFTMAX_MODE_INSTANCE)
        throw std::invalid_argument("Expression::softmax: unknown softmax mode.");
    return unary(*this, ExprOp::SOFTMAX,
                 json{{"algorithm", algorithm == CUDNN_SOFTMAX_ACCURATE ? "accurate" : "fast"},
                      {"mode", mode == CUDNN_SOFTMAX_MODE_CHANNEL ? "channel" : "instance"}});
}
// Has no algorithm setting, so only the mode is checked and stored.
Expression Expression::logSoftmax(cudnnSoftmaxMode_t mode) const {
    if (mode != CUDNN_SOFTMAX_MODE_CHANNEL && mode != CUDNN_SOFTMAX_MODE_INSTANCE)
        throw std::invalid_argument("Expression::log_softmax: unknown softmax mode.");
    return unary(*this, ExprOp::LOG_SOFTMAX, json{{"mode", mode == CUDNN_SOFTMAX_MODE_CHANNEL ? "channel" : "instance"}});
}

Expression Expression::conv2d(const Expression &x,
                              const Expression &w,
                              ConvolutionSpatial2d s,
                              std::optional<DataType> computeDType,
                              std::optional<DataType> outputDType,
                              uint64_t groups) {
    // Strides and dilations go in height, width order, and the paddings as a pair for height
    // followed by a pair for width. The order must stay the same for all lists, as the attributes
    // do not name the axes.
    json attributes = convolutionAttributes({s.strideH, s.strideW}, {s.dilationH, s.dilationW},
                                            {s.padTop, s.padBottom, s.padLeft, s.padRight}, groups, "conv2d");
    return makeNode(ExprOp::CONV2D, {x, w}, std::move(attributes), computeDType, outputDType);
}

Expression Expression::conv3d(const Expression &x,
                              const Expression &w,
                              int32_t strideD,
                              int32_t strideH,
                              int32_t strideW,
                              int32_t padD,
                              int32_t padH,
                              int32_t padW,
                              std::optional<DataType> computeDType,
                              std::optional<DataType> outputDType,
                              uint64_t groups) {
    // Dilation is fixed to 1, and each padding is used on both sides of its axis: padD 1, padH 2
    // and padW 0 become 1, 1, 2, 2, 0, 0.
    json attributes = convolutionAttributes({strideD, strideH, strideW}, {1, 1, 1}, {padD, padD, padH, padH, padW, padW},
                                            groups, "conv3d");
    return makeNode(ExprOp::CONV3D, {x, w}, std::move(attributes), computeDType, outputDType);
}

// The indices are operand 0 and the weights operand 1. No compute type can be given, only an
// output type.
Expression Expression::embeddingLookup(const Expression &indices,
                                       const Expression &weights,
                                       std::optional<uint64_t> paddingIndex,
                                       std::optional<DataType> outputDType) {
    json attributes = json::object();
    // An optional is needed because 0 is itself a possible row, so it could not stand for "no
    // padding index".
    if (paddingIndex)
        attributes["padding_index"] = *paddingIndex;
    return makeNode(ExprOp::EMBEDDING_LOOKUP, {indices, weights}, std::move(attributes), std::nullopt, outputDType);
}

Outputs Expression::outputs(const std::vector<std::pair<std::string, Expression>> &namedOutputs) {
    return Outputs::fromNamedExpressions(namedOutputs);
}

// Makes a new PhysicalExpression on each call. addRoots works on a list of expressions; with just
// one passed in, the front of its result is the root of this one.
std::shared_ptr<PhysicalExpression> Expression::expression() const {
    requireOperand(*this, "expression");
    auto graph = std::make_shared<PhysicalExpression>();
    graph->root = graph->addRoots({*this}).front();
    return graph;
}

}  // namespace KavoImplementation

namespace KavoImplementation {

namespace {

// Common part of the layer and RMS normalisations. Both ops have two results, and the handle
// returned selects the first, the normalised values.
Expression normalization(ExprOp op, const Expression &x, uint64_t normalizedRank, double epsilon) {
    const char *name = opName(op);
    if (normalizedRank < 1)
        throw std::invalid_argument(std::string("Expression::") + name + ": normalizedRank must be >= 1.");
    // The negated comparison also catches NaN, for which every ordering test is false; a plain
    // epsilon < 0 would let it through. Positive infinity passes the comparison and needs the
    // second test.
    if (!(epsilon >= 0.0) || std::isinf(epsilon))
        throw std::invalid_argument(std::string("Expression::") + name + ": epsilon must be a finite value >= 0.");
    // The epsilon is known to be finite here, so it can be stored as a plain JSON number without
    // doubleToJson.
    return makeNode(op, {x}, json{{"normalized_rank", normalizedRank}, {"epsilon", epsilon}});
}

}  // namespace

// Scale comes before shift: a normalised value of 2 with gamma 3 and beta 1 gives 7, while the
// reverse order would give 9. Each missing factor simply adds no node, and without both the bare
// normalisation is returned.
Expression Expression::layerNorm(const Expression &x,
                                 const std::optional<Expression> &gamma,
                                 const std::optional<Expression> &beta,
                                 uint64_t normalizedRank,
                                 double epsilon) {
    Expression y = normalization(ExprOp::LAYER_NORM, x, normalizedRank, epsilon);
    if (gamma)
        y = y * *gamma;
    if (beta)
        y = y + *beta;
    return y;
}

// Returns only the normalised values, result 0 of the node; the statistics are further results of
// the same node, reachable through handles with other output indices. No scale or shift is applied
// here, so a caller who wants them must add them.
Expression Expression::batchNormalization(const Expression &x, const Expression &exampleMask, double epsilon) {
    if (!(epsilon >= 0.0) || std::isinf(epsilon))
        throw std::invalid_argument("Expression::batch_norm: epsilon must be a finite value >= 0.");
    return makeNode(ExprOp::BATCH_NORM, {x, exampleMask}, json{{"epsilon", epsilon}});
}

// Takes an optional scale but no shift, unlike layerNorm.
Expression Expression::rmsNorm(const Expression &x, const std::optional<Expression> &gamma, uint64_t normalizedRank, double epsilon) {
    Expression y = normalization(ExprOp::RMS_NORM, x, normalizedRank, epsilon);
    return gamma ? y * *gamma : y;
}

}  // namespace KavoImplementation
