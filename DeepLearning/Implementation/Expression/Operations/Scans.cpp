// Scans along the last axis, or along the segments of a ragged row partition (offsets), and the
// engine-internal ops of their gradients.

#include "DeepLearning/Implementation/Expression/Operations/GradientRules.h"
#include "DeepLearning/Implementation/Expression/Operations/Lowerings.h"
#include "DeepLearning/Implementation/Expression/Operations/TypeRules.h"

namespace KavoImplementation {
namespace {

using nlohmann::json;

constexpr ExprOpCategory B = ExprOpCategory::LIBRARY;
// Offsets are indices: no gradient reaches them.
constexpr OperationTraits kSegmented = traits().withStopsGradient(operandAt(1));

// Tells whether operand 1 is an offsets vector; the type rule and the gradient both branch on it.
bool segmented(ExprOp op) { return op == ExprOp::SEGMENTED_SCAN || op == ExprOp::SEGMENTED_SCAN_WITH_INDICES; }

// Shared by the four forward scans. The result keeps the input's shape, and a node with two
// results also gets UINT32 indices of that shape. The results must already be sized when this
// runs, because their count tells whether indices are wanted.
void inferScan(TypeRuleContext &c) {
    const ValueType &x = c.in(0);
    const std::string &what = c.what;
    std::string op = c.node.attributes.at("op").get<std::string>();
    if (!segmented(c.node.op)) {
        // A negative axis counts from the end, so -1 on a rank 3 input becomes 2 and passes the
        // check. Segmented scans declare no axis attribute, which is why it is read in this branch
        // only.
        uint64_t axis = normalizeAxis(c.node.attributes.at("axis").get<int64_t>(), x.shape.size(), what);
        if (axis != x.shape.size() - 1)
            refuseType(what + ": only the last axis can be scanned (axis " + std::to_string(axis) + " of shape " +
                       shapeToString(x.shape) + ").");
    } else {
        const ValueType &offsets = c.in(1);
        // The offsets' type and rank are checked here; their values are not known to a type rule.
        if (offsets.dtype != DataType::UINT32 && offsets.dtype != DataType::UINT64)
            refuseType(what + ": offsets must be UINT32 or UINT64, got " + typeName(offsets.dtype) + ".");
        if (offsets.shape.size() != 1)
            refuseType(what + ": offsets must have rank 1, got shape " + shapeToString(offsets.shape) + ".");
    }
    if (x.dtype == DataType::BOOLEAN)
        refuseType(what + ": cannot scan a BOOLEAN input; cast it to kavo.DataType.uint32 first (or use prefix_count).");
    if (op == "product" && !isFloatingType(x.dtype))
        refuseType(what + ": product scans need a floating-point input, got " + typeName(x.dtype) + ".");
    // The limit matters only when indices are produced, either as the main result or as the second
    // one. Plain sum, product, min and max scans may be longer.
    if (x.numElements() > UINT32_MAX && (op == "arg_min" || op == "arg_max" || c.results.size() == 2))
        refuseType(what + ": UINT32 indices cannot address " + std::to_string(x.numElements()) + " elements.");
    c.r().shape = x.shape;
    // Unlike reductions, scans keep the input type, so an integer sum stays in that integer type.
    c.r().dtype = (op == "arg_min" || op == "arg_max") ? DataType::UINT32 : x.dtype;
    if (c.results.size() == 2)
        c.results[1] = ValueType{x.shape, DataType::UINT32, false};
}

// Chooses the backward operation by the scan's op: a sum is undone by another scan, while min, max
// and product use internal operations. An arg_min or arg_max scan falls through and adds nothing.
void scanGradient(GradientContext &c) {
    const PhysicalNode &p = c.node();
    const Expression &g = c.g();
    std::string op = p.attributes.at("op").get<std::string>();
    bool inclusive = p.attributes.at("inclusive").get<bool>();
    bool isSegmented = segmented(p.op);
    // Plain scans may omit this attribute, so it needs a default; at() would throw.
    bool reverse = p.attributes.value("reverse", false);
    if (op == "sum") {
        // Each input feeds the outputs from its position on, so its gradient is the sum of g in
        // the opposite direction. For g = [1,2,3], a forward inclusive scan gives back [6,5,3]. An
        // exclusive one gives [5,3,0], since an input then misses its own output; this is why
        // inclusive is passed on and reverse is flipped.
        Expression back = isSegmented ? g.segmentedScan(c.b(), ScanOp::SUM, inclusive, !reverse)
                                      : internalOp(ExprOp::SCAN, {g},
                                                   json{{"op", "sum"}, {"axis", -1}, {"inclusive", inclusive}, {"reverse", !reverse}});
        c.toOperand(0, back);
        return;
    }
    if (op == "min" || op == "max") {
        Expression winners;
        if (p.op == ExprOp::SCAN_WITH_INDICES || p.op == ExprOp::SEGMENTED_SCAN_WITH_INDICES)
            winners = c.result(1);
        else if (isSegmented)
            winners = c.a().segmentedScanWithIndices(c.b(), op == "min" ? ScanOp::MIN : ScanOp::MAX, inclusive).second;
        else
            winners = c.a().scanWithIndices(op == "min" ? ScanOp::MIN : ScanOp::MAX, -1, inclusive).second;
        // For a forward inclusive max scan of [1,3,2] the winners are [0,1,1], so g = [1,2,3]
        // accumulates to [1,5,0]. The input is passed for its shape only, as the operation's trait
        // declares.
        c.toOperand(0, internalOp(ExprOp::SCAN_MINMAX_BACKWARD, {g, winners, c.a()}));
        return;
    }
    if (op == "product") {
        // The backward node must carry all three attributes, as its declaration requires them. The
        // segmented flag has to agree with the operand list built next, because the arity rule
        // derives the count from it.
        json attributes{{"inclusive", inclusive}, {"reverse", reverse}, {"segmented", isSegmented}};
        std::vector<Expression> operands{g, c.a()};
        if (isSegmented)
            operands.push_back(c.b());
        c.toOperand(0, internalOp(ExprOp::SCAN_PRODUCT_BACKWARD, operands, attributes));
        return;
    }
    // index scans carry no gradient
}

// Attributes (the expression JSON).
constexpr AttributeRule kScanAttributes[] = {
    {"op", AttrKind::SCAN_OP, true},
    {"axis", AttrKind::INT, true},
    {"inclusive", AttrKind::BOOL, true},
    {"reverse", AttrKind::BOOL, false},
};
constexpr AttributeRule kScanProductBackwardAttributes[] = {
    {"inclusive", AttrKind::BOOL, true},
    {"reverse", AttrKind::BOOL, true},
    {"segmented", AttrKind::BOOL, true},
};
// There is no axis, since the offsets define what is scanned, and reverse must be given, unlike
// for the plain scans.
constexpr AttributeRule kSegmentedScanAttributes[] = {
    {"op", AttrKind::SCAN_OP, true},
    {"inclusive", AttrKind::BOOL, true},
    {"reverse", AttrKind::BOOL, true},
};

// (upstream gradient, x) and, for a segmented scan, its offsets.
int scanProductBackwardArity(const PhysicalNode &node) {
    // Tests presence and type before reading, so a malformed node yields 2 rather than a JSON
    // exception.
    auto it = node.attributes.find("segmented");
    return it != node.attributes.end() && it->is_boolean() && it->get<bool>() ? 3 : 2;
}

// The two backward operations have no gradient rule, so differentiating twice through a min, max
// or product scan is refused. A sum scan's gradient is itself a scan and can be differentiated
// again.
constexpr OperationDeclaration kOperations[] = {
    {ExprOp::SCAN, "scan", B, 1, 1, {}, inferScan, scanGradient, kScanAttributes, Planning::lowerScan},
    {ExprOp::SCAN_WITH_INDICES, "scan_with_indices", B, 1, 2, {}, inferScan, scanGradient, kScanAttributes, Planning::lowerScan},
    {ExprOp::SEGMENTED_SCAN, "segmented_scan", B, 2, 1, kSegmented, inferScan, scanGradient, kSegmentedScanAttributes,
     Planning::lowerScan},
    {ExprOp::SEGMENTED_SCAN_WITH_INDICES, "segmented_scan_with_indices", B, 2, 2, kSegmented, inferScan, scanGradient, kSegmentedScanAttributes,
     Planning::lowerScan},
    // (upstream gradient, winner indices, like): each gradient goes to the element that won.
    {ExprOp::SCAN_MINMAX_BACKWARD, "scan_minmax_backward", B, 3, 1, traits().withShapeOnly(operandAt(2)), inferScatteredGradient, nullptr, {},
     Planning::lowerScanMinMaxBackward},
    // (upstream gradient, x[, offsets]).
    {ExprOp::SCAN_PRODUCT_BACKWARD, "scan_product_backward", B, scanProductBackwardArity, 1, {}, inferGradientLikeSource, nullptr,
     kScanProductBackwardAttributes, Planning::lowerScanProductBackward},
};

}  // namespace

// Returns a view of the static array above, whose entries the table points to.
std::span<const OperationDeclaration> scanOperations() { return kOperations; }

}  // namespace KavoImplementation
