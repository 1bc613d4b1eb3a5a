/*
 * Builds, checks and serialises the flat node list of an expression graph, where a node may read
 * only nodes placed before it. addRoots walks linked expressions and hands their nodes to addNode,
 * which merges equal ones by canonicalNodeKey. toJson and fromJson convert the list, keeping CUDA
 * kernels apart in a CudaKernelTable and referring to them by index. fromJson ends in validate,
 * which holds each node to the declaration of its operation, and leafNames depends on the order
 * validate enforces. The key index used for merging is a cache: it is empty after loading or
 * kernel replacement, and addNode refills it.
 */
#include <cmath>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "DeepLearning/Implementation/Expression/AttentionGeometry.h"
#include "DeepLearning/Implementation/CudaKernels/CudaKernelExpression.h"
#include "DeepLearning/Implementation/Expression/ExpressionNode.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Expression/Operations/OperationDeclaration.h"

namespace KavoImplementation {

using nlohmann::json;

std::string dataTypeName(DataType dataType) {
    if (dataType == DataType::BOOLEAN)
        return "bool";
    // TF32 is let through although it is no storage type, because a node's compute type may name
    // it.
    if (!isStorageDataType(dataType) && dataType != DataType::TF32)
        throw std::invalid_argument("dataTypeName: not a data type: " + std::to_string(static_cast<int32_t>(dataType)));
    return TensorDescriptor::getElementTypeName(dataType);
}

// Searches by comparing against dataTypeName, so both directions share one spelling. dataTypeName
// throws for a code it does not know, so each code from 10 to 25 has to stay a nameable type; a
// gap would turn an unknown name into an exception instead of nullopt.
std::optional<DataType> dataTypeFromName(const std::string &name) {
    for (int32_t code = 10; code <= 25; ++code) {
        DataType dataType = static_cast<DataType>(code);
        if (dataTypeName(dataType) == name)
            return dataType;
    }
    return std::nullopt;
}

// JSON has no literal for NaN or the infinities, and the library would dump them as null, so they
// travel as strings that doubleFromJson reads back.
json doubleToJson(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    return value;
}

// Accepts exactly the three strings doubleToJson writes; other spellings such as "NaN" or "+inf"
// are refused.
double doubleFromJson(const json &value) {
    if (value.is_number())
        return value.get<double>();
    if (value.is_string()) {
        const std::string &text = value.get_ref<const std::string &>();
        if (text == "nan")
            return std::nan("");
        if (text == "inf")
            return INFINITY;
        if (text == "-inf")
            return -INFINITY;
    }
    throw std::runtime_error("expression JSON: expected a number (or \"nan\", \"inf\", \"-inf\"), got " + value.dump());
}

// A per-node function, where declared, wins over the fixed count. It may return kVariadicArity
// when the attributes do not settle the count, which validate treats as an error.
int nodeArity(const PhysicalNode &node) {
    const Arity &arity = operationDeclaration(node.op).arity;
    return arity.ofNode ? arity.ofNode(node) : arity.fixed;
}

uint32_t nodeNumOutputs(const PhysicalNode &node) {
    const ResultCount &count = operationDeclaration(node.op).numOutputs;
    return count.ofNode ? count.ofNode(node) : count.fixed;
}

// Returns the position of the kernel, adding it on first sight. Backward kernels are added
// recursively after their owner: in an empty table, a kernel with one new backward kernel takes 0,
// the backward one 1, and the next new kernel 2.
uint32_t CudaKernelTable::indexOf(const std::shared_ptr<const CudaKernelExpression> &kernel) {
    auto it = _byIdentity.find(kernel->identityKey());
    if (it != _byIdentity.end())
        return it->second;
    const uint32_t index = static_cast<uint32_t>(_kernels.size());
    _kernels.push_back(kernel);
    // Registered before the recursion, so a backward kernel with an identity already in the table
    // ends the descent instead of being added again.
    _byIdentity.emplace(kernel->identityKey(), index);
    for (const CudaKernelExpression::BackwardKernel &backward : kernel->backwardKernels())
        indexOf(backward.kernel);
    return index;
}

// The index comes from a document, so it is checked at full 64-bit width before use.
std::shared_ptr<const CudaKernelExpression> CudaKernelTable::at(uint64_t index) const {
    if (index >= _kernels.size())
        throw std::runtime_error("expression JSON: a cuda_kernel node refers to kernel " + std::to_string(index) + " of " +
                                 std::to_string(_kernels.size()) + ".");
    return _kernels[index];
}

// Two nodes with equal keys are interchangeable, so everything that affects a node's result has to
// be part of the key. Inputs {0,0} and {2,1} give "(0:0,2:1,)" after the op name; a missing type
// is written as "-".
std::string canonicalNodeKey(const PhysicalNode &node) {
    std::string key = opName(node.op);
    key += '(';
    for (const NodeRef &in : node.inputs)
        key += std::to_string(in.node) + ':' + std::to_string(in.output) + ',';
    key += ')';
    // The library keeps object keys sorted, so the order in which attributes were set does not
    // matter.
    key += node.attributes.dump();
    key += node.outputDType ? dataTypeName(*node.outputDType) : "-";
    key += '/';
    key += node.computeDType ? dataTypeName(*node.computeDType) : "-";
    // The kernel is not part of the attributes; without its identity, different kernels reading
    // the same inputs would be merged into one node.
    if (node.kernel)
        key += "#kernel:" + node.kernel->identityKey();
    return key;
}

// Returns the index of an equal node if there is one, else appends. The inputs must already hold
// indices into this graph, since they are part of the key.
uint32_t PhysicalExpression::addNode(PhysicalNode node) {
    std::string key = canonicalNodeKey(node);
    auto it = _index.find(key);
    if (it != _index.end())
        return it->second;
    // A graph filled directly through nodes, as fromJson and withKernelsReplaced do, has no index
    // yet. It is built here on first need, and the lookup is then repeated; for duplicates emplace
    // keeps the earliest node.
    if (_index.empty() && !nodes.empty())
        for (uint32_t i = 0; i < nodes.size(); ++i)
            _index.emplace(canonicalNodeKey(nodes[i]), i);
    it = _index.find(key);
    if (it != _index.end())
        return it->second;
    uint32_t index = static_cast<uint32_t>(nodes.size());
    nodes.push_back(std::move(node));
    _index.emplace(std::move(key), index);
    return index;
}

std::vector<NodeRef> PhysicalExpression::addRoots(const std::vector<Expression> &roots) {
    // Iterative post-order walk: graphs can be deep chains.
    std::unordered_map<const ExprNode *, uint32_t> placed;
    // One pending node and the position of the next input to visit, standing in for a recursive
    // call.
    struct Frame {
        const ExprNode *node;
        size_t nextInput;
    };
    // One entry per root, in the order given. Roots that are different results of one node share
    // that node and differ only in the output number.
    std::vector<NodeRef> refs;
    for (const Expression &root : roots) {
        if (root.isEmpty())
            throw std::invalid_argument("Expression::outputs: an output is an empty expression.");
        std::vector<Frame> stack{{root.node().get(), 0}};
        while (!stack.empty()) {
            Frame &frame = stack.back();
            // A root may have been placed already while an earlier root was walked.
            if (placed.count(frame.node)) {
                stack.pop_back();
                continue;
            }
            if (frame.nextInput < frame.node->inputs.size()) {
                const ExprNode *child = frame.node->inputs[frame.nextInput++].node().get();
                // The push may reallocate the stack and leave `frame` dangling, so the loop
                // restarts right after it.
                if (!placed.count(child))
                    stack.push_back({child, 0});
                continue;
            }
            // All inputs are placed by now, so at() finds them. For an add reading x twice in an
            // empty graph, x becomes node 0, its second visit is skipped, and the add becomes node
            // 1 with both inputs {0,0}.
            PhysicalNode node;
            node.op = frame.node->op;
            node.attributes = frame.node->attributes;
            node.outputDType = frame.node->outputDType;
            node.computeDType = frame.node->computeDType;
            node.kernel = frame.node->kernel;
            for (const Expression &in : frame.node->inputs)
                node.inputs.push_back({placed.at(in.node().get()), in.outputIndex()});
            // Distinct expression nodes can map to the same index here, when addNode finds them
            // equal by content.
            placed.emplace(frame.node, addNode(std::move(node)));
            stack.pop_back();
        }
        refs.push_back({placed.at(root.node().get()), root.outputIndex()});
    }
    return refs;
}

// Collects the "name" attributes of the `leafOp` nodes that `from` depends on, sorted and without
// duplicates. References in `from` beyond the node list are ignored.
std::vector<std::string> PhysicalExpression::leafNames(ExprOp leafOp, const std::vector<NodeRef> &from) const {
    std::vector<bool> reached(nodes.size(), false);
    for (const NodeRef &ref : from)
        if (ref.node < nodes.size())
            reached[ref.node] = true;
    std::set<std::string> names;
    // Going backwards, all readers of a node are seen before the node itself, so one pass
    // suffices. This holds only while inputs point to earlier nodes.
    for (size_t i = nodes.size(); i-- > 0;) {
        if (!reached[i])
            continue;
        for (const NodeRef &in : nodes[i].inputs)
            reached[in.node] = true;
        if (nodes[i].op == leafOp)
            names.insert(nodes[i].attributes.at("name").get<std::string>());
    }
    return {names.begin(), names.end()};
}

namespace {

[[noreturn]] void fail(size_t nodeIndex, const PhysicalNode &node, const std::string &what) {
    throw std::runtime_error("expression JSON: node " + std::to_string(nodeIndex) + " (" + opName(node.op) + "): " + what);
}

// Checks the JSON type and basic range of one attribute value; rules that span several attributes
// belong to the operation's checkAttributes.
bool attributeHasKind(const json &value, AttrKind kind) {
    // A non-negative integer set from C++ code may be stored as signed, while the parser stores it
    // as unsigned, so both forms count.
    auto isUnsigned = [](const json &v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); };
    switch (kind) {
        case AttrKind::STRING: return value.is_string() && !value.get_ref<const std::string &>().empty();
        case AttrKind::NUMBER:
            try {
                doubleFromJson(value);
                return true;
            } catch (const std::runtime_error &) {
                return false;
            }
        // Unsigned values above INT64_MAX are refused because they do not fit a signed 64-bit
        // integer.
        case AttrKind::INT: return value.is_number_integer() && !(value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX);
        case AttrKind::UINT: return isUnsigned(value);
        case AttrKind::BOOL: return value.is_boolean();
        // An empty array passes, here and for the other list kinds; a minimum length has to be
        // checked elsewhere.
        case AttrKind::UINT_LIST:
            if (!value.is_array())
                return false;
            for (const json &item : value)
                if (!isUnsigned(item))
                    return false;
            return true;
        case AttrKind::INT_LIST:
            if (!value.is_array())
                return false;
            for (const json &item : value)
                if (!item.is_number_integer() || item.get<int64_t>() < INT32_MIN || item.get<int64_t>() > INT32_MAX)
                    return false;
            return true;
        case AttrKind::DTYPE: return value.is_string() && dataTypeFromName(value.get<std::string>()).has_value();
        case AttrKind::SCAN_OP: {
            static const std::set<std::string> names{"sum", "min", "max", "product", "arg_min", "arg_max"};
            return value.is_string() && names.count(value.get<std::string>());
        }
        // Comparing a JSON value of another type with a string yields false, so no is_string test
        // is needed.
        case AttrKind::ALGORITHM: return value == "accurate" || value == "fast";
        case AttrKind::MODE: return value == "channel" || value == "instance";
        // Unlike NUMBER, the items must be plain numbers: "nan" and "inf" are not accepted inside
        // a list.
        case AttrKind::NUMBER_LIST:
            if (!value.is_array())
                return false;
            for (const json &item : value)
                if (!item.is_number())
                    return false;
            return true;
        case AttrKind::LAYOUT: return value.is_string() && attentionLayoutFromName(value.get<std::string>()).has_value();
        case AttrKind::MASK: return value.is_string() && attentionMaskKindFromName(value.get<std::string>()).has_value();
        case AttrKind::ROTARY: return value.is_string() && rotaryScalingKindFromName(value.get<std::string>()).has_value();
    }
    return false;
}

}  // namespace

