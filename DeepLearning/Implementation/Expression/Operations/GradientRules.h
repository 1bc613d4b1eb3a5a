#pragma once

// What a gradient rule sees of its node during differentiation (Autodiff.cpp walks the graph),
// and the engine-internal ops the rules build their gradients with.

#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Expression/ExpressionNode.h"
#include "DeepLearning/Implementation/Expression/Operations/OperationDeclaration.h"

namespace KavoImplementation {

class GradientContext {
   public:
    GradientContext(uint32_t nodeIndex, const PhysicalNode &node, const std::vector<std::optional<Expression>> &upstream)
        : _nodeIndex(nodeIndex), _node(node), _upstream(upstream) {}
    virtual ~GradientContext() = default;

    uint32_t nodeIndex() const { return _nodeIndex; }
    const PhysicalNode &node() const { return _node; }
    const nlohmann::json &attributes() const { return _node.attributes; }
    std::string what() const { return opName(_node.op); }
    // The upstream gradient of result k, if it has one; g() is result 0's.
    const std::optional<Expression> &upstream(size_t k) const { return _upstream[k]; }
    const Expression &g() const { return *_upstream[0]; }

    // Forward values: operand k, and result k of this node (read from a saved input when the
    // forward pass kept it, so that it is not computed again).
    virtual Expression operand(size_t k) const = 0;
    virtual Expression result(uint32_t k = 0) const = 0;
    Expression a() const { return operand(0); }
    Expression b() const { return operand(1); }
    // Whether operand k leads to an input being differentiated.
    virtual bool requiresGradient(size_t k) const = 0;
    // Adds a contribution to operand k's gradient, reduced over the axes the operand was
    // broadcast along (toOperand) or as it is (add: it already has the operand's shape).
    virtual void toOperand(size_t k, const Expression &gradient) = 0;
    virtual void add(size_t k, const Expression &gradient) = 0;

   private:
    uint32_t _nodeIndex;
    const PhysicalNode &_node;
    const std::vector<std::optional<Expression>> &_upstream;
};

[[noreturn]] void refuseGradient(const std::string &message);

Expression internalOp(ExprOp op, std::vector<Expression> inputs, nlohmann::json attributes = nlohmann::json::object());
inline Expression sumToLike(const Expression &g, const Expression &like) { return internalOp(ExprOp::SUM_TO_LIKE, {g, like}); }
inline Expression reshapeLike(const Expression &g, const Expression &like) { return internalOp(ExprOp::RESHAPE_LIKE, {g, like}); }
inline Expression broadcastLike(const Expression &g, const Expression &like) { return internalOp(ExprOp::BROADCAST_LIKE, {g, like}); }
Expression expandReducedLike(const Expression &g, const Expression &like, const nlohmann::json &attributes);
inline Expression zeroLike(const Expression &like) { return broadcastLike(Expression(0.0), like); }
inline Expression maskedBy(const Expression &condition, const Expression &g) {
    return Expression::where(condition, g, Expression(0.0));
}

// For operations whose operands receive no gradient (leaves, comparisons, rounding, indices).
inline void noGradient(GradientContext &) {}

}  // namespace KavoImplementation
