#pragma once

// What a type rule sees of its node, and the helpers the families' rules share. The rules follow
// the data-type rules of ShapeInference.h; each throws std::runtime_error naming the op.

#include <string>
#include <vector>

#include "DeepLearning/Implementation/Expression/Operations/OperationDeclaration.h"
#include "DeepLearning/Implementation/Expression/ShapeInference.h"

namespace KavoImplementation {

class TypeRuleContext {
   public:
    TypeRuleContext(const PhysicalNode &node,
                    const PhysicalExpression &graph,
                    const InferenceInputs &inputs,
                    const InferredGraph &types,
                    std::vector<ValueType> &results)
        : node(node), graph(graph), inputs(inputs), results(results), what(opName(node.op)), _types(types) {}

    const PhysicalNode &node;
    const PhysicalExpression &graph;
    const InferenceInputs &inputs;
    std::vector<ValueType> &results;  // one per result, set by the rule
    const std::string what;

    const ValueType &in(size_t k) const { return _types.of(node.inputs[k]); }
    ValueType &r() { return results[0]; }

   private:
    const InferredGraph &_types;
};

[[noreturn]] void refuseType(const std::string &message);
std::string typeName(DataType dataType);
std::vector<uint64_t> uintList(const nlohmann::json &value);
// The promoted type of the values that are not weak; weak (constant) values adopt it, fp32 if
// every value is weak.
ValueType promoteValues(const std::vector<const ValueType *> &values);
bool isIntegralConstant(const PhysicalNode &node);
std::vector<uint64_t> squeezeShape(const std::vector<uint64_t> &shape, const std::vector<uint64_t> &axes, const std::string &what);

// Elementwise ops: operands broadcast, types promote, the traits decide bool, integer or fp32.
void inferElementwiseType(TypeRuleContext &c);
// The result has the shape and type of operand k, and is not weak.
template <size_t k>
void inferLikeOperand(TypeRuleContext &c) {
    c.r() = c.in(k);
    c.r().weak = false;
}

// A gradient shaped like its source (operand 1) in the source's type when that is floating, else
// in the upstream gradient's floating type or fp32.
inline void inferGradientLikeSource(TypeRuleContext &c) {
    c.r() = c.in(1);
    c.r().weak = false;
    if (!isFloatingType(c.r().dtype))
        c.r().dtype = isFloatingType(c.in(0).dtype) ? c.in(0).dtype : DataType::FP32;
}
// A gradient scattered into the shape of operand 2, in its type when that is floating, else in
// the upstream gradient's.
inline void inferScatteredGradient(TypeRuleContext &c) {
    c.r() = c.in(2);
    c.r().weak = false;
    if (!isFloatingType(c.r().dtype))
        c.r().dtype = c.in(0).dtype;
}

}  // namespace KavoImplementation
