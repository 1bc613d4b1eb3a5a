/*
 * Gathers the families' declarations into one array indexed by ExprOp value and answers lookups by
 * operation or by serialised name from it. The array is built on the first call of table(), and
 * the name map is derived from it on the first opFromName call. It holds pointers, not copies, so
 * the entries a family function returns must have static storage. The accessors at the end read
 * one field each from the same declaration.
 */
#include <array>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "DeepLearning/Implementation/Expression/Operations/OperationDeclaration.h"

namespace KavoImplementation {
namespace {

constexpr size_t kNumOps = static_cast<size_t>(ExprOp::NUM_OPS);
using Table = std::array<const OperationDeclaration *, kNumOps>;

// Every family's entries placed by enumeration value; an operation declared twice or not at all
// is a build fault, refused on first use (and by the engine tests).
Table gather() {
    // The braces null every slot; the duplicate check and the completeness check both rely on null
    // meaning "not declared yet".
    Table table{};
    using Family = std::span<const OperationDeclaration> (*)();
    for (Family family : {leafOperations, arithmeticOperations, comparisonOperations, transcendentalOperations,
                          activationOperations, shapeOperations, productOperations, scanOperations, reductionOperations,
                          normalizationOperations, convolutionOperations, attentionOperations, cudaKernelOperations})
        for (const OperationDeclaration &declaration : family()) {
            const size_t index = static_cast<size_t>(declaration.op);
            // The range test must come first: it guards the read of table[index].
            if (index >= kNumOps || table[index] != nullptr)
                throw std::logic_error(std::string("expression operation '") + declaration.name + "' is declared twice.");
            table[index] = &declaration;
        }
    // A type rule is mandatory here, while a null gradient is accepted and means not
    // differentiable.
    for (size_t index = 0; index < kNumOps; ++index)
        if (table[index] == nullptr || table[index]->inferType == nullptr)
            throw std::logic_error("expression operation " + std::to_string(index) + " has no declaration.");
    return table;
}

const Table &table() {
    // Initialised once, even with concurrent first callers. If gather throws, the static stays
    // uninitialised and the next call tries again.
    static const Table gathered = gather();
    return gathered;
}

}  // namespace

// at() throws std::out_of_range for NUM_OPS or anything above it.
const OperationDeclaration &operationDeclaration(ExprOp op) { return *table().at(static_cast<size_t>(op)); }

std::span<const OperationDeclaration *const> operationDeclarations() { return table(); }

const char *opName(ExprOp op) {
    // Tested before the lookup, which would throw, so a bad value still yields printable text.
    if (static_cast<size_t>(op) >= kNumOps)
        return "<unknown>";
    return operationDeclaration(op).name;
}

std::optional<ExprOp> opFromName(const std::string &name) {
    static const std::unordered_map<std::string, ExprOp> byName = [] {
        std::unordered_map<std::string, ExprOp> map;
        // Names must be distinct: emplace keeps the earlier entry in enumeration order.
        for (const OperationDeclaration *declaration : table())
            map.emplace(declaration->name, declaration->op);
        return map;
    }();
    auto it = byName.find(name);
    if (it == byName.end())
        return std::nullopt;
    return it->second;
}

ExprOpCategory opCategory(ExprOp op) { return operationDeclaration(op).category; }
// Gives kVariadicArity when the declaration holds a rule; the count then has to come from the node
// through arity.ofNode.
int opArity(ExprOp op) { return operationDeclaration(op).arity.fixed; }
// Gives 0 when the declaration holds a rule instead of a fixed count.
uint32_t opNumOutputs(ExprOp op) { return operationDeclaration(op).numOutputs.fixed; }
bool opKeepsFlatOrder(ExprOp op) { return operationDeclaration(op).traits.keepsFlatOrder; }
bool isComparisonOrLogicalOp(ExprOp op) { return operationDeclaration(op).traits.comparisonOrLogical; }
bool opStopsGradient(ExprOp op, size_t operand) { return operationDeclaration(op).traits.stopsGradient.contains(operand); }
bool opShapeOnlyOperand(ExprOp op, size_t operand) { return operationDeclaration(op).traits.shapeOnly.contains(operand); }

}  // namespace KavoImplementation