// Throws std::runtime_error at the first violation. The order of the checks matters, as later ones
// use what earlier ones established.
void PhysicalExpression::validate() const {
    for (size_t i = 0; i < nodes.size(); ++i) {
        const PhysicalNode &node = nodes[i];
        // Comes first, and without fail(), because fail() and the declaration lookups need a known
        // op.
        if (node.op >= ExprOp::NUM_OPS)
            throw std::runtime_error("expression JSON: node " + std::to_string(i) + " has an unknown op.");
        if (!node.attributes.is_object())
            fail(i, node, "attributes must be an object");
        if ((node.op == ExprOp::CUDA_KERNEL) != (node.kernel != nullptr))
            fail(i, node, node.kernel ? "only cuda_kernel nodes carry a kernel" : "the node has no kernel");
        // Arity functions run before the schema check below, so they have to cope with missing or
        // mistyped attributes.
        const int arity = nodeArity(node);
        if (arity == kVariadicArity)
            fail(i, node, "the attributes do not say how many inputs the node takes");
        if (static_cast<int>(node.inputs.size()) != arity)
            fail(i, node, "expected " + std::to_string(arity) + " inputs, got " + std::to_string(node.inputs.size()));
        for (const NodeRef &in : node.inputs) {
            // Refuses self references too, which rules out cycles. It also means the node read
            // below has already passed all checks, so its result count can be relied on.
            if (in.node >= i)
                fail(i, node, "an input refers to node " + std::to_string(in.node) + ", which does not come before it");
            if (in.output >= nodeNumOutputs(nodes[in.node]))
                fail(i, node, "an input refers to result " + std::to_string(in.output) + " of a node with " +
                                  std::to_string(nodeNumOutputs(nodes[in.node])) + " results");
        }
        const std::span<const AttributeRule> schema = operationDeclaration(node.op).attributes;
        for (const AttributeRule &rule : schema) {
            auto it = node.attributes.find(rule.key);
            if (it == node.attributes.end()) {
                if (rule.required)
                    fail(i, node, std::string("missing attribute \"") + rule.key + "\"");
                continue;
            }
            if (!attributeHasKind(*it, rule.kind))
                fail(i, node, std::string("attribute \"") + rule.key + "\" has an invalid value " + it->dump());
        }
        // Unknown attributes are errors, so a misspelt optional attribute is reported rather than
        // silently ignored.
        for (auto it = node.attributes.begin(); it != node.attributes.end(); ++it) {
            bool known = false;
            for (const AttributeRule &rule : schema)
                known |= it.key() == rule.key;
            if (!known)
                fail(i, node, "unknown attribute \"" + it.key() + "\"");
        }
        for (const std::optional<DataType> &dataType : {node.outputDType, node.computeDType})
            if (dataType && (static_cast<int32_t>(*dataType) < 10 || static_cast<int32_t>(*dataType) > 25))
                fail(i, node, "invalid data type");
        // Only the output type has to be storable; the compute type may be a non-storage one such
        // as TF32.
        if (node.outputDType && !isStorageDataType(*node.outputDType))
            fail(i, node, "output_dtype must be a storage data type");
        // Runs last, so the check can count on required attributes being present and of the right
        // kind.
        if (const AttributeCheck check = operationDeclaration(node.op).checkAttributes)
            if (std::optional<std::string> refusal = check(node))
                fail(i, node, *refusal);
    }
}

