/*
 * Keeps one compile-time table of facts about each expression op and answers queries from it. An
 * op's numeric value is its row index, so name, category, arity and output count come from a
 * direct array read, and a compile-time check stops the build if table and enumeration drift
 * apart. The reverse path, from name to op, goes through a hash map filled from the same rows on
 * first use. Two further predicates don't consult the table: they list their ops by hand and need
 * separate attention when an op is added.
 */
#include "DeepLearning/Implementation/Expression/ExprOp.h"

#include <array>
#include <unordered_map>

namespace KavoImplementation {
namespace {

// One table row. The rows are constant data, so references and name pointers taken from them stay
// valid for the whole run.
struct OpInfo {
    ExprOp op;
    // Also the lookup key in opFromName, so it must be unique: with a duplicate, emplace would
    // keep the earlier row and the later op could not be found by name.
    const char *name;
    ExprOpCategory category;
    // Number of operands, or kVariadicArity when it is not fixed, so compare with that constant
    // before using this as a count. It is independent of the category: output_accumulator and
    // element_count_ratio are LEAF rows with arity 1 and 2.
    int arity;
    // Not always 1: scan_with_indices has 2, batch_norm has 4, and attention_backward and
    // cuda_kernel have 0, so callers can't assume that a first output exists.
    uint32_t numOutputs;
};

// Single-letter aliases keep the table rows narrow. Note that B maps to LIBRARY.
constexpr ExprOpCategory L = ExprOpCategory::LEAF;
constexpr ExprOpCategory E = ExprOpCategory::ELEMENTWISE;
constexpr ExprOpCategory V = ExprOpCategory::VIEW;
constexpr ExprOpCategory B = ExprOpCategory::LIBRARY;

// One row per op, in enumeration order (checked below).
constexpr OpInfo kOps[] = {
    {ExprOp::INPUT, "input", L, 0, 1},
    {ExprOp::RUNTIME_SCALAR, "runtime_scalar", L, 0, 1},
    {ExprOp::TENSOR_RUNTIME_SCALAR, "tensor_runtime_scalar", L, 0, 1},
    {ExprOp::CONSTANT, "constant", L, 0, 1},
    {ExprOp::OUTPUT_ACCUMULATOR, "output_accumulator", L, 1, 1},
    {ExprOp::ADD, "add", E, 2, 1},
    {ExprOp::SUB, "sub", E, 2, 1},
    {ExprOp::MUL, "mul", E, 2, 1},
    {ExprOp::DIV, "div", E, 2, 1},
    {ExprOp::POW, "pow", E, 2, 1},
    {ExprOp::MIN, "min", E, 2, 1},
    {ExprOp::MAX, "max", E, 2, 1},
    {ExprOp::EQUAL, "equal", E, 2, 1},
    {ExprOp::NOT_EQUAL, "not_equal", E, 2, 1},
    {ExprOp::LESS_THAN, "less_than", E, 2, 1},
    {ExprOp::LESS_EQUAL, "less_equal", E, 2, 1},
    {ExprOp::GREATER_THAN, "greater_than", E, 2, 1},
    {ExprOp::GREATER_EQUAL, "greater_equal", E, 2, 1},
    {ExprOp::LOGICAL_AND, "logical_and", E, 2, 1},
    {ExprOp::LOGICAL_OR, "logical_or", E, 2, 1},
    {ExprOp::NEG, "neg", E, 1, 1},
    {ExprOp::LOGICAL_NOT, "logical_not", E, 1, 1},
    {ExprOp::ABS, "abs", E, 1, 1},
    {ExprOp::SIGN, "sign", E, 1, 1},
    {ExprOp::CEIL, "ceil", E, 1, 1},
    {ExprOp::FLOOR, "floor", E, 1, 1},
    {ExprOp::ROUND, "round", E, 1, 1},
    {ExprOp::TRUNC, "trunc", E, 1, 1},
    {ExprOp::SIN, "sin", E, 1, 1},
    {ExprOp::COS, "cos", E, 1, 1},
    {ExprOp::TAN, "tan", E, 1, 1},
    {ExprOp::CSC, "csc", E, 1, 1},
    {ExprOp::SEC, "sec", E, 1, 1},
    {ExprOp::COT, "cot", E, 1, 1},
    {ExprOp::ASIN, "asin", E, 1, 1},
    {ExprOp::ACOS, "acos", E, 1, 1},
    {ExprOp::ATAN, "atan", E, 1, 1},
    {ExprOp::ACSC, "acsc", E, 1, 1},
    {ExprOp::ASEC, "asec", E, 1, 1},
    {ExprOp::ACOT, "acot", E, 1, 1},
    {ExprOp::SINH, "sinh", E, 1, 1},
    {ExprOp::COSH, "cosh", E, 1, 1},
    {ExprOp::CSCH, "csch", E, 1, 1},
    {ExprOp::SECH, "sech", E, 1, 1},
    {ExprOp::COTH, "coth", E, 1, 1},
    {ExprOp::ASINH, "asinh", E, 1, 1},
    {ExprOp::ACOSH, "acosh", E, 1, 1},
    {ExprOp::ATANH, "atanh", E, 1, 1},
    {ExprOp::ACSCH, "acsch", E, 1, 1},
    {ExprOp::ASECH, "asech", E, 1, 1},
    {ExprOp::ACOTH, "acoth", E, 1, 1},
    {ExprOp::ERF, "erf", E, 1, 1},
    {ExprOp::ERFC, "erfc", E, 1, 1},
    {ExprOp::ERFCX, "erfcx", E, 1, 1},
    {ExprOp::ERFINV, "erfinv", E, 1, 1},
    {ExprOp::ERFCINV, "erfcinv", E, 1, 1},
    {ExprOp::TGAMMA, "tgamma", E, 1, 1},
    {ExprOp::LGAMMA, "lgamma", E, 1, 1},
    {ExprOp::DIGAMMA, "digamma", E, 1, 1},
    {ExprOp::EXP, "exp", E, 1, 1},
    {ExprOp::EXPM1, "expm1", E, 1, 1},
    {ExprOp::EXP2, "exp2", E, 1, 1},
    {ExprOp::EXP10, "exp10", E, 1, 1},
    {ExprOp::LN, "ln", E, 1, 1},
    {ExprOp::LOG, "log", E, 1, 1},
    {ExprOp::LOG1P, "log1p", E, 1, 1},
    {ExprOp::LOG2, "log2", E, 1, 1},
    {ExprOp::LOG10, "log10", E, 1, 1},
    {ExprOp::SQRT, "sqrt", E, 1, 1},
    {ExprOp::TANH, "tanh", E, 1, 1},
    {ExprOp::NORMCDF, "normcdf", E, 1, 1},
    {ExprOp::RELU, "relu", E, 1, 1},
    {ExprOp::MISH, "mish", E, 1, 1},
    {ExprOp::RELU6, "relu6", E, 1, 1},
    {ExprOp::HARD_TANH, "hard_tanh", E, 1, 1},
    {ExprOp::HARD_SWISH, "hard_swish", E, 1, 1},
    {ExprOp::THRESHOLD, "threshold", E, 1, 1},
    {ExprOp::SWISH, "swish", E, 1, 1},
    {ExprOp::CAST, "cast", E, 1, 1},
    {ExprOp::WHERE, "where", E, 3, 1},
    {ExprOp::RESHAPE, "reshape", V, 1, 1},
    {ExprOp::BROADCAST_TO, "broadcast_to", V, 1, 1},
    {ExprOp::STRIDED_VIEW, "strided_view", V, 1, 1},
    {ExprOp::SQUEEZE, "squeeze", V, 1, 1},
    {ExprOp::UNSQUEEZE, "unsqueeze", V, 1, 1},
    {ExprOp::TRANSPOSE, "transpose", V, 1, 1},
    {ExprOp::TAKE_ALONG_AXIS, "take_along_axis", B, 2, 1},
    {ExprOp::MATMUL, "matmul", B, 2, 1},
    {ExprOp::GEMM, "gemm", B, 5, 1},
    {ExprOp::SCAN, "scan", B, 1, 1},
    {ExprOp::SCAN_WITH_INDICES, "scan_with_indices", B, 1, 2},
    {ExprOp::SEGMENTED_SCAN, "segmented_scan", B, 2, 1},
    {ExprOp::SEGMENTED_SCAN_WITH_INDICES, "segmented_scan_with_indices", B, 2, 2},
    {ExprOp::REDUCE_SUM, "reduce_sum", B, 1, 1},
    {ExprOp::REDUCE_PROD, "reduce_prod", B, 1, 1},
    {ExprOp::REDUCE_MIN, "reduce_min", B, 1, 1},
    {ExprOp::REDUCE_MAX, "reduce_max", B, 1, 1},
    {ExprOp::REDUCE_MEAN, "reduce_mean", B, 1, 1},
    {ExprOp::REDUCE_NORM1, "reduce_norm1", B, 1, 1},
    {ExprOp::REDUCE_NORM2, "reduce_norm2", B, 1, 1},
    {ExprOp::ARGMIN, "argmin", B, 1, 1},
    {ExprOp::ARGMAX, "argmax", B, 1, 1},
    {ExprOp::SOFTMAX, "softmax", B, 1, 1},
    {ExprOp::LOG_SOFTMAX, "log_softmax", B, 1, 1},
    {ExprOp::CONV2D, "conv2d", B, 2, 1},
    {ExprOp::CONV3D, "conv3d", B, 2, 1},
    {ExprOp::EMBEDDING_LOOKUP, "embedding_lookup", B, 2, 1},
    {ExprOp::SUM_TO_LIKE, "sum_to_like", B, 2, 1},
    {ExprOp::BROADCAST_LIKE, "broadcast_like", V, 2, 1},
    {ExprOp::RESHAPE_LIKE, "reshape_like", V, 2, 1},
    {ExprOp::EXPAND_REDUCED_LIKE, "expand_reduced_like", V, 2, 1},
    {ExprOp::SOFTMAX_BACKWARD, "softmax_backward", B, 2, 1},
    {ExprOp::LOG_SOFTMAX_BACKWARD, "log_softmax_backward", B, 2, 1},
    {ExprOp::SCATTER_ALONG_AXIS, "scatter_along_axis", B, 3, 1},
    {ExprOp::SCAN_MINMAX_BACKWARD, "scan_minmax_backward", B, 3, 1},
    {ExprOp::CONV_BACKWARD_DATA, "conv_backward_data", B, 3, 1},
    {ExprOp::CONV_BACKWARD_FILTER, "conv_backward_filter", B, 3, 1},
    {ExprOp::EMBEDDING_BACKWARD, "embedding_backward", B, 3, 1},
    {ExprOp::ELEMENT_COUNT_RATIO, "element_count_ratio", L, 2, 1},
    {ExprOp::TRIGAMMA, "trigamma", E, 1, 1},
    {ExprOp::STRIDED_VIEW_BACKWARD, "strided_view_backward", B, 2, 1},
    {ExprOp::SCAN_PRODUCT_BACKWARD, "scan_product_backward", B, kVariadicArity, 1},
    {ExprOp::LAYER_NORM, "layer_norm", B, 1, 2},
    {ExprOp::RMS_NORM, "rms_norm", B, 1, 2},
    {ExprOp::RMS_NORM_BACKWARD, "rms_norm_backward", B, 3, 1},
    {ExprOp::ROTARY_EMBEDDING, "rotary_embedding", B, 1, 1},
    {ExprOp::ATTENTION, "attention", B, kVariadicArity, 2},
    {ExprOp::ATTENTION_BACKWARD, "attention_backward", B, kVariadicArity, 0},
    {ExprOp::CUDA_KERNEL, "cuda_kernel", B, kVariadicArity, 0},
    {ExprOp::BATCH_NORM, "batch_norm", B, 2, 4},
    {ExprOp::BATCH_NORM_BACKWARD, "batch_norm_backward", B, 4, 1},
};

// Proves that row i describes the op with value i, which is what lets info() index without
// searching.
constexpr bool tableMatchesEnumeration() {
    // A row count that differs from NUM_OPS fails here, for example when an op was added to the
    // enumeration but got no row.
    if (std::size(kOps) != static_cast<size_t>(ExprOp::NUM_OPS))
        return false;
    // Equal counts don't prove equal order. If the ADD and SUB rows (indices 5 and 6) were
    // swapped, the count would still match, but at i = 5 the row would hold value 6 and the check
    // would fail.
    for (size_t i = 0; i < std::size(kOps); ++i)
        if (static_cast<size_t>(kOps[i].op) != i)
            return false;
    return true;
}
// Evaluated by the compiler, so a mismatch breaks the build and costs nothing at run time.
static_assert(tableMatchesEnumeration(), "kOps must list every ExprOp in enumeration order");

// Has no range check: op must be below NUM_OPS, otherwise the read goes past the table.
const OpInfo &info(ExprOp op) { return kOps[static_cast<size_t>(op)]; }

}  // namespace

// Accepts out-of-range values, unlike the other table queries, which makes it usable when printing
// a bad op. The result points to a string literal, so the caller must not free it.
const char *opName(ExprOp op) {
    // The test has to come before info(), which would index with the bad value.
    if (static_cast<size_t>(op) >= std::size(kOps))
        return "<unknown>";
    return info(op).name;
}

// Inverse of opName for ops in the table. The match is exact and case-sensitive: "add" gives ADD,
// while "Add" and the "<unknown>" placeholder give nullopt.
std::optional<ExprOp> opFromName(const std::string &name) {
    // Built once, by the first call; C++ guarantees that concurrent first calls wait for that
    // initialization. Afterwards the map is only read, so lookups need no lock.
    static const std::unordered_map<std::string, ExprOp> byName = [] {
        std::unordered_map<std::string, ExprOp> map;
        for (const OpInfo &row : kOps)
            map.emplace(row.name, row.op);
        return map;
    }();
    // find rather than operator[], which would insert missing names and doesn't compile on a const
    // map.
    auto it = byName.find(name);
    if (it == byName.end())
        return std::nullopt;
    return it->second;
}

// This and the two queries below require a valid op, since they go straight to info().
ExprOpCategory opCategory(ExprOp op) { return info(op).category; }
int opArity(ExprOp op) { return info(op).arity; }
uint32_t opNumOutputs(ExprOp op) { return info(op).numOutputs; }

// True for the view ops that leave the row-major sequence of elements unchanged. Reshaping 2x3 to
// 3x2 still reads 0,1,2,3,4,5, whereas a transpose reads 0,3,1,4,2,5. Being a VIEW is therefore
// not enough: transposes, strided views and broadcasts return false.
bool opKeepsFlatOrder(ExprOp op) {
    return op == ExprOp::RESHAPE || op == ExprOp::SQUEEZE || op == ExprOp::UNSQUEEZE || op == ExprOp::RESHAPE_LIKE;
}

// The category can't answer this, because these ops share ELEMENTWISE with arithmetic such as ADD.
bool isComparisonOrLogicalOp(ExprOp op) {
    switch (op) {
        case ExprOp::EQUAL:
        case ExprOp::NOT_EQUAL:
        case ExprOp::LESS_THAN:
        case ExprOp::LESS_EQUAL:
        case ExprOp::GREATER_THAN:
        case ExprOp::GREATER_EQUAL:
        case ExprOp::LOGICAL_AND:
        case ExprOp::LOGICAL_OR:
        // The only unary op in the group, so a true result doesn't imply two operands.
        case ExprOp::LOGICAL_NOT: return true;
        // A newly added comparison op lands here and returns false without any compile error until
        // it gets its own case.
        default: return false;
    }
}

}  // namespace KavoImplementation
