#pragma once

// One declaration per operation of the expression language: its serialised name, its kind, its
// operand and result counts, the traits the compiler asks about, its type and shape rule, its
// gradient, its attributes and how the planner lowers it. Each family of operations declares its
// entries in a file of its own in this folder; OperationTable.cpp gathers them, and every ExprOp
// must be declared exactly once.
//
// The lowerings themselves live with the planner (Planning/Lower<Family>.cpp, named in
// Lowerings.h) and the kernels in Kernels/: an entry only points at them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "DeepLearning/Implementation/Expression/ExprOp.h"

namespace KavoImplementation {

class TypeRuleContext;
class GradientContext;
struct PhysicalNode;
namespace Planning {
class Lowering;
}

// Operand positions: those listed (below 32) and, optionally, every position from one on.
struct OperandSet {
    uint32_t listed = 0;
    uint32_t from = UINT32_MAX;
    constexpr bool contains(size_t k) const { return k >= from || (k < 32 && ((listed >> k) & 1u) != 0); }
};
constexpr OperandSet operandAt(uint32_t k) { return {1u << k, UINT32_MAX}; }
constexpr OperandSet operandsFrom(uint32_t k) { return {0, k}; }
constexpr OperandSet everyOperand() { return {0, 0}; }

struct OperationTraits {
    // The result is BOOLEAN whatever the operands are.
    bool comparisonOrLogical = false;
    // Integer operands give an integer result; other elementwise ops of integers compute in fp32.
    bool keepsIntegerType = false;
    // Boolean operands give a boolean result (min and max of booleans).
    bool keepsBooleanType = false;
    // Carries a value through unchanged in flat order (reshape and singleton squeezes).
    bool keepsFlatOrder = false;
    // Operands no gradient flows back to (conditions, indices, masks).
    OperandSet stopsGradient;
    // Operands that give a shape only: their values are never read.
    OperandSet shapeOnly;
    // The gradient rule runs when any result has an upstream gradient, not only the first: it
    // refuses gradients of results that cannot be differentiated.
    bool gradientOfEveryResult = false;

    constexpr OperationTraits withComparisonOrLogical() const { return with(&OperationTraits::comparisonOrLogical); }
    constexpr OperationTraits withKeepsIntegerType() const { return with(&OperationTraits::keepsIntegerType); }
    constexpr OperationTraits withKeepsBooleanType() const { return with(&OperationTraits::keepsBooleanType); }
    constexpr OperationTraits withKeepsFlatOrder() const { return with(&OperationTraits::keepsFlatOrder); }
    constexpr OperationTraits withGradientOfEveryResult() const { return with(&OperationTraits::gradientOfEveryResult); }
    constexpr OperationTraits withStopsGradient(OperandSet operands) const {
        OperationTraits traits = *this;
        traits.stopsGradient = operands;
        return traits;
    }
    constexpr OperationTraits withShapeOnly(OperandSet operands) const {
        OperationTraits traits = *this;
        traits.shapeOnly = operands;
        return traits;
    }

   private:
    constexpr OperationTraits with(bool OperationTraits::*flag) const {
        OperationTraits traits = *this;
        traits.*flag = true;
        return traits;
    }
};
// No traits; add them with the with... methods: traits().withStopsGradient(operandAt(0)).
constexpr OperationTraits traits() { return {}; }

// The attributes a node of an operation carries in the expression JSON, with their kinds; the
// loader refuses a missing required attribute, a value of the wrong kind and an unknown key.
enum class AttrKind { STRING, NUMBER, INT, UINT, BOOL, UINT_LIST, INT_LIST, DTYPE, SCAN_OP, ALGORITHM, MODE, NUMBER_LIST, LAYOUT, MASK, ROTARY };
struct AttributeRule {
    const char *key;
    AttrKind kind;
    bool required;
};

// The refusal of a node whose attributes have the declared kinds (the loader checked those) but
// values the operation cannot take, such as a stride below one; nullopt when it takes them.
using AttributeCheck = std::optional<std::string> (*)(const PhysicalNode &);

// The operand count of one node of an operation whose node attributes decide it; kVariadicArity
// when they do not say.
using ArityRule = int (*)(const PhysicalNode &);
// The result count of one node of an operation whose node decides it.
using ResultCountRule = uint32_t (*)(const PhysicalNode &);

// An operand count: fixed by the operation, or a rule over the node (nodeArity).
struct Arity {
    int fixed = kVariadicArity;
    ArityRule ofNode = nullptr;
    constexpr Arity(int count) : fixed(count) {}
    constexpr Arity(ArityRule rule) : ofNode(rule) {}
};
// A result count: fixed by the operation, or a rule over the node (nodeNumOutputs).
struct ResultCount {
    uint32_t fixed = 0;
    ResultCountRule ofNode = nullptr;
    constexpr ResultCount(int count) : fixed(static_cast<uint32_t>(count)) {}
    constexpr ResultCount(ResultCountRule rule) : ofNode(rule) {}
};

// Sets the type and shape of each result of a node from its operands' (ShapeInference.h).
using TypeRule = void (*)(TypeRuleContext &);
// Adds the gradient of each operand of a node from the upstream gradients of its results.
using GradientRule = void (*)(GradientContext &);
// Plans the stage of library node `node` of the lowering's graph, with the operands and absorbed
// nodes its fold recorded: its family's lowering (Lowerings.h).
using LibraryLowering = void (*)(Planning::Lowering &, uint32_t node);
// The lowering of every operation that is not a library one: the planner places leaves and views
// itself and joins elementwise operations into fused kernels.
constexpr LibraryLowering kNoLibraryLowering = nullptr;

struct OperationDeclaration {
    ExprOp op;
    const char *name;  // serialised: never rename one
    ExprOpCategory category;
    Arity arity;
    ResultCount numOutputs;
    OperationTraits traits;
    TypeRule inferType;
    // nullptr: refused as not differentiable.
    GradientRule gradient;
    std::span<const AttributeRule> attributes = {};
    // Every LIBRARY operation has one; the others have kNoLibraryLowering.
    LibraryLowering lowering = kNoLibraryLowering;
    // nullptr: every value of the declared kinds is taken.
    AttributeCheck checkAttributes = nullptr;
};

const OperationDeclaration &operationDeclaration(ExprOp op);
// Every declaration, in enumeration order.
std::span<const OperationDeclaration *const> operationDeclarations();

// The families, one file each.
std::span<const OperationDeclaration> leafOperations();
std::span<const OperationDeclaration> arithmeticOperations();
std::span<const OperationDeclaration> comparisonOperations();
std::span<const OperationDeclaration> transcendentalOperations();
std::span<const OperationDeclaration> activationOperations();
std::span<const OperationDeclaration> shapeOperations();
std::span<const OperationDeclaration> productOperations();
std::span<const OperationDeclaration> scanOperations();
std::span<const OperationDeclaration> reductionOperations();
std::span<const OperationDeclaration> normalizationOperations();
std::span<const OperationDeclaration> convolutionOperations();
std::span<const OperationDeclaration> attentionOperations();
std::span<const OperationDeclaration> cudaKernelOperations();

}  // namespace KavoImplementation
