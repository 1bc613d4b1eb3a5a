// Leaves: the values an equation reads (inputs, runtime scalars, constants, an output's current
// contents) and the shape-only element-count ratio differentiation makes.

#include "DeepLearning/Implementation/Expression/Operations/GradientRules.h"
#include "DeepLearning/Implementation/Expression/Operations/TypeRules.h"

namespace KavoImplementation {
namespace {

// Declares the leaves of an equation and the rules that give them types. Inputs and tensor scalars
// are looked up by name among the bindings in the context, runtime scalars and constants have a
// fixed type, and an output accumulator takes the type of its operand. No leaf passes a gradient
// on.
constexpr ExprOpCategory L = ExprOpCategory::LEAF;

void inferInput(TypeRuleContext &c) {
    const std::string &name = c.node.attributes.at("name").get_ref<const std::string &>();
    auto it = c.inputs.tensors.find(name);
    // The iterator is dereferenced just below, so an unbound name has to be refused first.
    if (it == c.inputs.tensors.end())
        refuseType("FusedEquation: no tensor is bound to the input '" + name + "'.");
    c.r().shape = it->second.first;
    c.r().dtype = it->second.second;
}

// Unlike a constant, this scalar is not marked weak.
void inferRuntimeScalar(TypeRuleContext &c) {
    c.r().shape = {1};
    c.r().dtype = DataType::FP32;
}

void inferTensorRuntimeScalar(TypeRuleContext &c) {
    const std::string &name = c.node.attributes.at("name").get_ref<const std::string &>();
    auto it = c.inputs.tensorScalars.find(name);
    if (it == c.inputs.tensorScalars.end())
        refuseType("FusedEquation: no TensorScalarBinding is bound to the tensor runtime scalar '" + name + "'.");
    // The binding supplies only a type; the shape is always one element.
    c.r().shape = {1};
    c.r().dtype = it->second;
}

// A weak fp32 scalar: constants adopt the type of what they meet.
void inferWeakScalar(TypeRuleContext &c) {
    // Next to an fp16 tensor, for example, such a constant counts as fp16 and does not widen the
    // result to fp32. The element-count ratio uses this rule too.
    c.r().shape = {1};
    c.r().dtype = DataType::FP32;
    c.r().weak = true;
}

// Attributes (the expression JSON).
constexpr AttributeRule kNameAttributes[] = {{"name", AttrKind::STRING, true}};
constexpr AttributeRule kValueAttributes[] = {{"value", AttrKind::NUMBER, true}};

// The accumulator and the ratio are the only rows with operands, and both mark them as shape-only.
constexpr OperationDeclaration kOperations[] = {
    {ExprOp::INPUT, "input", L, 0, 1, {}, inferInput, noGradient, kNameAttributes},
    {ExprOp::RUNTIME_SCALAR, "runtime_scalar", L, 0, 1, {}, inferRuntimeScalar, noGradient, kNameAttributes},
    {ExprOp::TENSOR_RUNTIME_SCALAR, "tensor_runtime_scalar", L, 0, 1, {}, inferTensorRuntimeScalar, noGradient, kNameAttributes},
    {ExprOp::CONSTANT, "constant", L, 0, 1, {}, inferWeakScalar, noGradient, kValueAttributes},
    {ExprOp::OUTPUT_ACCUMULATOR, "output_accumulator", L, 1, 1, traits().withShapeOnly(operandAt(0)), inferLikeOperand<0>, noGradient, kNameAttributes},
    {ExprOp::ELEMENT_COUNT_RATIO, "element_count_ratio", L, 2, 1, traits().withShapeOnly(everyOperand()), inferWeakScalar, noGradient},
};

}  // namespace

std::span<const OperationDeclaration> leafOperations() { return kOperations; }

}  // namespace KavoImplementation
