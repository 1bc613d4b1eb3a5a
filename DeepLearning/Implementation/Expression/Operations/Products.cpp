// Matrix products: matmul and gemm (alpha * a @ b + beta * c), batched over leading axes.

#include "DeepLearning/Implementation/Expression/Operations/GradientRules.h"
#include "DeepLearning/Implementation/Expression/Operations/Lowerings.h"
#include "DeepLearning/Implementation/Expression/Operations/TypeRules.h"

namespace KavoImplementation {
namespace {

constexpr ExprOpCategory B = ExprOpCategory::LIBRARY;

// Serves matmul and gemm alike: the result shape comes from a and b, and gemm then checks c, alpha
// and beta against it. For example a [7,3,2] with transpose_a and b [7,3,4] give m = 2, ka = kb =
// 3, n = 4 and the result [7,2,4].
void inferProduct(TypeRuleContext &c) {
    const ValueType &a = c.in(0), &b = c.in(1);
    const std::string &what = c.what;
    if (a.shape.size() < 2 || b.shape.size() < 2)
        refuseType(what + " requires operands of rank >= 2, got " + shapeToString(a.shape) + " and " + shapeToString(b.shape) + ".");
    bool ta = c.node.attributes.at("transpose_a").get<bool>(), tb = c.node.attributes.at("transpose_b").get<bool>();
    size_t ra = a.shape.size(), rb = b.shape.size();
    // m and n are the result's rows and columns, ka and kb the contracted sizes. Transposing swaps
    // which of the last two axes supplies each.
    uint64_t m = ta ? a.shape[ra - 1] : a.shape[ra - 2];
    uint64_t ka = ta ? a.shape[ra - 2] : a.shape[ra - 1];
    uint64_t kb = tb ? b.shape[rb - 1] : b.shape[rb - 2];
    uint64_t n = tb ? b.shape[rb - 2] : b.shape[rb - 1];
    if (ka != kb)
        refuseType(what + ": inner dimensions differ: " + shapeToString(a.shape) + (ta ? "^T" : "") + " @ " + shapeToString(b.shape) +
                   (tb ? "^T" : "") + ".");
    ValueType &r = c.r();
    // Only the leading axes broadcast; the last two were already matched by the inner dimension
    // check.
    std::vector<uint64_t> batchA(a.shape.begin(), a.shape.end() - 2), batchB(b.shape.begin(), b.shape.end() - 2);
    r.shape = broadcastShapes(batchA, batchB, what + " batch dimensions");
    r.shape.push_back(m);
    r.shape.push_back(n);
    // A weak operand may be non-floating, since promotion settles its type against the other one.
    // The result type depends on a and b alone, not on gemm's c.
    for (const ValueType *operand : {&a, &b})
        if (!isFloatingType(operand->dtype) && !operand->weak)
            refuseType(what + " requires floating-point operands, got " + typeName(operand->dtype) + ".");
    r.dtype = promoteValues({&a, &b}).dtype;
    if (c.node.op == ExprOp::GEMM) {
        // A copy, so that the swap below leaves the operand's own shape intact for the error
        // message.
        std::vector<uint64_t> cShape = c.in(2).shape;
        if (c.node.attributes.at("transpose_c").get<bool>()) {
            if (cShape.size() < 2)
                refuseType("gemm: transpose_c requires c of rank >= 2, got " + shapeToString(cShape) + ".");
            std::swap(cShape[cShape.size() - 1], cShape[cShape.size() - 2]);
        }
        // c may be stretched to the product but must not enlarge it: [1,4] fits a product of
        // [2,4], while [3,2,4] would broadcast to a larger shape and is refused.
        if (broadcastShapes(cShape, r.shape, what) != r.shape)
            refuseType("gemm: c of shape " + shapeToString(c.in(2).shape) + " does not broadcast to the product's " +
                       shapeToString(r.shape) + ".");
        // Operand 3 is alpha and operand 4 is beta. The element count is tested, not the rank, so
        // a shape of [1] or [1,1] passes.
        for (size_t k : {3, 4})
            if (c.in(k).numElements() != 1)
                refuseType(std::string("gemm: ") + (k == 3 ? "alpha" : "beta") + " must have one element, got shape " +
                           shapeToString(c.in(k).shape) + ".");
    }
}

void productGradient(GradientContext &c) {
    const PhysicalNode &p = c.node();
    const Expression &g = c.g();
    bool ta = p.attributes.at("transpose_a").get<bool>(), tb = p.attributes.at("transpose_b").get<bool>();
    // The backward products run with the compute type the forward node was given.
    std::optional<DataType> compute = p.computeDType;
    auto mm = [&](const Expression &x, const Expression &y, bool tx, bool ty) {
        return Expression::matmul(x, y, tx, ty, compute, std::nullopt, std::nullopt);
    };
    Expression A = c.a(), B = c.b();
    // alpha scales the a and b gradients only; c's is scaled by beta below.
    Expression scaled = g;
    if (p.op == ExprOp::GEMM)
        scaled = g * c.operand(3);
    // The gradient must come out in a's stored layout. With a [2,3], b [3,4] and g [2,4], g @ b^T
    // is [2,3]. If a is stored as [3,2] and transposed, b @ g^T gives [3,2] directly, with no
    // separate transpose.
    Expression gA = !ta ? (!tb ? mm(scaled, B, false, true) : mm(scaled, B, false, false))
                        : (!tb ? mm(B, scaled, false, true) : mm(B, scaled, true, true));
    // The mirror case for b: a^T @ g is [3,2] @ [2,4] = [3,4], and for a transposed b, g^T @ a is
    // [4,2] @ [2,3] = [4,3].
    Expression gB = !tb ? (!ta ? mm(A, scaled, true, false) : mm(A, scaled, false, false))
                        : (!ta ? mm(scaled, A, true, false) : mm(scaled, A, true, true));
    c.toOperand(0, gA);
    c.toOperand(1, gB);
    if (p.op == ExprOp::GEMM) {
        bool tc = p.attributes.at("transpose_c").get<bool>();
        Expression gC = g * c.operand(4);
        // beta * g has the product's layout, so a transposed c needs it turned back.
        c.toOperand(2, tc ? gC.transpose() : gC);
        // The derivative by alpha is the sum of g times the unscaled a @ b. That takes another
        // matrix product, hence it is built only on request.
        if (c.requiresGradient(3))
            c.toOperand(3, (g * mm(A, B, ta, tb)).reduce_sum({}, {SQUEEZE_ALL_AXES}, DataType::FP32));
        if (c.requiresGradient(4)) {
            // c is brought to the product's layout before it is multiplied by g, as in the forward
            // pass.
            Expression cValue = tc ? c.operand(2).transpose() : c.operand(2);
            c.toOperand(4, (g * cValue).reduce_sum({}, {SQUEEZE_ALL_AXES}, DataType::FP32));
        }
    }
}

// Attributes (the expression JSON).
constexpr AttributeRule kGemmAttributes[] = {
    {"transpose_a", AttrKind::BOOL, true},
    {"transpose_b", AttrKind::BOOL, true},
    {"transpose_c", AttrKind::BOOL, true},
};
// The hint is declared for matmul only, so the loader refuses it on a gemm node as an unknown key.
constexpr AttributeRule kMatmulAttributes[] = {
    {"transpose_a", AttrKind::BOOL, true},
    {"transpose_b", AttrKind::BOOL, true},
    {"algorithm_hint", AttrKind::UINT, false},
};

constexpr OperationDeclaration kOperations[] = {
    {ExprOp::MATMUL, "matmul", B, 2, 1, {}, inferProduct, productGradient, kMatmulAttributes, Planning::lowerMatmul},
    {ExprOp::GEMM, "gemm", B, 5, 1, {}, inferProduct, productGradient, kGemmAttributes, Planning::lowerMatmul},
};

}  // namespace

// The array has static storage, as the table's pointers into it require.
std::span<const OperationDeclaration> productOperations() { return kOperations; }

}  // namespace KavoImplementation