// Writes nodes in list order, since inputs refer to positions. Empty parts are left out, and
// fromJson treats a missing key as empty.
json PhysicalExpression::toJson(CudaKernelTable *kernels) const {
    json list = json::array();
    for (const PhysicalNode &node : nodes) {
        json entry{{"op", opName(node.op)}};
        if (node.kernel) {
            if (kernels == nullptr)
                throw std::runtime_error("expression JSON: a graph holding CUDA kernels is written with its kernel list.");
            // indexOf may add the kernel and its backward kernels to the table, so the table is
            // complete only once the graph has been written.
            entry["attributes"] = json{{"kernel", kernels->indexOf(node.kernel)}};
        }
        json inputs = json::array();
        for (const NodeRef &in : node.inputs)
            inputs.push_back(json::array({in.node, in.output}));
        if (!inputs.empty())
            entry["inputs"] = std::move(inputs);
        if (!node.attributes.empty() && !node.kernel)
            entry["attributes"] = node.attributes;
        if (node.outputDType)
            entry["output_dtype"] = dataTypeName(*node.outputDType);
        if (node.computeDType)
            entry["compute_dtype"] = dataTypeName(*node.computeDType);
        list.push_back(std::move(entry));
    }
    return list;
}

// Reads the form toJson writes and refuses anything else with std::runtime_error. The kernel table
// must be filled beforehand, as indices are resolved while reading.
PhysicalExpression PhysicalExpression::fromJson(const json &list, const CudaKernelTable *kernels) {
    if (!list.is_array())
        throw std::runtime_error("expression JSON: \"nodes\" must be an array.");
    PhysicalExpression graph;
    for (size_t i = 0; i < list.size(); ++i) {
        const json &entry = list[i];
        std::string where = "expression JSON: node " + std::to_string(i);
        if (!entry.is_object())
            throw std::runtime_error(where + " must be an object.");
        for (auto it = entry.begin(); it != entry.end(); ++it)
            if (it.key() != "op" && it.key() != "inputs" && it.key() != "attributes" && it.key() != "output_dtype" &&
                it.key() != "compute_dtype")
                throw std::runtime_error(where + " has an unknown key \"" + it.key() + "\".");
        auto op = entry.find("op");
        if (op == entry.end() || !op->is_string())
            throw std::runtime_error(where + " has no \"op\" name.");
        std::optional<ExprOp> code = opFromName(op->get<std::string>());
        if (!code)
            throw std::runtime_error(where + " has an unknown op \"" + op->get<std::string>() + "\".");
        PhysicalNode node;
        node.op = *code;
        if (auto inputs = entry.find("inputs"); inputs != entry.end()) {
            if (!inputs->is_array())
                throw std::runtime_error(where + ": \"inputs\" must be an array.");
            for (const json &ref : *inputs) {
                // The range is checked before narrowing to 32 bits: 4294967296 would otherwise
                // become node 0.
                if (!ref.is_array() || ref.size() != 2 || !ref[0].is_number_unsigned() || !ref[1].is_number_unsigned() ||
                    ref[0].get<uint64_t>() > UINT32_MAX || ref[1].get<uint64_t>() > UINT32_MAX)
                    throw std::runtime_error(where + ": each input must be a [node, result] pair of unsigned ints.");
                node.inputs.push_back({ref[0].get<uint32_t>(), ref[1].get<uint32_t>()});
            }
        }
        if (auto attributes = entry.find("attributes"); attributes != entry.end())
            node.attributes = *attributes;
        if (node.op == ExprOp::CUDA_KERNEL) {
            // The conditional yields a copy, not a reference into the attributes, so `index` stays
            // valid when they are replaced below. A missing index becomes null and fails the next
            // test.
            const json &index = node.attributes.is_object() && node.attributes.contains("kernel") ? node.attributes.at("kernel") : json();
            if (!index.is_number_unsigned() || node.attributes.size() != 1)
                throw std::runtime_error(where + ": a cuda_kernel node needs exactly the attribute \"kernel\", an index into the "
                                                 "kernel list.");
            if (kernels == nullptr)
                throw std::runtime_error(where + ": a cuda_kernel node outside an expression definition's kernel list.");
            node.kernel = kernels->at(index.get<uint64_t>());
            // The index has meaning only within the document. In memory the kernel pointer
            // replaces it, and toJson assigns a fresh index.
            node.attributes = json::object();
        }
        for (const char *key : {"output_dtype", "compute_dtype"}) {
            auto it = entry.find(key);
            if (it == entry.end())
                continue;
            std::optional<DataType> dataType = it->is_string() ? dataTypeFromName(it->get<std::string>()) : std::nullopt;
            if (!dataType)
                throw std::runtime_error(where + ": \"" + key + "\" is not a data type name: " + it->dump());
            (std::string(key) == "output_dtype" ? node.outputDType : node.computeDType) = dataType;
        }
        // Appended directly rather than through addNode: merging duplicates would shift positions
        // and break the references of later nodes.
        graph.nodes.push_back(std::move(node));
    }
    // Input references and attributes were only read so far; their meaning is checked here, once
    // the whole list is present.
    graph.validate();
    return graph;
}

}  // namespace KavoImplementation

namespace KavoImplementation {

// Leaves this graph untouched. `replace` is called once per kernel node, even when nodes share a
// kernel, and should not return null, since validate refuses a cuda_kernel node without one.
PhysicalExpression PhysicalExpression::withKernelsReplaced(
    const std::function<std::shared_ptr<const CudaKernelExpression>(const std::shared_ptr<const CudaKernelExpression> &)> &replace) const {
    // The key index is deliberately not copied: its keys contain the identities of the old
    // kernels, and addNode rebuilds it from the new ones.
    PhysicalExpression copy;
    copy.nodes = nodes;
    copy.root = root;
    for (PhysicalNode &node : copy.nodes)
        if (node.kernel)
            node.kernel = replace(node.kernel);
    return copy;
}

}  // namespace KavoImplementation
