#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "DeepLearning/Implementation/Expression/Expression.h"

namespace KavoImplementation {

class CudaKernelExpression;

// One node of an expression graph as it is built: immutable once made, shared by every handle and
// every consumer node that refers to it. Attributes are a JSON object in the serialised form.
struct ExprNode {
    ExprOp op = ExprOp::CONSTANT;
    std::vector<Expression> inputs;
    nlohmann::json attributes = nlohmann::json::object();
    std::optional<DataType> outputDType;
    std::optional<DataType> computeDType;
    // The kernel a CUDA_KERNEL node runs (saved apart from the node's attributes).
    std::shared_ptr<const CudaKernelExpression> kernel;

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
    std::shared_ptr<const CudaKernelExpression> kernel;  // CUDA_KERNEL nodes
};

// Kernels of a serialised graph: CUDA_KERNEL nodes refer to them by index.
class CudaKernelTable {
   public:
    // The index of a kernel, adding it (and, after it, its backward kernels) when it is new.
    uint32_t indexOf(const std::shared_ptr<const CudaKernelExpression> &kernel);
    const std::vector<std::shared_ptr<const CudaKernelExpression>> &kernels() const { return _kernels; }
    // Loading: the kernels rebuilt from a document's kernel list.
    void setKernels(std::vector<std::shared_ptr<const CudaKernelExpression>> kernels) { _kernels = std::move(kernels); }
    std::shared_ptr<const CudaKernelExpression> at(uint64_t index) const;

   private:
    std::vector<std::shared_ptr<const CudaKernelExpression>> _kernels;
    std::unordered_map<std::string, uint32_t> _byIdentity;
};

// Operand and result counts of one node: fixed by the op, or (variadic ops) by the rule its
// declaration gives over the node's attributes. nodeArity returns kVariadicArity when the
// attributes do not decide it.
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

    // Graphs holding CUDA kernels are written with a kernel table (nodes refer to its entries).
    nlohmann::json toJson(CudaKernelTable *kernels = nullptr) const;
    // Validates as it reads (std::runtime_error naming the fault).
    static PhysicalExpression fromJson(const nlohmann::json &json, const CudaKernelTable *kernels = nullptr);
    // A deep copy whose CUDA_KERNEL nodes run `replace(kernel)` instead.
    PhysicalExpression withKernelsReplaced(
        const std::function<std::shared_ptr<const CudaKernelExpression>(const std::shared_ptr<const CudaKernelExpression> &)> &replace) const;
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
