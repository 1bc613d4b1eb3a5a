#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "DeepLearning/Implementation/Expression/Expression.h"

namespace KavoImplementation {

// One node of an expression graph as it is built: immutable once made, shared by every handle and
// every consumer node that refers to it. Attributes are a JSON object in the serialised form.
struct ExprNode {
    ExprOp op = ExprOp::CONSTANT;
    std::vector<Expression> inputs;
    nlohmann::json attributes = nlohmann::json::object();
    std::optional<DataType> outputDType;
    std::optional<DataType> computeDType;

    ExprNode() = default;
    ExprNode(const ExprNode &) = default;
    // Releases long chains of nodes without recursing once per node.
    ~ExprNode();
};

// A reference to one result of a node of a flattened graph.
struct NodeRef {
    uint32_t node = 0;
    uint32_t output = 0;
    bool operator==(const NodeRef &other) const { return node == other.node && output == other.output; }
    bool operator<(const NodeRef &other) const {
        return node < other.node || (node == other.node && output < other.output);
    }
};

// A node of a flattened graph: inputs refer to earlier nodes.
struct PhysicalNode {
    ExprOp op = ExprOp::CONSTANT;
    std::vector<NodeRef> inputs;
    nlohmann::json attributes = nlohmann::json::object();
    std::optional<DataType> outputDType;
    std::optional<DataType> computeDType;
};

// Operand and result counts of one node: fixed by the op, or (variadic ops) by the node's
// attributes. nodeArity returns kVariadicArity when the attributes do not decide it.
int nodeArity(const PhysicalNode &node);
uint32_t nodeNumOutputs(const PhysicalNode &node);

// A flattened expression graph in topological order, with identical subgraphs merged. The form
// that is compiled, differentiated and serialised.
struct PhysicalExpression {
    std::vector<PhysicalNode> nodes;
    // The result that Expression::expression() names; unset for graphs made from Outputs.
    std::optional<NodeRef> root;

    // Appends the graphs of `roots` (deduplicated against the nodes already present) and returns
    // the references of the roots in order.
    std::vector<NodeRef> addRoots(const std::vector<Expression> &roots);
    // Appends a node unless an identical one exists; returns its index.
    uint32_t addNode(PhysicalNode node);

    // Names of INPUT, RUNTIME_SCALAR and TENSOR_RUNTIME_SCALAR leaves reachable from `from`.
    std::vector<std::string> leafNames(ExprOp leafOp, const std::vector<NodeRef> &from) const;

    nlohmann::json toJson() const;
    // Validates as it reads (std::runtime_error naming the fault).
    static PhysicalExpression fromJson(const nlohmann::json &json);
    // Arity, references, attributes and data types of every node (std::runtime_error).
    void validate() const;

   private:
    std::unordered_map<std::string, uint32_t> _index;  // canonical key -> node
};

// Handle text of the canonical key of a node, used to merge identical nodes.
std::string canonicalNodeKey(const PhysicalNode &node);

// Data type names of the serialised form ("fp32", "bool", ...).
std::string dataTypeName(DataType dataType);
std::optional<DataType> dataTypeFromName(const std::string &name);

// Attribute helpers: doubles that may be NaN or infinite are written as strings.
nlohmann::json doubleToJson(double value);
double doubleFromJson(const nlohmann::json &json);

}  // namespace KavoImplementation
