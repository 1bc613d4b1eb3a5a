#include "DeepLearning/Implementation/Expression/Planner.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "DeepLearning/Implementation/CudaKernels/CudaKernelExpression.h"
#include "DeepLearning/Implementation/Kernels/Elementwise/FusedKernel.h"
#include "DeepLearning/Implementation/Kernels/KernelSupport.h"
#include "DeepLearning/Implementation/Kernels/LibraryKernels.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/CheckedArithmetic.h"
#include "Utilities/Common/ThreadPool.h"

namespace KavoImplementation {

using nlohmann::json;

namespace {

constexpr size_t kMaxRank = 16;

[[noreturn]] void refuse(const std::string &message) { throw std::runtime_error(message); }

// Node i of `nodes` is relu(from), or max(from, 0) as a layer's relu activation writes it (both
// pass a NaN on), computed in its input's type; with `ownOutputType`, the node may carry an output
// type of its own.
bool isReluOf(const std::vector<PhysicalNode> &nodes, uint32_t i, uint32_t from, bool ownOutputType) {
    auto elementwise = [&](uint32_t index, ExprOp op) {
        const PhysicalNode &node = nodes[index];
        return node.op == op && !node.computeDType && (ownOutputType || !node.outputDType);
    };
    if (elementwise(i, ExprOp::RELU))
        return true;
    const PhysicalNode &node = nodes[i];
    if (!elementwise(i, ExprOp::MAX) || node.inputs.size() != 2 || node.inputs[0].node != from)
        return false;
    const PhysicalNode &zero = nodes[node.inputs[1].node];
    return zero.op == ExprOp::CONSTANT && !zero.outputDType && doubleFromJson(zero.attributes.at("value")) == 0.0;
}

uint64_t saturatingProduct(std::initializer_list<uint64_t> factors) {
    bool overflowed = false;
    uint64_t result = 1;
    for (uint64_t f : factors)
        result = Kavo::multiplyChecked(result, f, overflowed);
    return overflowed ? UINT64_MAX : result;
}
uint64_t saturatingSum(uint64_t a, uint64_t b) {
    bool overflowed = false;
    uint64_t sum = Kavo::addChecked(a, b, overflowed);
    return overflowed ? UINT64_MAX : sum;
}

// A materialised value seen through strides: element (c_0, ..., c_r-1) of `shape` is
// buffer[offset + sum(c_d * strides[d])].
struct BufferView {
    uint32_t buffer = 0;
    uint64_t offset = 0;
    std::vector<uint64_t> shape;
    std::vector<int64_t> strides;
};

std::vector<int64_t> denseStrides(const std::vector<uint64_t> &shape) {
    std::vector<uint64_t> strides = rowMajorStrides(shape);
    return {strides.begin(), strides.end()};
}

bool isDense(const BufferView &view) {
    std::vector<int64_t> dense = denseStrides(view.shape);
    for (size_t d = 0; d < view.shape.size(); ++d)
        if (view.shape[d] != 1 && view.strides[d] != dense[d])
            return false;
    return true;
}

// The same elements under another shape, when only unit axes move or the view is dense.
std::optional<BufferView> reshapeView(const BufferView &view, const std::vector<uint64_t> &shape) {
    BufferView result{view.buffer, view.offset, shape, {}};
    if (isDense(view)) {
        result.strides = denseStrides(shape);
        return result;
    }
    std::vector<uint64_t> sourceExtents, targetExtents;
    std::vector<int64_t> sourceStrides;
    for (size_t d = 0; d < view.shape.size(); ++d)
        if (view.shape[d] != 1) {
            sourceExtents.push_back(view.shape[d]);
            sourceStrides.push_back(view.strides[d]);
        }
    for (uint64_t extent : shape)
        if (extent != 1)
            targetExtents.push_back(extent);
    if (sourceExtents != targetExtents)
        return std::nullopt;
    size_t next = 0;
    for (uint64_t extent : shape)
        result.strides.push_back(extent == 1 ? 0 : sourceStrides[next++]);
    return result;
}

BufferView broadcastView(const BufferView &view, const std::vector<uint64_t> &shape) {
    BufferView result{view.buffer, view.offset, shape, std::vector<int64_t>(shape.size(), 0)};
    const size_t shift = shape.size() - view.shape.size();
    for (size_t d = 0; d < view.shape.size(); ++d)
        result.strides[shift + d] = view.shape[d] == 1 ? 0 : view.strides[d];
    return result;
}

struct Value {
    enum class Kind { NONE, FUSED, BUFFER, SCALAR } kind = Kind::NONE;
    int group = -1;
    std::optional<uint32_t> stored;  // FUSED: the buffer its group stores it to
    BufferView view;                 // BUFFER
    ScalarSource scalar;             // SCALAR
    int ready = -1;                  // index of the stage after which it can be read
};

struct Group {
    int stage = 0;
    uint64_t numElements = 0;
    std::vector<NodeRef> members;  // in topological order
    bool wide = false;
};

class Planner {
   public:
    Planner(const PhysicalOutputs &outputs, const InferenceInputs &inputs,
            const std::map<std::string, std::vector<uint64_t>> &requested, int32_t deviceNum)
        : _outputs(outputs), _graph(*outputs.expression), _inputs(inputs), _requested(requested), _deviceNum(deviceNum) {}

    std::shared_ptr<CompiledPlan> plan() {
        _types = inferTypes(_graph, _inputs);
        _plan = std::make_shared<CompiledPlan>();
        for (const auto &[name, shape] : _requested) {
            bool known = false;
            for (const auto &[outputName, ref] : _outputs.outputs)
                known |= outputName == name;
            if (!known)
                refuse("FusedEquation: a shape was requested for '" + name + "', which is not an output of the equation.");
        }
        markNeeded();
        createOutputBuffers();
        foldEpilogues();
        foldNormalizationScales();
        foldBatchNorms();
        foldSummedProducts();
        foldNormalizationAffines();
        foldNormalizationColumnSums();
        _values.assign(_graph.nodes.size(), {});
        for (uint32_t i = 0; i < _graph.nodes.size(); ++i)
            if (_needed[i])
                planNode(i);
        finishOutputs();
        emitStages();
        return _plan;
    }

   private:
    // ---------------------------------------------------------------- analysis
    static bool shapeOnlyOperand(ExprOp op, size_t k) {
        switch (op) {
            case ExprOp::OUTPUT_ACCUMULATOR: return k == 0;
            case ExprOp::ELEMENT_COUNT_RATIO: return true;
            case ExprOp::SUM_TO_LIKE:
            case ExprOp::BROADCAST_LIKE:
            case ExprOp::RESHAPE_LIKE:
            case ExprOp::EXPAND_REDUCED_LIKE: return k == 1;
            case ExprOp::STRIDED_VIEW_BACKWARD: return k == 1;
            case ExprOp::SCATTER_ALONG_AXIS:
            case ExprOp::SCAN_MINMAX_BACKWARD:
            case ExprOp::CONV_BACKWARD_DATA:
            case ExprOp::CONV_BACKWARD_FILTER:
            case ExprOp::EMBEDDING_BACKWARD: return k == 2;
            default: return false;
        }
    }

    void markNeeded() {
        _needed.assign(_graph.nodes.size(), false);
        _uses.assign(_graph.nodes.size(), 0);
        for (const auto &[name, ref] : _outputs.outputs)
            _needed[ref.node] = true;
        for (size_t i = _graph.nodes.size(); i-- > 0;) {
            if (!_needed[i])
                continue;
            const PhysicalNode &node = _graph.nodes[i];
            for (size_t k = 0; k < node.inputs.size(); ++k)
                if (!shapeOnlyOperand(node.op, k)) {
                    _needed[node.inputs[k].node] = true;
                    ++_uses[node.inputs[k].node];
                }
        }
        for (const auto &[name, ref] : _outputs.outputs)
            ++_uses[ref.node];
    }

    void createOutputBuffers() {
        for (const auto &[name, ref] : _outputs.outputs) {
            const ValueType &type = _types.of(ref);
            std::vector<uint64_t> shape = type.shape;
            if (auto it = _requested.find(name); it != _requested.end()) {
                bool overflowed = false;
                if (Kavo::productChecked(it->second, overflowed) != type.numElements() || overflowed || it->second.empty())
                    refuse("FusedEquation: the requested shape " + shapeToString(it->second) + " for output '" + name + "' has " +
                           std::to_string(Kavo::productChecked(it->second, overflowed)) + " elements; the output " +
                           shapeToString(type.shape) + " has " + std::to_string(type.numElements()) + ".");
                shape = it->second;
            }
            if (!isStorageDataType(type.dtype))
                refuse("FusedEquation: output '" + name + "' has the compute-only type tf32.");
            uint32_t buffer = addBuffer(PlanBuffer::Role::OUTPUT, name, shape, type.dtype);
            _plan->outputs.emplace_back(name, buffer);
            if (!_outputBuffer.count(ref))
                _outputBuffer[ref] = buffer;
        }
        // An output that only converts a library stage's result to the type it already has (an
        // input's gradient that needs no reduction) is written by that stage directly.
        for (const auto &[name, ref] : _outputs.outputs) {
            NodeRef current = ref;
            while (current.output == 0) {
                const PhysicalNode &node = _graph.nodes[current.node];
                const bool identity = (node.op == ExprOp::CAST && !node.computeDType) || node.op == ExprOp::SUM_TO_LIKE;
                if (!identity)
                    break;
                const NodeRef source = node.inputs[0];
                const ValueType &from = _types.of(source), &to = _types.of(current);
                if (from.dtype != to.dtype || from.shape != to.shape || _outputBuffer.count(source))
                    break;
                if (opCategory(_graph.nodes[source.node].op) == ExprOpCategory::LIBRARY && source.output == 0)
                    _outputBuffer[source] = _outputBuffer.at(ref);
                current = source;
            }
        }
    }

    // What a matmul stage computes after the product, block by block as the BLAS writes it:
    // cast(residual + relu(product + bias)), each step optional, taken over from the elementwise
    // nodes that would otherwise read the product back in separate passes.
    struct MatmulFold {
        std::optional<NodeRef> bias, residual;  // the operands
        std::optional<uint32_t> biasAdd;        // the node of product + bias
        uint8_t activation = 0;                 // 1 relu
        bool keepPreActivation = false;         // product + bias is read elsewhere too: stored as well
        std::vector<uint32_t> absorbed;         // the nodes the stage computes, in order
        uint32_t last = 0;                      // the node whose value the stage writes
    };

    // Whether node j's value is computed from a node of `targets` (j itself counts); nodes before
    // the earliest target cannot be. Without followShapeOperands, operands that only give a shape
    // are not followed.
    bool dependsOn(uint32_t j, const std::set<uint32_t> &targets, bool followShapeOperands = true) const {
        if (targets.empty())
            return false;
        const uint32_t first = *targets.begin();
        std::vector<uint32_t> pending{j};
        std::set<uint32_t> seen;
        while (!pending.empty()) {
            const uint32_t k = pending.back();
            pending.pop_back();
            if (k < first || !seen.insert(k).second)
                continue;
            if (targets.count(k))
                return true;
            const PhysicalNode &node = _graph.nodes[k];
            for (size_t q = 0; q < node.inputs.size(); ++q)
                if (followShapeOperands || !shapeOnlyOperand(node.op, q))
                    pending.push_back(node.inputs[q].node);
        }
        return false;
    }

    // The nodes and results the equation's outputs name.
    std::set<NodeRef> outputRefSet() const {
        std::set<NodeRef> refs;
        for (const auto &[name, ref] : _outputs.outputs)
            refs.insert(ref);
        return refs;
    }

    // For each node, the needed nodes that read its results (its first result only, with
    // firstResultOnly), shape-only operands aside.
    std::vector<std::vector<uint32_t>> readersOfResults(bool firstResultOnly) const {
        std::vector<std::vector<uint32_t>> readers(_graph.nodes.size());
        for (uint32_t j = 0; j < _graph.nodes.size(); ++j) {
            if (!_needed[j])
                continue;
            const PhysicalNode &node = _graph.nodes[j];
            for (size_t k = 0; k < node.inputs.size(); ++k)
                if (!shapeOnlyOperand(node.op, k) && (!firstResultOnly || node.inputs[k].output == 0))
                    readers[node.inputs[k].node].push_back(j);
        }
        return readers;
    }

    void foldEpilogues() {
        const std::set<NodeRef> outputRefs = outputRefSet();
        const std::vector<std::vector<uint32_t>> consumers = readersOfResults(false);
        auto plainElementwise = [&](uint32_t i, ExprOp op) {
            const PhysicalNode &node = _graph.nodes[i];
            return node.op == op && !node.outputDType && !node.computeDType;
        };
        // The single consumer of node i, when nothing else (an output included) reads it.
        auto onlyConsumer = [&](uint32_t i) -> std::optional<uint32_t> {
            if (_uses[i] != 1 || outputRefs.count({i, 0}) || consumers[i].size() != 1)
                return std::nullopt;
            return consumers[i][0];
        };
        auto sameType = [&](uint32_t a, uint32_t b) {
            const ValueType &x = _types.types[a][0], &y = _types.types[b][0];
            return x.dtype == y.dtype && x.shape == y.shape;
        };
        // The operand of the binary node `node` other than `from`, when it reads nothing the stage
        // computes (nodes are in topological order: none before the product can).
        auto otherOperand = [&](uint32_t node, uint32_t from, uint32_t product,
                                const std::vector<uint32_t> &absorbed) -> std::optional<NodeRef> {
            const std::vector<NodeRef> &inputs = _graph.nodes[node].inputs;
            if (inputs.size() != 2 || (inputs[0].node == from) == (inputs[1].node == from))
                return std::nullopt;
            const NodeRef other = inputs[0].node == from ? inputs[1] : inputs[0];
            std::set<uint32_t> produced(absorbed.begin(), absorbed.end());
            produced.insert(product);
            if (dependsOn(other.node, produced))
                return std::nullopt;
            return other;
        };
        auto plainReluOf = [&](uint32_t i, uint32_t from) { return isReluOf(_graph.nodes, i, from, false); };
        for (uint32_t i = 0; i < _graph.nodes.size(); ++i) {
            const PhysicalNode &node = _graph.nodes[i];
            if (!_needed[i] || (node.op != ExprOp::MATMUL && node.op != ExprOp::GEMM))
                continue;
            const ValueType &t = _types.types[i][0];
            const bool laneType = t.dtype == DataType::FP32 || t.dtype == DataType::FP64;
            MatmulFold fold;
            uint32_t current = i;
            std::optional<uint32_t> next = onlyConsumer(i);
            if (laneType && next && plainElementwise(*next, ExprOp::ADD) && sameType(*next, i)) {
                std::optional<NodeRef> bias = otherOperand(*next, i, i, fold.absorbed);
                if (bias && type(*bias).dtype == t.dtype && type(*bias).numElements() == t.shape.back() &&
                    type(*bias).shape.back() == t.shape.back()) {
                    fold.bias = bias;
                    fold.biasAdd = *next;
                    current = *next;
                    fold.absorbed.push_back(current);
                }
            }
            // The activation may read product + bias that is also kept (a training pass's
            // pre-activation), and otherwise only a product nothing else reads.
            std::optional<uint32_t> activation;
            if (fold.biasAdd) {
                for (uint32_t consumer : consumers[current])
                    if (plainReluOf(consumer, current) && sameType(consumer, current))
                        activation = consumer;
                if (activation && (_uses[current] > 1 || outputRefs.count({current, 0})))
                    fold.keepPreActivation = true;
            } else if ((next = onlyConsumer(current)) && plainReluOf(*next, current) && sameType(*next, current)) {
                activation = next;
            }
            if (activation) {
                fold.activation = 1;
                current = *activation;
                fold.absorbed.push_back(current);
            }
            if (laneType && (next = onlyConsumer(current)) && plainElementwise(*next, ExprOp::ADD) && sameType(*next, current)) {
                std::optional<NodeRef> residual = otherOperand(*next, current, i, fold.absorbed);
                if (residual && type(*residual).dtype == t.dtype && type(*residual).shape == t.shape) {
                    fold.residual = residual;
                    current = *next;
                    fold.absorbed.push_back(current);
                }
            }
            // A cast to the type the value already has is no step of its own.
            if (current != i && (next = onlyConsumer(current)) && plainElementwise(*next, ExprOp::CAST) && sameType(*next, current)) {
                current = *next;
                fold.absorbed.push_back(current);
            }
            if (current == i)
                continue;
            fold.last = current;
            _epilogueOf[i] = std::move(fold);
        }
        // A convolution gradient writes straight into the same-type steps after it (the sum to
        // the shape it already has, a cast to its own type) instead of a pass copying it there.
        for (uint32_t i = 0; i < _graph.nodes.size(); ++i) {
            const PhysicalNode &node = _graph.nodes[i];
            if (!_needed[i] || (node.op != ExprOp::CONV_BACKWARD_DATA && node.op != ExprOp::CONV_BACKWARD_FILTER))
                continue;
            MatmulFold fold;
            uint32_t current = i;
            for (std::optional<uint32_t> next; (next = onlyConsumer(current)) && sameType(*next, current) &&
                                               (plainElementwise(*next, ExprOp::SUM_TO_LIKE) || plainElementwise(*next, ExprOp::CAST));) {
                current = *next;
                fold.absorbed.push_back(current);
            }
            if (current == i)
                continue;
            fold.last = current;
            _epilogueOf[i] = std::move(fold);
        }
        // An output type on a node whose operands and result have the conv's type converts nothing
        // (a layer's output typed with its own data type).
        auto typedElementwise = [&](uint32_t i, ExprOp op) {
            const PhysicalNode &node = _graph.nodes[i];
            return node.op == op && !node.computeDType;
        };
        auto reluOf = [&](uint32_t i, uint32_t from) { return isReluOf(_graph.nodes, i, from, true); };
        // A forward convolution takes over its per-channel bias and a relu after it, also through
        // a reshape that keeps the batch and channel axes (a 1-d convolution runs as a 2-d one of
        // height 1): the reshape only renames the buffer the stage writes.
        for (uint32_t i = 0; i < _graph.nodes.size(); ++i) {
            const PhysicalNode &node = _graph.nodes[i];
            if (!_needed[i] || (node.op != ExprOp::CONV2D && node.op != ExprOp::CONV3D) || node.computeDType || node.outputDType)
                continue;
            const ValueType &t = _types.types[i][0];
            if ((t.dtype != DataType::FP32 && t.dtype != DataType::FP64) || t.shape.size() < 3)
                continue;
            MatmulFold fold;
            uint32_t current = i;
            std::optional<uint32_t> next = onlyConsumer(i);
            if (next && opKeepsFlatOrder(_graph.nodes[*next].op) && !_graph.nodes[*next].outputDType &&
                !_graph.nodes[*next].computeDType) {
                const ValueType &r = _types.types[*next][0];
                if (r.dtype == t.dtype && r.shape.size() >= 3 && r.shape[0] == t.shape[0] && r.shape[1] == t.shape[1]) {
                    current = *next;
                    fold.absorbed.push_back(current);
                    next = onlyConsumer(current);
                }
            }
            if (!next || !typedElementwise(*next, ExprOp::ADD) || !sameType(*next, current))
                continue;
            const std::vector<uint64_t> &shape = _types.types[current][0].shape;
            std::optional<NodeRef> bias = otherOperand(*next, current, i, fold.absorbed);
            if (!bias || type(*bias).dtype != t.dtype || type(*bias).shape.size() != shape.size())
                continue;
            const std::vector<uint64_t> &biasShape = type(*bias).shape;
            bool perChannel = biasShape[1] == shape[1];
            for (size_t d = 0; d < biasShape.size(); ++d)
                perChannel &= d == 1 || biasShape[d] == 1;
            if (!perChannel)
                continue;
            fold.bias = bias;
            fold.biasAdd = *next;
            current = *next;
            fold.absorbed.push_back(current);
            std::optional<uint32_t> activation;
            for (uint32_t consumer : consumers[current])
                if (reluOf(consumer, current) && sameType(consumer, current))
                    activation = consumer;
            if (activation) {
                fold.keepPreActivation = _uses[current] > 1 || outputRefs.count({current, 0});
                fold.activation = 1;
                current = *activation;
                fold.absorbed.push_back(current);
            }
            fold.last = current;
            _epilogueOf[i] = std::move(fold);
        }
    }

    // Batch normalisation's affine step and its gradients, taken into the batch-norm stages. In
    // the forward stage: normalized * scale (+ shift), scale and shift one value per channel, when
    // nothing else reads the normalized value. In the gradient stage: the upstream gradient's
    // product with the scale, and the per-channel sums over the examples that make the scale's and
    // the shift's gradients, read as the stage reads the gradient, instead of passes that write
    // the products for the stage and the reductions to read back.
    struct BatchNormAffineFold {
        NodeRef scale;
        std::optional<NodeRef> shift;
        std::vector<uint32_t> absorbed;  // in order; the last is the value written
    };
    struct BatchNormGradientFold {
        NodeRef gradient;
        std::optional<NodeRef> scale;
        std::optional<uint32_t> scaleGradient, shiftGradient;  // the per-channel reductions the stage writes
        std::vector<uint32_t> outputChain;                      // same-type steps after the stage; the last is written
        std::optional<NodeRef> input, mean;                     // the normalized value recomputed from these
    };

    void foldBatchNorms() {
        const std::set<NodeRef> outputRefs = outputRefSet();
        const std::vector<std::vector<uint32_t>> consumers = readersOfResults(true);  // of each node's first result
        auto soleConsumer = [&](uint32_t j) -> std::optional<uint32_t> {
            if (outputRefs.count({j, 0}) || consumers[j].size() != 1)
                return std::nullopt;
            return consumers[j][0];
        };
        auto ofType = [&](uint32_t j, const ValueType &t, bool allowOutputType = false) {
            const PhysicalNode &node = _graph.nodes[j];
            const ValueType &v = _types.types[j][0];
            return v.dtype == t.dtype && v.shape == t.shape && !node.computeDType &&
                   (!node.outputDType || (allowOutputType && *node.outputDType == t.dtype));
        };
        // One value per channel of [N, C, ...] values of type t.
        auto channelShaped = [&](const NodeRef &ref, const ValueType &t) {
            const ValueType &v = type(ref);
            if (v.dtype != t.dtype || v.shape.size() != t.shape.size())
                return false;
            for (size_t d = 0; d < v.shape.size(); ++d)
                if (v.shape[d] != (d == 1 ? t.shape[1] : 1))
                    return false;
            return true;
        };
        // ... computed without node `from`.
        auto perChannel = [&](const NodeRef &ref, const ValueType &t, uint32_t from) {
            return channelShaped(ref, t) && !dependsOn(ref.node, {from});
        };
        // Binary node j of a value of type t and a per-channel operand: that operand.
        auto channelOperand = [&](uint32_t j, const NodeRef &value, const ValueType &t, uint32_t from) -> std::optional<NodeRef> {
            const std::vector<NodeRef> &inputs = _graph.nodes[j].inputs;
            if (inputs.size() != 2 || (inputs[0] == value) == (inputs[1] == value))
                return std::nullopt;
            const NodeRef other = inputs[0] == value ? inputs[1] : inputs[0];
            if (!perChannel(other, t, from))
                return std::nullopt;
            return other;
        };
        // A same-type sum_to_like or cast passes its operand on unchanged.
        auto identity = [&](uint32_t j) {
            const PhysicalNode &node = _graph.nodes[j];
            if ((node.op != ExprOp::SUM_TO_LIKE && node.op != ExprOp::CAST) || node.inputs[0].output != 0)
                return false;
            return ofType(j, type(node.inputs[0]), node.op == ExprOp::CAST);
        };
        auto root = [&](NodeRef ref) {
            while (ref.output == 0 && identity(ref.node))
                ref = _graph.nodes[ref.node].inputs[0];
            return ref;
        };
        auto sameTypeAsNormalized = [&](uint32_t j, const ValueType &t) {
            const ValueType &v = _types.types[j][0];
            return v.dtype == t.dtype && v.shape == t.shape;
        };
        auto claim = [&](const std::vector<uint32_t> &nodes) {
            for (uint32_t j : nodes)
                if (_planned.count(j))
                    return false;
            return true;
        };
        for (uint32_t i = 0; i < _graph.nodes.size(); ++i) {
            const PhysicalNode &node = _graph.nodes[i];
            if (!_needed[i] || (node.op != ExprOp::BATCH_NORM && node.op != ExprOp::BATCH_NORM_BACKWARD))
                continue;
            const ValueType &t = _types.types[i][0];
            if (t.shape.size() < 2 || (t.dtype != DataType::FP32 && t.dtype != DataType::FP64))
                continue;
            if (node.op == ExprOp::BATCH_NORM) {
                std::optional<uint32_t> mul = soleConsumer(i);
                if (!mul || _graph.nodes[*mul].op != ExprOp::MUL || !ofType(*mul, t))
                    continue;
                std::optional<NodeRef> scale = channelOperand(*mul, {i, 0}, t, i);
                if (!scale)
                    continue;
                BatchNormAffineFold fold{*scale, std::nullopt, {*mul}};
                if (std::optional<uint32_t> add = soleConsumer(*mul); add && _graph.nodes[*add].op == ExprOp::ADD && ofType(*add, t, true))
                    if (std::optional<NodeRef> shift = channelOperand(*add, {*mul, 0}, t, i)) {
                        fold.shift = shift;
                        fold.absorbed.push_back(*add);
                    }
                if (claim(fold.absorbed))
                    _batchNormAffineOf[i] = std::move(fold);
                continue;
            }
            // The upstream gradient, through same-type steps read by nothing else, and its scale.
            std::vector<uint32_t> absorbed;
            NodeRef g = node.inputs[0];
            while (g.output == 0 && identity(g.node) && soleConsumer(g.node)) {
                absorbed.push_back(g.node);
                g = _graph.nodes[g.node].inputs[0];
            }
            BatchNormGradientFold fold{g, std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt};
            if (g.output == 0 && _graph.nodes[g.node].op == ExprOp::MUL && ofType(g.node, t) && soleConsumer(g.node))
                for (size_t k = 0; k < 2; ++k) {
                    const NodeRef a = _graph.nodes[g.node].inputs[k], b = _graph.nodes[g.node].inputs[1 - k];
                    if (type(a).dtype == t.dtype && type(a).shape == t.shape && perChannel(b, t, i)) {
                        absorbed.push_back(g.node);
                        fold.gradient = a;
                        fold.scale = b;
                        break;
                    }
                }
            const NodeRef gradientRoot = root(fold.gradient);
            fold.gradient = gradientRoot;
            // dx written straight into the same-type steps after it.
            for (uint32_t current = i; std::optional<uint32_t> next = soleConsumer(current);) {
                if (!identity(*next))
                    break;
                fold.outputChain.push_back(*next);
                current = *next;
            }
            // Later per-channel sums of the gradient (the shift's) and of gradient * normalized (the scale's).
            for (uint32_t j = i + 1; j < _graph.nodes.size(); ++j) {
                const PhysicalNode &sum = _graph.nodes[j];
                if (!_needed[j] || sum.op != ExprOp::SUM_TO_LIKE || sum.computeDType || sum.outputDType || _planned.count(j) ||
                    !channelShaped({j, 0}, t) || sum.inputs[0].output != 0)
                    continue;
                const uint32_t m = sum.inputs[0].node;
                if (!fold.shiftGradient && root(sum.inputs[0]) == gradientRoot) {
                    fold.shiftGradient = j;
                    absorbed.push_back(j);
                    continue;
                }
                const PhysicalNode &product = _graph.nodes[m];
                if (fold.scaleGradient || product.op != ExprOp::MUL || !ofType(m, t) || soleConsumer(m) != j || _planned.count(m))
                    continue;
                for (size_t k = 0; k < 2; ++k)
                    if (product.inputs[k] == node.inputs[1] && root(product.inputs[1 - k]) == gradientRoot) {
                        fold.scaleGradient = j;
                        absorbed.push_back(j);
                        absorbed.push_back(m);
                        break;
                    }
            }
            if (!fold.scale && !fold.scaleGradient && !fold.shiftGradient && fold.outputChain.empty())
                continue;
            // Same-type steps of the gradient that only absorbed nodes read are no pass of their own.
            std::set<uint32_t> gone(absorbed.begin(), absorbed.end());
            for (uint32_t j = _graph.nodes.size(); j-- > 0;) {
                if (!_needed[j] || gone.count(j) || outputRefs.count({j, 0}) || !identity(j) || consumers[j].empty() ||
                    root({j, 0}) != gradientRoot)
                    continue;
                bool unread = true;
                for (uint32_t consumer : consumers[j])
                    unread &= gone.count(consumer) > 0 && consumer != i;
                if (unread && _uses[j] == consumers[j].size()) {
                    absorbed.push_back(j);
                    gone.insert(j);
                }
            }
            // Statistics computed again for this gradient alone (as a backward pass does): the
            // stage recomputes the normalized value from the input as it reads it, and the
            // statistics stage writes no normalized value.
            std::optional<uint32_t> statisticsOnly;
            const NodeRef normalized = node.inputs[1];
            if (normalized.output == 0 && _graph.nodes[normalized.node].op == ExprOp::BATCH_NORM && !outputRefs.count(normalized) &&
                node.inputs[2] == NodeRef{normalized.node, 1} && node.inputs[3] == _graph.nodes[normalized.node].inputs[1] &&
                !_batchNormAffineOf.count(normalized.node) && !_planned.count(normalized.node)) {
                const NodeRef x = _graph.nodes[normalized.node].inputs[0];
                bool onlyHere = type(x).dtype == t.dtype && type(x).shape == t.shape && sameTypeAsNormalized(normalized.node, t);
                for (uint32_t consumer : consumers[normalized.node])
                    onlyHere = onlyHere && (consumer == i || gone.count(consumer) > 0);
                if (onlyHere) {
                    fold.input = x;
                    fold.mean = NodeRef{normalized.node, 2};
                    statisticsOnly = normalized.node;
                }
            }
            std::vector<uint32_t> all = absorbed;
            all.insert(all.end(), fold.outputChain.begin(), fold.outputChain.end());
            if (!claim(all))
                continue;
            _planned.insert(all.begin(), all.end());
            if (statisticsOnly)
                _batchNormStatisticsOnly.insert(*statisticsOnly);
            _batchNormGradientOf[i] = std::move(fold);
        }
    }

    // A normalisation gradient whose upstream gradient is g * scale, scale one value per column of
    // the normalized rows (the gradient through an affine gamma): the backward stage multiplies by
    // the scale as it reads g, instead of a separate pass writing the product. The product (and
    // the same-shape sum that carries it) must be read by nothing else.
    struct NormalizationScaleFold {
        NodeRef gradient, scale;
        bool perRow = false;  // one value per channel of rows [N, C, ...] normalized past C
    };

    // Rows of [N, C, cells...] normalized over the cells, with rank the normalized rank: a scale
    // of shape [1, C, 1, ...] is constant along each row.
    static bool channelRows(const ValueType &t, uint64_t rank) { return t.shape.size() >= 3 && rank + 2 == t.shape.size(); }
    static bool perChannelOf(const ValueType &v, const ValueType &t) {
        if (v.dtype != t.dtype || v.shape.size() != t.shape.size())
            return false;
        for (size_t d = 0; d < v.shape.size(); ++d)
            if (v.shape[d] != (d == 1 ? t.shape[1] : 1))
                return false;
        return true;
    }

    void foldNormalizationScales() {
        const std::set<NodeRef> outputRefs = outputRefSet();
        auto soleUse = [&](uint32_t j) { return _uses[j] == 1 && !outputRefs.count({j, 0}); };
        auto plain = [&](uint32_t j) { return !_graph.nodes[j].outputDType && !_graph.nodes[j].computeDType; };
        for (uint32_t i = 0; i < _graph.nodes.size(); ++i) {
            const PhysicalNode &node = _graph.nodes[i];
            if (!_needed[i] || node.op != ExprOp::RMS_NORM_BACKWARD)
                continue;
            const ValueType &t = _types.types[i][0];
            const uint64_t rank = node.attributes.at("normalized_rank").get<uint64_t>();
            const bool lastAxis = !t.shape.empty() && trailingCount(t.shape, rank) == t.shape.back();
            if (t.shape.empty() || (t.dtype != DataType::FP32 && t.dtype != DataType::FP64) || (!lastAxis && !channelRows(t, rank)))
                continue;
            std::vector<uint32_t> absorbed;
            uint32_t current = node.inputs[0].node;
            if (node.inputs[0].output != 0 || !soleUse(current) || !plain(current))
                continue;
            auto sameAsOutput = [&](uint32_t j) {
                const ValueType &v = _types.types[j][0];
                return v.dtype == t.dtype && v.shape == t.shape;
            };
            if (_graph.nodes[current].op == ExprOp::SUM_TO_LIKE) {
                const NodeRef inner = _graph.nodes[current].inputs[0];
                if (!sameAsOutput(current) || inner.output != 0 || !sameAsOutput(inner.node) || !soleUse(inner.node) || !plain(inner.node))
                    continue;
                absorbed.push_back(current);
                current = inner.node;
            }
            const PhysicalNode &product = _graph.nodes[current];
            if (product.op != ExprOp::MUL || product.inputs.size() != 2 || !sameAsOutput(current))
                continue;
            std::optional<NodeRef> gradient, scale;
            bool perRow = false;
            for (size_t k = 0; k < 2; ++k) {
                const NodeRef &a = product.inputs[k], &b = product.inputs[1 - k];
                const ValueType &ta = type(a), &tb = type(b);
                if (ta.dtype != t.dtype || ta.shape != t.shape)
                    continue;
                if (lastAxis && tb.dtype == t.dtype && tb.numElements() == t.shape.back() && !tb.shape.empty() &&
                    tb.shape.back() == t.shape.back()) {
                    gradient = a;
                    scale = b;
                    break;
                }
                if (channelRows(t, rank) && perChannelOf(tb, t)) {
                    gradient = a;
                    scale = b;
                    perRow = true;
                    break;
                }
            }
            if (!gradient)
                continue;
            absorbed.push_back(current);
            for (uint32_t j : absorbed)
                _planned.insert(j);
            _normalizationScaleOf[i] = NormalizationScaleFold{*gradient, *scale, perRow};
        }
    }

    // A sum over leading axes of a * b, a and b fp32 of one shape and the product read by nothing
    // else (a gradient's column sums, such as gamma's dy * normalized): the reduction multiplies as
    // it reads, instead of a pass writing the product for it to read back.
    void foldSummedProducts() {
        const std::set<NodeRef> outputRefs = outputRefSet();
        for (uint32_t i = 0; i < _graph.nodes.size(); ++i) {
            const PhysicalNode &node = _graph.nodes[i];
            if (!_needed[i] || (node.op != ExprOp::SUM_TO_LIKE && node.op != ExprOp::REDUCE_SUM) || node.inputs[0].output != 0)
                continue;
            const uint32_t m = node.inputs[0].node;
            const PhysicalNode &product = _graph.nodes[m];
            const ValueType &t = _types.types[m][0];
            if (product.op != ExprOp::MUL || product.inputs.size() != 2 || product.outputDType || product.computeDType ||
                _uses[m] != 1 || outputRefs.count({m, 0}) || _planned.count(m) || t.dtype != DataType::FP32)
                continue;
            // A same-shape SUM_TO_LIKE is only a type conversion, planned elementwise.
            if (node.op == ExprOp::SUM_TO_LIKE && type(node.inputs[1]).shape == t.shape)
                continue;
            const ValueType &a = type(product.inputs[0]), &b = type(product.inputs[1]);
            if (a.dtype != DataType::FP32 || b.dtype != DataType::FP32 || a.shape != t.shape || b.shape != t.shape)
                continue;
            _planned.insert(m);
            _summedProductOf[i] = {product.inputs[0], product.inputs[1]};
        }
    }

    // normalized * gamma (+ beta) after a normalisation, gamma and beta one value per column of the
    // normalized rows, with the normalized value read by nothing else: the row kernel writes the
    // affine result directly instead of the normalized rows for a separate pass to read back.
    struct NormalizationAffineFold {
        NodeRef scale;
        std::optional<NodeRef> shift;
        std::vector<uint32_t> absorbed;  // in order; the last is the value written
        bool perRow = false;             // one value per channel of rows [N, C, ...] normalized past C
    };

    void foldNormalizationAffines() {
        const std::set<NodeRef> outputRefs = outputRefSet();
        // The consumers of each node's first result.
        std::vector<std::vector<uint32_t>> consumers(_graph.nodes.size());
        std::vector<uint32_t> otherUses(_graph.nodes.size(), 0);
        for (uint32_t i = 0; i < _graph.nodes.size(); ++i) {
            if (!_needed[i])
                continue;
            const PhysicalNode &node = _graph.nodes[i];
            for (size_t k = 0; k < node.inputs.size(); ++k)
                if (!shapeOnlyOperand(node.op, k)) {
                    if (node.inputs[k].output == 0)
                        consumers[node.inputs[k].node].push_back(i);
                    else
                        ++otherUses[node.inputs[k].node];
                }
        }
        auto soleConsumer = [&](uint32_t j) -> std::optional<uint32_t> {
            if (outputRefs.count({j, 0}) || consumers[j].size() != 1)
                return std::nullopt;
            return consumers[j][0];
        };
        for (uint32_t i = 0; i < _graph.nodes.size(); ++i) {
            const PhysicalNode &node = _graph.nodes[i];
            if (!_needed[i] || (node.op != ExprOp::LAYER_NORM && node.op != ExprOp::RMS_NORM))
                continue;
            const ValueType &t = _types.types[i][0];
            const uint64_t rank = node.attributes.at("normalized_rank").get<uint64_t>();
            const bool lastAxis = !t.shape.empty() && trailingCount(t.shape, rank) == t.shape.back();
            if (t.shape.empty() || (t.dtype != DataType::FP32 && t.dtype != DataType::FP64) || (!lastAxis && !channelRows(t, rank)))
                continue;
            // Whether node j reads the normalisation (nodes before it in the graph cannot); a
            // scale or shift that does not is planned ahead of the stage.
            auto dependsOnNormalization = [&](uint32_t j) { return dependsOn(j, {i}); };
            auto sameAsNormalized = [&](uint32_t j) {
                const ValueType &v = _types.types[j][0];
                const PhysicalNode &node = _graph.nodes[j];
                return v.dtype == t.dtype && v.shape == t.shape && (!node.outputDType || *node.outputDType == t.dtype) &&
                       !node.computeDType;
            };
            // The operand of binary node j other than `from`: one value per column, of the same type.
            auto perColumn = [&](uint32_t j, uint32_t from) -> std::optional<NodeRef> {
                const std::vector<NodeRef> &inputs = _graph.nodes[j].inputs;
                if (inputs.size() != 2 || (inputs[0] == NodeRef{from, 0}) == (inputs[1] == NodeRef{from, 0}))
                    return std::nullopt;
                const NodeRef other = inputs[0] == NodeRef{from, 0} ? inputs[1] : inputs[0];
                const ValueType &v = type(other);
                if (!lastAxis || dependsOnNormalization(other.node) || v.dtype != t.dtype || v.shape.empty() ||
                    v.numElements() != t.shape.back() || v.shape.back() != t.shape.back())
                    return std::nullopt;
                return other;
            };
            // ... or one value per channel (rows normalized past the channel axis), read by the
            // stage: it may come later in the graph but must not depend on the normalisation.
            auto perChannel = [&](uint32_t j, uint32_t from) -> std::optional<NodeRef> {
                const std::vector<NodeRef> &inputs = _graph.nodes[j].inputs;
                if (!channelRows(t, rank) || inputs.size() != 2 || (inputs[0] == NodeRef{from, 0}) == (inputs[1] == NodeRef{from, 0}))
                    return std::nullopt;
                const NodeRef other = inputs[0] == NodeRef{from, 0} ? inputs[1] : inputs[0];
                if (!perChannelOf(type(other), t) || dependsOn(other.node, {i}))
                    return std::nullopt;
                return other;
            };
            std::optional<uint32_t> next = soleConsumer(i);
            if (!next || _graph.nodes[*next].op != ExprOp::MUL || !sameAsNormalized(*next) || otherUses[*next])
                continue;
            std::optional<NodeRef> scale = perColumn(*next, i);
            const bool perRow = !scale && (scale = perChannel(*next, i)).has_value();
            if (!scale)
                continue;
            NormalizationAffineFold fold;
            fold.scale = *scale;
            fold.perRow = perRow;
            fold.absorbed.push_back(*next);
            if (std::optional<uint32_t> add = soleConsumer(*next);
                add && _graph.nodes[*add].op == ExprOp::ADD && sameAsNormalized(*add) && !otherUses[*add]) {
                if (std::optional<NodeRef> shift = perRow ? perChannel(*add, *next) : perColumn(*add, *next)) {
                    fold.shift = shift;
                    fold.absorbed.push_back(*add);
                }
            }
            // A cast to the type the value already has is no step of its own.
            if (std::optional<uint32_t> cast = soleConsumer(fold.absorbed.back());
                cast && _graph.nodes[*cast].op == ExprOp::CAST && !otherUses[*cast]) {
                const ValueType &v = _types.types[*cast][0];
                if (v.dtype == t.dtype && v.shape == t.shape && !_graph.nodes[*cast].computeDType)
                    fold.absorbed.push_back(*cast);
            }
            for (uint32_t j : fold.absorbed)
                if (_planned.count(j))
                    fold.absorbed.clear();
            if (fold.absorbed.empty())
                continue;
            _normalizationAffineOf[i] = std::move(fold);
        }
    }

    // The column sums of a gradient g times the normalized rows, and of g alone, over every row
    // (LayerNorm's gamma and beta gradients in a backward pass that recomputes the normalisation):
    // the row kernel adds each row into the sums while it is in cache, so the normalized rows are
    // neither written for a reduction to read back nor, when nothing else reads them, written at all.
    struct NormalizationColumnSums {
        NodeRef gradient;
        uint32_t productSum = 0;              // the reduction of gradient * normalized
        std::optional<uint32_t> gradientSum;  // the reduction of the gradient
        // The normalisation's input gradient from the same gradient (RMS_NORM_BACKWARD), computed
        // from the row while it is in cache, with its per-column scale.
        std::optional<uint32_t> inputGradient;
        std::optional<NodeRef> inputGradientScale;
        bool normalizedRead = true;  // by a node other than those
    };

    void foldNormalizationColumnSums() {
        const std::set<NodeRef> outputRefs = outputRefSet();
        const std::vector<std::vector<uint32_t>> readers = readersOfResults(true);  // of each node's first result
        // A sum of every row into one value per column of rows of `columns` values.
        auto sumsRows = [&](uint32_t j, uint64_t columns) {
            const PhysicalNode &node = _graph.nodes[j];
            // (A same-shape SUM_TO_LIKE is only a type conversion.)
            if (node.op != ExprOp::SUM_TO_LIKE || _planned.count(j) || type(node.inputs[0]).shape == _types.types[j][0].shape)
                return false;
            const ValueType &like = type(node.inputs[1]);
            return !like.shape.empty() && like.shape.back() == columns && like.numElements() == columns &&
                   type(node.inputs[0]).shape.size() >= 2;
        };
        // Whether node j reads node i's results, shape-only operands aside.
        auto reads = [&](uint32_t j, uint32_t i) { return dependsOn(j, {i}, false); };
        // The value behind conversions to its own type (the same gradient reached two ways).
        auto unconverted = [&](NodeRef ref) {
            while (ref.output == 0) {
                const PhysicalNode &node = _graph.nodes[ref.node];
                if (!((node.op == ExprOp::CAST && !node.computeDType) || node.op == ExprOp::SUM_TO_LIKE))
                    break;
                const ValueType &from = type(node.inputs[0]), &to = type(ref);
                if (from.dtype != to.dtype || from.shape != to.shape)
                    break;
                ref = node.inputs[0];
            }
            return ref;
        };
        for (const auto &[reduction, factors] : _summedProductOf) {
            for (int side = 0; side < 2; ++side) {
                const NodeRef normalized = side == 0 ? factors.first : factors.second;
                const NodeRef gradient = side == 0 ? factors.second : factors.first;
                const uint32_t i = normalized.node;
                const PhysicalNode &node = _graph.nodes[i];
                if (normalized.output != 0 || (node.op != ExprOp::LAYER_NORM && node.op != ExprOp::RMS_NORM) ||
                    _normalizationAffineOf.count(i) || _normalizationSumsOf.count(i) || _planned.count(i))
                    continue;
                const ValueType &t = _types.types[i][0];
                if (t.dtype != DataType::FP32 || t.shape.size() < 2 ||
                    trailingCount(t.shape, node.attributes.at("normalized_rank").get<uint64_t>()) != t.shape.back() ||
                    t.numElements() > (uint64_t(1) << 28) || !sumsRows(reduction, t.shape.back()) || reads(gradient.node, i))
                    continue;
                NormalizationColumnSums sums;
                sums.gradient = gradient;
                sums.productSum = reduction;
                const uint32_t product = _graph.nodes[reduction].inputs[0].node;
                const NodeRef source = unconverted(gradient);
                for (uint32_t reader : readers[i]) {
                    const PhysicalNode &backward = _graph.nodes[reader];
                    if (reader == product || backward.op != ExprOp::RMS_NORM_BACKWARD || sums.inputGradient ||
                        backward.inputs[1] != NodeRef{i, 0} || backward.inputs[2] != NodeRef{i, 1} ||
                        backward.attributes.at("center").get<bool>() != (node.op == ExprOp::LAYER_NORM) ||
                        _types.types[reader][0].dtype != DataType::FP32 || _types.types[reader][0].shape != t.shape)
                        continue;
                    if (auto scaled = _normalizationScaleOf.find(reader); scaled != _normalizationScaleOf.end()) {
                        if (unconverted(scaled->second.gradient) != source || type(scaled->second.scale).dtype != DataType::FP32 ||
                            reads(scaled->second.scale.node, i))
                            continue;
                        sums.inputGradientScale = scaled->second.scale;
                    } else if (_planned.count(backward.inputs[0].node) || unconverted(backward.inputs[0]) != source) {
                        continue;
                    }
                    sums.inputGradient = reader;
                }
                sums.normalizedRead = outputRefs.count({i, 0}) != 0;
                for (uint32_t reader : readers[i])
                    sums.normalizedRead = sums.normalizedRead || (reader != product && reader != sums.inputGradient);
                for (uint32_t j = 0; j < _graph.nodes.size() && !sums.gradientSum; ++j)
                    if (_needed[j] && j != reduction && sumsRows(j, t.shape.back()) && !_summedProductOf.count(j) &&
                        unconverted(_graph.nodes[j].inputs[0]) == source && type(_graph.nodes[j].inputs[0]).shape == t.shape)
                        sums.gradientSum = j;
                _planned.insert(reduction);
                if (sums.gradientSum)
                    _planned.insert(*sums.gradientSum);
                if (sums.inputGradient)
                    _planned.insert(*sums.inputGradient);
                _normalizationSumsOf[i] = sums;
                break;
            }
        }
    }

    uint32_t addBuffer(PlanBuffer::Role role, const std::string &name, const std::vector<uint64_t> &shape, DataType dtype) {
        if (shape.size() > kMaxRank)
            refuse("FusedEquation: tensors of rank above " + std::to_string(kMaxRank) + " are not supported (shape " +
                   shapeToString(shape) + ").");
        PlanBuffer bufferInfo;
        bufferInfo.role = role;
        bufferInfo.name = name;
        bufferInfo.shape = shape;
        bufferInfo.dtype = dtype;
        _plan->buffers.push_back(bufferInfo);
        _bufferReady.push_back(-1);
        return static_cast<uint32_t>(_plan->buffers.size() - 1);
    }

    const ValueType &type(const NodeRef &ref) const { return _types.of(ref); }

    // ---------------------------------------------------------------- values
    int avail(const Value &v) const {
        if (v.kind == Value::Kind::FUSED)
            return _groups[v.group].stage;
        return v.ready;
    }

    int newStageIndex() { return _nextStage++; }

    int newGroup(uint64_t numElements) {
        Group group;
        group.stage = newStageIndex();
        group.numElements = numElements;
        _groups.push_back(group);
        _stageGroups[group.stage] = static_cast<int>(_groups.size() - 1);
        return static_cast<int>(_groups.size() - 1);
    }

    uint32_t bufferFor(const NodeRef &ref) {
        auto it = _outputBuffer.find(ref);
        if (it != _outputBuffer.end() && !_outputBufferUsed.count(it->second)) {
            _outputBufferUsed.insert(it->second);
            return it->second;
        }
        const ValueType &t = type(ref);
        if (!isStorageDataType(t.dtype))
            refuse("FusedEquation: a value of the compute-only type tf32 cannot be stored.");
        return addBuffer(PlanBuffer::Role::TEMPORARY, "", t.shape, t.dtype);
    }

    // The value as a buffer view, storing or filling it first when needed.
    BufferView ensureBuffer(const NodeRef &ref) {
        Value &v = _valuesOf(ref);
        if (v.kind == Value::Kind::BUFFER)
            return v.view;
        const ValueType &t = type(ref);
        if (v.kind == Value::Kind::FUSED) {
            if (!v.stored) {
                v.stored = bufferFor(ref);
                _bufferReady[*v.stored] = _groups[v.group].stage;
            }
            return BufferView{*v.stored, 0, t.shape, denseStrides(t.shape)};
        }
        if (v.kind == Value::Kind::SCALAR) {
            // A fill: a group of its own holding the scalar, stored. The value stays the scalar:
            // groups planned before the fill read it as one and must not wait for the buffer.
            if (auto filled = _scalarFill.find(ref); filled != _scalarFill.end())
                return BufferView{filled->second, 0, t.shape, denseStrides(t.shape)};
            int g = newGroup(t.numElements());
            _groups[g].members.push_back(ref);
            _fillSources[ref] = v.scalar;
            uint32_t buffer = bufferFor(ref);
            _scalarFill[ref] = buffer;
            _bufferReady[buffer] = _groups[g].stage;
            _groupOfFill[ref] = g;
            return BufferView{buffer, 0, t.shape, denseStrides(t.shape)};
        }
        refuse("FusedEquation: internal error: a value was used before it was planned.");
    }

    // A dense, row-major buffer holding the value (copied when its view is not dense).
    // The copy is made once and kept beside the value, which stays the view: groups planned
    // before the copy read the view and must not read a buffer a later stage writes.
    BufferView ensureDense(const NodeRef &ref) {
        BufferView view = ensureBuffer(ref);
        if (isDense(view))
            return view;
        if (auto copied = _denseCopies.find(ref); copied != _denseCopies.end())
            return copied->second;
        BufferView dense = copyToNewBuffer(ref, view);
        _denseCopies.emplace(ref, dense);
        return dense;
    }

    BufferView copyToNewBuffer(const NodeRef &ref, const BufferView &view) {
        const ValueType &t = type(ref);
        int g = newGroup(t.numElements());
        _groups[g].members.push_back(ref);
        uint32_t buffer = addBuffer(PlanBuffer::Role::TEMPORARY, "", t.shape, t.dtype);
        _copies[g] = {view, buffer};
        _bufferReady[buffer] = _groups[g].stage;
        return BufferView{buffer, 0, t.shape, denseStrides(t.shape)};
    }

    Value &_valuesOf(const NodeRef &ref) {
        if (ref.output == 0)
            return _values[ref.node];
        return _extraValues[ref];
    }

    DenseOperand dense(const NodeRef &ref) {
        BufferView view = ensureDense(ref);
        if (view.offset != 0) {
            // Library kernels read from the start of a buffer: copy offset views.
            if (auto copied = _startCopies.find(ref); copied != _startCopies.end())
                view = copied->second;
            else
                view = _startCopies.emplace(ref, copyToNewBuffer(ref, view)).first->second;
        }
        return DenseOperand{view.buffer, _plan->buffers[view.buffer].dtype, type(ref).shape};
    }

    ScalarSource scalarOperand(const NodeRef &ref) {
        Value &v = _valuesOf(ref);
        if (v.kind == Value::Kind::SCALAR)
            return v.scalar;
        DenseOperand operand = dense(ref);
        ScalarSource source;
        source.kind = ScalarSource::Kind::BUFFER;
        source.index = operand.buffer;
        source.dtype = operand.dtype;
        return source;
    }

    // ---------------------------------------------------------------- nodes
    void planNode(uint32_t i) {
        if (_planned.count(i))
            return;  // already produced (a matmul epilogue)
        const PhysicalNode &node = _graph.nodes[i];
        switch (opCategory(node.op)) {
            case ExprOpCategory::LEAF: planLeaf(i); return;
            case ExprOpCategory::VIEW: planView(i); return;
            case ExprOpCategory::ELEMENTWISE:
                if (node.op == ExprOp::CAST && !node.computeDType && aliasesItsOperand(i))
                    return;
                planElementwise(i, node.inputs);
                return;
            case ExprOpCategory::LIBRARY:
                // A gradient that needs no reduction is only a type conversion.
                if (node.op == ExprOp::SUM_TO_LIKE && type(node.inputs[0]).shape == _types.types[i][0].shape) {
                    if (!aliasesItsOperand(i))
                        planElementwise(i, {node.inputs[0]});
                    return;
                }
                planLibrary(i);
                return;
        }
    }

    // A conversion of a value held in a buffer to the type it already has is that buffer: later
    // stages read it there rather than a copy.
    bool aliasesItsOperand(uint32_t i) {
        const NodeRef source = _graph.nodes[i].inputs[0];
        const ValueType &from = type(source), &to = _types.types[i][0];
        if (_valuesOf(source).kind != Value::Kind::BUFFER || from.dtype != to.dtype || from.shape != to.shape)
            return false;
        _values[i] = _valuesOf(source);
        return true;
    }

    // Plans node j, which comes after the product `product` in the graph but does not depend on
    // it, and what it reads, before the product's stage that reads it.
    void planAhead(uint32_t j, uint32_t product) {
        if (j < product || _planned.count(j))
            return;
        const PhysicalNode &node = _graph.nodes[j];
        for (size_t k = 0; k < node.inputs.size(); ++k)
            if (!shapeOnlyOperand(node.op, k))
                planAhead(node.inputs[k].node, product);
        planNode(j);
        _planned.insert(j);
    }

    void planLeaf(uint32_t i) {
        const PhysicalNode &node = _graph.nodes[i];
        Value &v = _values[i];
        const ValueType &t = _types.types[i][0];
        switch (node.op) {
            case ExprOp::INPUT: {
                const std::string &name = node.attributes.at("name").get_ref<const std::string &>();
                auto [it, inserted] = _plan->inputs.emplace(name, 0);
                if (inserted) {
                    const auto &bound = _inputs.tensors.at(name);
                    it->second = addBuffer(PlanBuffer::Role::INPUT, name, bound.first, bound.second);
                }
                const PlanBuffer &bufferInfo = _plan->buffers[it->second];
                if (bufferInfo.dtype != t.dtype) {
                    // A typed input: the bound tensor converted as it enters the graph.
                    _rawInput[i] = BufferView{it->second, 0, bufferInfo.shape, denseStrides(bufferInfo.shape)};
                    planElementwise(i, {});
                    return;
                }
                v.kind = Value::Kind::BUFFER;
                v.view = BufferView{it->second, 0, bufferInfo.shape, denseStrides(bufferInfo.shape)};
                return;
            }
            case ExprOp::CONSTANT:
                v.kind = Value::Kind::SCALAR;
                v.scalar.kind = ScalarSource::Kind::CONSTANT;
                v.scalar.constant = doubleFromJson(node.attributes.at("value"));
                v.scalar.dtype = t.dtype;
                if (node.outputDType)
                    _roundScalar[i] = *node.outputDType;
                return;
            case ExprOp::RUNTIME_SCALAR:
            case ExprOp::TENSOR_RUNTIME_SCALAR: {
                const std::string &name = node.attributes.at("name").get_ref<const std::string &>();
                ScalarSlot::Kind kind = node.op == ExprOp::RUNTIME_SCALAR ? ScalarSlot::Kind::RUNTIME : ScalarSlot::Kind::TENSOR;
                uint32_t slot = 0;
                bool found = false;
                for (uint32_t s = 0; s < _plan->slots.size(); ++s)
                    if (_plan->slots[s].name == name && _plan->slots[s].kind == kind) {
                        slot = s;
                        found = true;
                    }
                if (!found) {
                    ScalarSlot entry;
                    entry.kind = kind;
                    entry.name = name;
                    if (kind == ScalarSlot::Kind::TENSOR)
                        entry.dtype = _inputs.tensorScalars.at(name);
                    _plan->slots.push_back(entry);
                    slot = static_cast<uint32_t>(_plan->slots.size() - 1);
                }
                v.kind = Value::Kind::SCALAR;
                v.scalar.kind = ScalarSource::Kind::SLOT;
                v.scalar.index = slot;
                v.scalar.dtype = t.dtype;
                if (node.outputDType)
                    _roundScalar[i] = *node.outputDType;
                return;
            }
            case ExprOp::ELEMENT_COUNT_RATIO:
                v.kind = Value::Kind::SCALAR;
                v.scalar.kind = ScalarSource::Kind::CONSTANT;
                v.scalar.constant = static_cast<double>(type(node.inputs[0]).numElements()) /
                                    static_cast<double>(type(node.inputs[1]).numElements());
                v.scalar.dtype = t.dtype;
                return;
            case ExprOp::OUTPUT_ACCUMULATOR: {
                const std::string &name = node.attributes.at("name").get_ref<const std::string &>();
                for (const auto &[outputName, buffer] : _plan->outputs)
                    if (outputName == name) {
                        const PlanBuffer &bufferInfo = _plan->buffers[buffer];
                        if (bufferInfo.numElements() != t.numElements() || bufferInfo.dtype != t.dtype)
                            refuse("FusedEquation: the accumulated output '" + name + "' does not match its gradient.");
                        v.kind = Value::Kind::BUFFER;
                        v.view = BufferView{buffer, 0, t.shape, denseStrides(t.shape)};
                        if (std::find(_plan->accumulatedOutputs.begin(), _plan->accumulatedOutputs.end(), name) ==
                            _plan->accumulatedOutputs.end())
                            _plan->accumulatedOutputs.push_back(name);
                        return;
                    }
                refuse("FusedEquation: internal error: no output '" + name + "' to accumulate into.");
            }
            default: refuse("FusedEquation: internal error: unknown leaf.");
        }
    }

    void planView(uint32_t i) {
        const PhysicalNode &node = _graph.nodes[i];
        const NodeRef source = node.inputs[0];
        const ValueType &t = _types.types[i][0];
        Value &v = _values[i];
        Value &from = _valuesOf(source);
        if (from.kind == Value::Kind::SCALAR && node.op != ExprOp::STRIDED_VIEW) {
            v = from;  // every element of a broadcast or reshaped scalar is the scalar
            if (_roundScalar.count(source.node))
                _roundScalar[i] = _roundScalar[source.node];
            return;
        }
        if (from.kind == Value::Kind::FUSED && opKeepsFlatOrder(node.op)) {
            planElementwise(i, {source});
            return;
        }
        BufferView view = node.op == ExprOp::STRIDED_VIEW ? ensureDense(source) : ensureBuffer(source);
        BufferView result;
        switch (node.op) {
            case ExprOp::RESHAPE:
            case ExprOp::RESHAPE_LIKE:
            case ExprOp::SQUEEZE:
            case ExprOp::UNSQUEEZE: {
                std::optional<BufferView> reshaped = reshapeView(view, t.shape);
                if (!reshaped) {
                    view = ensureDense(source);
                    reshaped = reshapeView(view, t.shape);
                }
                result = *reshaped;
                break;
            }
            case ExprOp::TRANSPOSE:
                result = view;
                std::swap(result.shape[result.shape.size() - 1], result.shape[result.shape.size() - 2]);
                std::swap(result.strides[result.strides.size() - 1], result.strides[result.strides.size() - 2]);
                break;
            case ExprOp::BROADCAST_TO:
            case ExprOp::BROADCAST_LIKE: result = broadcastView(view, t.shape); break;
            case ExprOp::EXPAND_REDUCED_LIKE: {
                const std::vector<uint64_t> &like = type(node.inputs[1]).shape;
                std::vector<bool> mask = reducedAxisMask(like.size(), node.attributes.at("axes").get<std::vector<uint64_t>>(),
                                                         "expand_reduced_like");
                std::vector<uint64_t> kept(like);
                for (size_t d = 0; d < like.size(); ++d)
                    if (mask[d])
                        kept[d] = 1;
                std::optional<BufferView> reshaped = reshapeView(view, kept);
                if (!reshaped) {
                    view = ensureDense(source);
                    reshaped = reshapeView(view, kept);
                }
                result = broadcastView(*reshaped, like);
                break;
            }
            case ExprOp::STRIDED_VIEW: {
                std::vector<uint64_t> strides = node.attributes.at("strides").get<std::vector<uint64_t>>();
                uint64_t offset = node.attributes.at("element_offset").get<uint64_t>();
                bool overflowed = false;
                uint64_t last = Kavo::addChecked(view.offset, offset, overflowed);
                for (size_t d = 0; d < t.shape.size(); ++d)
                    last = Kavo::addChecked(last, Kavo::multiplyChecked(t.shape[d] - 1, strides[d], overflowed), overflowed);
                uint64_t available = _plan->buffers[view.buffer].numElements();
                if (overflowed || last >= available)
                    refuse("strided_view: the view reaches element " + (overflowed ? std::string("past 2^64") : std::to_string(last)) +
                           " of a source holding " + std::to_string(available) + " elements.");
                result = BufferView{view.buffer, view.offset + offset, t.shape, {strides.begin(), strides.end()}};
                break;
            }
            default: refuse("FusedEquation: internal error: unknown view.");
        }
        v.kind = Value::Kind::BUFFER;
        v.view = result;
        v.ready = _valuesOf(source).kind == Value::Kind::BUFFER ? _valuesOf(source).ready : _bufferReady[view.buffer];
        v.ready = std::max(v.ready, _bufferReady[view.buffer]);
    }

    void planElementwise(uint32_t i, const std::vector<NodeRef> &operandsIn) {
        const std::vector<NodeRef> &operands = operandsIn.empty() && _rawInput.count(i) == 0 ? _graph.nodes[i].inputs : operandsIn;
        const ValueType &t = _types.types[i][0];
        const uint64_t count = t.numElements();
        // Candidate groups: those of fused operands of the same element count, latest first.
        std::vector<int> candidates;
        for (const NodeRef &operand : operands) {
            const Value &v = _valuesOf(operand);
            if (v.kind == Value::Kind::FUSED && _groups[v.group].numElements == count)
                candidates.push_back(v.group);
        }
        std::sort(candidates.begin(), candidates.end(), [&](int a, int b) { return _groups[a].stage > _groups[b].stage; });
        int chosen = -1;
        for (int g : candidates) {
            bool legal = true;
            for (const NodeRef &operand : operands) {
                const Value &v = _valuesOf(operand);
                bool inGroup = v.kind == Value::Kind::FUSED && v.group == g && _groups[g].numElements == count;
                if (!inGroup && avail(v) >= _groups[g].stage)
                    legal = false;
            }
            if (legal) {
                chosen = g;
                break;
            }
        }
        if (chosen < 0) {
            // Independent work of the same size joins the latest group that can already read all
            // its operands, so values read by several outputs are loaded once.
            for (int g = static_cast<int>(_groups.size()); g-- > 0 && chosen < 0;) {
                if (_groups[g].numElements != count || _copies.count(g) || isFillGroup(g))
                    continue;
                bool legal = true;
                for (const NodeRef &operand : operands)
                    legal = legal && avail(_valuesOf(operand)) < _groups[g].stage;
                if (legal)
                    chosen = g;
            }
        }
        if (chosen < 0)
            chosen = newGroup(count);
        // Operands outside the chosen group are read from buffers: store the fused ones now.
        for (const NodeRef &operand : operands) {
            Value &v = _valuesOf(operand);
            bool inGroup = v.kind == Value::Kind::FUSED && v.group == chosen && _groups[chosen].numElements == count;
            if (v.kind == Value::Kind::FUSED && !inGroup)
                ensureBuffer(operand);
        }
        _groups[chosen].members.push_back({i, 0});
        _groups[chosen].wide = _groups[chosen].wide || _types.computesInDouble[i];
        _memberOperands[i] = operands;
        Value &v = _values[i];
        v.kind = Value::Kind::FUSED;
        v.group = chosen;
    }

    void planLibrary(uint32_t i) {
        const PhysicalNode &node = _graph.nodes[i];
        const ValueType &t = _types.types[i][0];
        const std::string what = opName(node.op);
        auto operand = [&](size_t k) { return dense(node.inputs[k]); };
        std::shared_ptr<PlanStage> stage;
        NodeRef self{i, 0};
        auto finishStage = [&](std::shared_ptr<PlanStage> s, uint32_t outBuffer) {
            int index = newStageIndex();
            _bufferReady[outBuffer] = index;
            _libraryStages[index] = std::move(s);
            Value &v = _values[i];
            v.kind = Value::Kind::BUFFER;
            v.view = BufferView{outBuffer, 0, t.shape, denseStrides(t.shape)};
            v.ready = index;
            return index;
        };
        switch (node.op) {
            case ExprOp::MATMUL:
            case ExprOp::GEMM: {
                MatmulParameters p;
                p.a = operand(0);
                p.b = operand(1);
                p.transposeA = node.attributes.at("transpose_a").get<bool>();
                p.transposeB = node.attributes.at("transpose_b").get<bool>();
                p.alpha = ScalarSource{ScalarSource::Kind::CONSTANT, 1.0};
                p.beta = ScalarSource{ScalarSource::Kind::CONSTANT, 0.0};
                if (node.op == ExprOp::GEMM) {
                    p.c = operand(2);
                    p.transposeC = node.attributes.at("transpose_c").get<bool>();
                    p.alpha = scalarOperand(node.inputs[3]);
                    p.beta = scalarOperand(node.inputs[4]);
                }
                p.computeInDouble = t.dtype == DataType::FP64 || node.computeDType == DataType::FP64 ||
                                    p.a.dtype == DataType::FP64 || p.b.dtype == DataType::FP64;
                p.tf32 = node.computeDType == DataType::TF32;
                const uint64_t m = t.shape[t.shape.size() - 2], n = t.shape.back();
                const uint64_t k = p.transposeA ? p.a.shape[p.a.shape.size() - 2] : p.a.shape.back();
                for (uint64_t extent : {m, n, k, p.a.shape.back(), p.b.shape.back()})
                    if (extent > INT32_MAX)
                        refuse(what + ": matrix extents must be below 2^31.");
                uint64_t batches = t.numElements() / std::max<uint64_t>(1, m * n);
                NodeRef written = self;
                auto fold = _epilogueOf.find(i);
                std::optional<uint32_t> preActivation;
                if (fold != _epilogueOf.end()) {
                    const MatmulFold &f = fold->second;
                    p.epilogue = f.activation;
                    if (f.bias) {
                        planAhead(f.bias->node, i);
                        p.bias = dense(*f.bias);
                    }
                    if (f.residual) {
                        planAhead(f.residual->node, i);
                        p.residual = dense(*f.residual);
                    }
                    if (f.keepPreActivation) {
                        preActivation = bufferFor({*f.biasAdd, 0});
                        p.preActivation = DenseOperand{*preActivation, _plan->buffers[*preActivation].dtype, t.shape};
                    }
                    written = {f.last, 0};
                }
                uint32_t out = bufferFor(written);
                p.out = DenseOperand{out, _plan->buffers[out].dtype, t.shape};
                MatmulDescriptor descriptor;
                descriptor.op = node.op;
                descriptor.transposeA = p.transposeA;
                descriptor.transposeB = p.transposeB;
                descriptor.transposeAux = p.transposeC;
                descriptor.epilogue = p.epilogue;
                descriptor.bias = p.bias.has_value();
                descriptor.residual = p.residual.has_value();
                uint64_t flops = saturatingProduct({2, m, n, k, batches});
                if (node.op == ExprOp::GEMM)
                    flops = saturatingSum(flops, saturatingProduct({3, m, n, batches}));
                const uint64_t epilogueSteps = (p.epilogue ? 1 : 0) + (p.bias ? 1 : 0) + (p.residual ? 1 : 0);
                flops = saturatingSum(flops, saturatingProduct({epilogueSteps, m, n, batches}));
                stage = makeMatmulStage(std::move(p));
                stage->matmul = descriptor;
                stage->flops = flops;
                const int index = finishStage(stage, out);
                if (fold != _epilogueOf.end()) {
                    for (uint32_t absorbed : fold->second.absorbed) {
                        _values[absorbed] = _values[i];
                        _planned.insert(absorbed);
                    }
                    if (preActivation) {
                        _bufferReady[*preActivation] = index;
                        Value &pre = _values[*fold->second.biasAdd];
                        pre.view = BufferView{*preActivation, 0, t.shape, denseStrides(t.shape)};
                    }
                }
                return;
            }
            case ExprOp::REDUCE_SUM:
            case ExprOp::REDUCE_PROD:
            case ExprOp::REDUCE_MIN:
            case ExprOp::REDUCE_MAX:
            case ExprOp::REDUCE_MEAN:
            case ExprOp::REDUCE_NORM1:
            case ExprOp::REDUCE_NORM2:
            case ExprOp::ARGMIN:
            case ExprOp::ARGMAX:
            case ExprOp::SUM_TO_LIKE: {
                ReductionParameters p;
                p.op = node.op == ExprOp::SUM_TO_LIKE ? ExprOp::REDUCE_SUM : node.op;
                if (auto fold = _summedProductOf.find(i); fold != _summedProductOf.end()) {
                    p.input = dense(fold->second.first);
                    p.factor = dense(fold->second.second);
                } else {
                    p.input = operand(0);
                }
                const std::vector<uint64_t> &shape = p.input.shape;
                if (node.op == ExprOp::SUM_TO_LIKE) {
                    const std::vector<uint64_t> &like = type(node.inputs[1]).shape;
                    p.reduced.assign(shape.size(), false);
                    const size_t shift = shape.size() - like.size();
                    for (size_t d = 0; d < shape.size(); ++d)
                        p.reduced[d] = d < shift || (like[d - shift] == 1 && shape[d] != 1);
                } else {
                    p.reduced = reducedAxisMask(shape.size(), node.attributes.at("axes").get<std::vector<uint64_t>>(), what);
                }
                uint32_t out = bufferFor(self);
                p.out = DenseOperand{out, _plan->buffers[out].dtype, t.shape};
                uint64_t inputCount = product(shape), outCount = t.numElements();
                uint64_t flops = p.factor ? saturatingProduct({2, inputCount}) : inputCount;
                if (p.op == ExprOp::REDUCE_MEAN)
                    flops = saturatingSum(flops, outCount);
                if (p.op == ExprOp::REDUCE_NORM1)
                    flops = saturatingProduct({2, inputCount});
                if (p.op == ExprOp::REDUCE_NORM2)
                    flops = saturatingSum(saturatingProduct({2, inputCount}), outCount);
                stage = makeReductionStage(std::move(p));
                stage->flops = flops;
                finishStage(stage, out);
                return;
            }
            case ExprOp::SOFTMAX:
            case ExprOp::LOG_SOFTMAX:
            case ExprOp::SOFTMAX_BACKWARD:
            case ExprOp::LOG_SOFTMAX_BACKWARD: {
                SoftmaxParameters p;
                p.op = node.op;
                p.input = operand(0);
                if (node.op == ExprOp::SOFTMAX_BACKWARD || node.op == ExprOp::LOG_SOFTMAX_BACKWARD)
                    p.y = operand(1);
                p.accurate = node.op != ExprOp::SOFTMAX || node.attributes.at("algorithm") == "accurate";
                bool channel = node.attributes.at("mode") == "channel";
                const std::vector<uint64_t> &shape = t.shape;
                p.rowLength = channel ? shape.back() : (shape.size() == 1 ? shape[0] : t.numElements() / shape[0]);
                uint32_t out = bufferFor(self);
                p.out = DenseOperand{out, _plan->buffers[out].dtype, t.shape};
                uint64_t perElement = node.op == ExprOp::SOFTMAX ? (p.accurate ? 5 : 3) : (node.op == ExprOp::LOG_SOFTMAX ? 5 : 4);
                stage = makeSoftmaxStage(std::move(p));
                stage->flops = saturatingProduct({perElement, t.numElements()});
                finishStage(stage, out);
                return;
            }
            case ExprOp::SCAN:
            case ExprOp::SCAN_WITH_INDICES:
            case ExprOp::SEGMENTED_SCAN:
            case ExprOp::SEGMENTED_SCAN_WITH_INDICES: {
                ScanParameters p;
                static const std::map<std::string, ScanOp> ops{{"sum", ScanOp::SUM},         {"min", ScanOp::MIN},
                                                               {"max", ScanOp::MAX},         {"product", ScanOp::PRODUCT},
                                                               {"arg_min", ScanOp::ARG_MIN}, {"arg_max", ScanOp::ARG_MAX}};
                p.op = ops.at(node.attributes.at("op").get<std::string>());
                p.inclusive = node.attributes.at("inclusive").get<bool>();
                p.reverse = node.attributes.value("reverse", false);
                p.input = operand(0);
                p.rowLength = p.input.shape.back();
                bool segmented = node.op == ExprOp::SEGMENTED_SCAN || node.op == ExprOp::SEGMENTED_SCAN_WITH_INDICES;
                if (segmented) {
                    p.offsets = operand(1);
                    p.reverse = node.attributes.at("reverse").get<bool>();
                }
                uint32_t out = bufferFor(self);
                p.values = DenseOperand{out, _plan->buffers[out].dtype, t.shape};
                int index;
                if (opNumOutputs(node.op) == 2) {
                    NodeRef second{i, 1};
                    uint32_t indices = bufferFor(second);
                    p.indices = DenseOperand{indices, DataType::UINT32, t.shape};
                    stage = makeScanStage(std::move(p));
                    stage->flops = t.numElements();
                    index = finishStage(stage, out);
                    _bufferReady[indices] = index;
                    Value &secondValue = _extraValues[second];
                    secondValue.kind = Value::Kind::BUFFER;
                    secondValue.view = BufferView{indices, 0, t.shape, denseStrides(t.shape)};
                    secondValue.ready = index;
                } else {
                    stage = makeScanStage(std::move(p));
                    stage->flops = t.numElements();
                    finishStage(stage, out);
                }
                return;
            }
            case ExprOp::SCAN_MINMAX_BACKWARD: {
                IndexScatterParameters p;
                p.gradient = operand(0);
                p.indices = operand(1);
                uint32_t out = bufferFor(self);
                p.out = DenseOperand{out, _plan->buffers[out].dtype, t.shape};
                uint64_t flops = product(p.gradient.shape);
                stage = makeScanMinMaxBackwardStage(std::move(p));
                stage->flops = flops;
                finishStage(stage, out);
                return;
            }
            case ExprOp::CONV2D:
            case ExprOp::CONV3D:
            case ExprOp::CONV_BACKWARD_DATA:
            case ExprOp::CONV_BACKWARD_FILTER: {
                ConvolutionParameters p;
                p.op = node.op;
                p.first = operand(0);
                p.second = operand(1);
                const std::vector<uint64_t> *inputShape, *filterShape;
                if (node.op == ExprOp::CONV_BACKWARD_DATA) {
                    inputShape = &t.shape;
                    filterShape = &p.second.shape;
                } else if (node.op == ExprOp::CONV_BACKWARD_FILTER) {
                    inputShape = &p.second.shape;
                    filterShape = &t.shape;
                } else {
                    inputShape = &p.first.shape;
                    filterShape = &p.second.shape;
                }
                p.geometry = convolutionGeometry(*inputShape, *filterShape, node.attributes, what);
                p.computeInDouble = t.dtype == DataType::FP64 || node.computeDType == DataType::FP64;
                NodeRef written = self;
                auto fold = _epilogueOf.find(i);
                std::optional<uint32_t> preActivation;
                if (fold != _epilogueOf.end()) {
                    const MatmulFold &f = fold->second;
                    if (f.bias) {
                        planAhead(f.bias->node, i);
                        p.bias = dense(*f.bias);
                    }
                    p.relu = f.activation == 1;
                    if (f.keepPreActivation) {
                        preActivation = bufferFor({*f.biasAdd, 0});
                        p.preActivation = DenseOperand{*preActivation, _plan->buffers[*preActivation].dtype, t.shape};
                    }
                    written = {f.last, 0};
                }
                // An output that only reshapes the result (the gradient of a 1-d convolution's
                // input, computed as a 2-d one, and summed to its own shape): the stage writes
                // the output buffer itself.
                std::vector<uint32_t> reshapes;
                if (fold == _epilogueOf.end() && !_outputBuffer.count(self)) {
                    NodeRef current = self;
                    bool found = true;
                    while (found && _uses[current.node] == 1 && !_outputBuffer.count(current)) {
                        found = false;
                        for (uint32_t j = current.node + 1; j < _graph.nodes.size() && !found; ++j) {
                            const PhysicalNode &consumer = _graph.nodes[j];
                            if (!_needed[j] || consumer.inputs.empty() || !(consumer.inputs[0] == current) || consumer.outputDType ||
                                consumer.computeDType || _types.types[j][0].dtype != t.dtype)
                                continue;
                            const bool sameShapeSum = consumer.op == ExprOp::SUM_TO_LIKE &&
                                                      _types.types[j][0].shape == _types.types[current.node][0].shape;
                            if (opKeepsFlatOrder(consumer.op) || sameShapeSum) {
                                reshapes.push_back(j);
                                current = {j, 0};
                                found = true;
                            }
                        }
                    }
                    auto buffer = _outputBuffer.find(current);
                    if (reshapes.empty() || buffer == _outputBuffer.end() || _outputBufferUsed.count(buffer->second))
                        reshapes.clear();
                    else
                        written = current;
                }
                uint32_t out = bufferFor(written);
                p.out = DenseOperand{out, _plan->buffers[out].dtype, t.shape};
                const ConvolutionGeometry &g = p.geometry;
                uint64_t flops = saturatingProduct({2, g.batch, g.outChannels, product(g.outSize), g.inChannels / g.groups,
                                                    product(g.filterSize)});
                // The column blocks and partial sums live in a buffer of the plan, stamped once.
                p.plannedThreads = Kavo::getComputeThreadCount();
                if (const uint64_t elements = convolutionWorkspaceElements(p.op, g, p.plannedThreads); elements > 0)
                    p.workspace = addBuffer(PlanBuffer::Role::TEMPORARY, "", {elements}, p.computeInDouble ? DataType::FP64 : DataType::FP32);
                stage = makeConvolutionStage(std::move(p));
                stage->flops = flops;
                const int index = finishStage(stage, out);
                if (fold != _epilogueOf.end()) {
                    // Each absorbed node reads the written buffer in its own shape (a folded reshape changes it).
                    for (uint32_t absorbed : fold->second.absorbed) {
                        const std::vector<uint64_t> &shape = _types.types[absorbed][0].shape;
                        _values[absorbed] = _values[i];
                        _values[absorbed].view = BufferView{out, 0, shape, denseStrides(shape)};
                        _planned.insert(absorbed);
                    }
                    if (preActivation) {
                        _bufferReady[*preActivation] = index;
                        Value &pre = _values[*fold->second.biasAdd];
                        const std::vector<uint64_t> &shape = _types.types[*fold->second.biasAdd][0].shape;
                        pre.view = BufferView{*preActivation, 0, shape, denseStrides(shape)};
                    }
                }
                for (uint32_t reshape : reshapes) {
                    const std::vector<uint64_t> &shape = _types.types[reshape][0].shape;
                    _values[reshape] = _values[i];
                    _values[reshape].view = BufferView{out, 0, shape, denseStrides(shape)};
                    _planned.insert(reshape);
                }
                return;
            }
            case ExprOp::EMBEDDING_LOOKUP:
            case ExprOp::EMBEDDING_BACKWARD: {
                EmbeddingParameters p;
                p.backward = node.op == ExprOp::EMBEDDING_BACKWARD;
                if (p.backward) {
                    p.table = operand(0);    // upstream gradient
                    p.indices = operand(1);
                    p.vocabulary = t.shape[0];
                    p.width = t.shape[1];
                } else {
                    p.indices = operand(0);
                    p.table = operand(1);
                    p.vocabulary = p.table.shape[0];
                    p.width = p.table.shape[1];
                }
                if (node.attributes.contains("padding_index"))
                    p.paddingIndex = node.attributes.at("padding_index").get<uint64_t>();
                uint32_t out = bufferFor(self);
                p.out = DenseOperand{out, _plan->buffers[out].dtype, t.shape};
                uint64_t flops = p.backward ? product(p.table.shape) : 0;
                stage = makeEmbeddingStage(std::move(p));
                stage->flops = flops;
                finishStage(stage, out);
                return;
            }
            case ExprOp::TAKE_ALONG_AXIS:
            case ExprOp::SCATTER_ALONG_AXIS: {
                AxisGatherParameters p;
                p.scatter = node.op == ExprOp::SCATTER_ALONG_AXIS;
                p.values = operand(0);
                p.indices = operand(1);
                const std::vector<uint64_t> &dataShape = p.scatter ? t.shape : p.values.shape;
                if (p.indices.dtype != DataType::UINT32 && p.indices.dtype != DataType::UINT64)
                    refuse(what + ": indices must be UINT32 or UINT64.");
                p.axis = normalizeAxis(node.attributes.at("axis").get<int64_t>(), dataShape.size(), what);
                uint32_t out = bufferFor(self);
                p.out = DenseOperand{out, _plan->buffers[out].dtype, t.shape};
                uint64_t flops = p.scatter ? product(p.values.shape) : 0;
                stage = makeAxisGatherStage(std::move(p));
                stage->flops = flops;
                finishStage(stage, out);
                return;
            }
            case ExprOp::CUDA_KERNEL: planCudaKernel(i); return;
            case ExprOp::ROTARY_EMBEDDING: {
                RotaryParameters p;
                p.attributes = node.attributes;
                p.input = operand(0);
                RotaryGeometry g = rotaryGeometry(node.attributes, p.input.shape, what);
                p.headDim = g.headDim;
                p.rotaryDim = g.rotaryDim;
                p.sequenceLength = g.sequenceLength;
                p.rowsPerPosition = g.rowsPerPosition;
                p.computeInDouble = t.dtype == DataType::FP64 || node.computeDType == DataType::FP64 || p.input.dtype == DataType::FP64;
                uint32_t out = bufferFor(self);
                p.out = DenseOperand{out, _plan->buffers[out].dtype, t.shape};
                // Per rotated element: two products and a sum.
                uint64_t flops = saturatingProduct({3, t.numElements() / std::max<uint64_t>(1, g.headDim), g.rotaryDim});
                stage = makeRotaryStage(std::move(p));
                stage->flops = flops;
                finishStage(stage, out);
                return;
            }
            case ExprOp::ATTENTION:
            case ExprOp::ATTENTION_BACKWARD: {
                AttentionParameters p;
                p.backward = node.op == ExprOp::ATTENTION_BACKWARD;
                p.attributes = node.attributes;
                const size_t qIndex = p.backward ? 1 : 0, first = p.backward ? 5 : 3;
                for (size_t k = 0; k < node.inputs.size(); ++k)
                    p.operands.push_back(operand(k));
                std::vector<std::vector<uint64_t>> shapes{p.operands[qIndex].shape, p.operands[qIndex + 1].shape,
                                                          p.operands[qIndex + 2].shape};
                for (size_t k = first; k < p.operands.size(); ++k)
                    shapes.push_back(p.operands[k].shape);
                p.geometry = attentionGeometry(node.attributes, shapes, what);
                const AttentionGeometry &g = p.geometry;
                p.computeInDouble = node.computeDType == DataType::FP64;
                for (size_t k = 0; k < qIndex + 3; ++k)
                    p.computeInDouble = p.computeInDouble || p.operands[k].dtype == DataType::FP64;
                const uint64_t scores = saturatingProduct({g.batch, g.qHeads, g.qLength, g.kvLength});
                // Forward: the two products; backward: the recomputed scores and the four gradient products.
                uint64_t flops = p.backward ? saturatingProduct({2, scores, 3 * g.headDim + 2 * g.valueDim})
                                            : saturatingProduct({2, scores, g.headDim + g.valueDim});
                const uint32_t results = nodeNumOutputs(node);
                std::vector<uint32_t> buffers;
                for (uint32_t k = 0; k < results; ++k) {
                    uint32_t buffer = bufferFor({i, k});
                    buffers.push_back(buffer);
                    p.outs.push_back(DenseOperand{buffer, _plan->buffers[buffer].dtype, type({i, k}).shape});
                }
                stage = makeAttentionStage(std::move(p));
                stage->flops = flops;
                int index = finishStage(stage, buffers[0]);
                for (uint32_t k = 1; k < results; ++k)
                    markResult({i, k}, buffers[k], index);
                return;
            }
            case ExprOp::LAYER_NORM:
            case ExprOp::RMS_NORM: {
                NormalizationParameters p;
                p.center = node.op == ExprOp::LAYER_NORM;
                p.input = operand(0);
                p.epsilon = doubleFromJson(node.attributes.at("epsilon"));
                p.rowLength = trailingCount(p.input.shape, node.attributes.at("normalized_rank").get<uint64_t>());
                auto affine = _normalizationAffineOf.find(i);
                NodeRef written = self;
                if (affine != _normalizationAffineOf.end()) {
                    const NormalizationAffineFold &f = affine->second;
                    planAhead(f.scale.node, i);
                    p.scale = dense(f.scale);
                    p.scalePerRow = f.perRow;
                    p.rowChannels = t.shape.size() > 1 ? t.shape[1] : 1;
                    if (f.shift) {
                        planAhead(f.shift->node, i);
                        p.shift = dense(*f.shift);
                    }
                    written = {f.absorbed.back(), 0};
                }
                auto sums = _normalizationSumsOf.find(i);
                std::vector<std::pair<NodeRef, uint32_t>> summed;  // reductions the stage computes, and their buffers
                if (sums != _normalizationSumsOf.end()) {
                    const NormalizationColumnSums &f = sums->second;
                    planAhead(f.gradient.node, i);
                    p.sumGradient = dense(f.gradient);
                    p.normalizedStored = f.normalizedRead;
                    const NodeRef productSum{f.productSum, 0};
                    uint32_t buffer = bufferFor(productSum);
                    p.productSums = DenseOperand{buffer, _plan->buffers[buffer].dtype, type(productSum).shape};
                    summed.emplace_back(productSum, buffer);
                    if (f.gradientSum) {
                        const NodeRef gradientSum{*f.gradientSum, 0};
                        buffer = bufferFor(gradientSum);
                        p.gradientSums = DenseOperand{buffer, _plan->buffers[buffer].dtype, type(gradientSum).shape};
                        summed.emplace_back(gradientSum, buffer);
                    }
                    if (f.inputGradient) {
                        if (f.inputGradientScale) {
                            planAhead(f.inputGradientScale->node, i);
                            p.inputGradientScale = dense(*f.inputGradientScale);
                        }
                        const NodeRef inputGradient{*f.inputGradient, 0};
                        buffer = bufferFor(inputGradient);
                        p.inputGradient = DenseOperand{buffer, _plan->buffers[buffer].dtype, type(inputGradient).shape};
                        summed.emplace_back(inputGradient, buffer);
                    }
                }
                uint32_t out = bufferFor(written);
                p.normalized = DenseOperand{out, _plan->buffers[out].dtype, t.shape};
                NodeRef second{i, 1};
                uint32_t inverse = bufferFor(second);
                p.inverse = DenseOperand{inverse, _plan->buffers[inverse].dtype, type(second).shape};
                // Per element: the mean (layer norm), the centred square, the scaling; per row the
                // rest. The stages it stands in for count as they would on their own: a product and
                // a sum for the weight gradient, a sum for the bias gradient, and the input gradient's.
                const uint64_t perElement = (p.center ? 4ull : 3ull) + (p.productSums ? 2ull : 0ull) + (p.gradientSums ? 1ull : 0ull) +
                                            (p.inputGradient ? (p.center ? 5ull : 4ull) : 0ull);
                uint64_t flops = saturatingProduct({perElement, t.numElements()});
                stage = makeNormalizationStage(std::move(p));
                stage->flops = flops;
                int index = finishStage(stage, out);
                markResult(second, inverse, index);
                for (const auto &[ref, buffer] : summed) {
                    markResult(ref, buffer, index);
                    _planned.insert(ref.node);
                }
                if (affine != _normalizationAffineOf.end())
                    for (uint32_t absorbed : affine->second.absorbed) {
                        _values[absorbed] = _values[i];
                        _planned.insert(absorbed);
                    }
                return;
            }
            case ExprOp::BATCH_NORM: {
                BatchNormParameters p;
                p.input = operand(0);
                p.mask = operand(1);
                p.epsilon = doubleFromJson(node.attributes.at("epsilon"));
                p.computeInDouble = _types.computesInDouble[i];
                if (_batchNormStatisticsOnly.count(i)) {
                    // Only the statistics: the normalized value keeps no buffer and cannot be read.
                    p.statisticsOnly = true;
                    DenseOperand *statistics[] = {&p.inverse, &p.mean, &p.variance};
                    uint32_t buffers[3];
                    for (uint32_t k = 1; k < 4; ++k) {
                        buffers[k - 1] = bufferFor({i, k});
                        *statistics[k - 1] = DenseOperand{buffers[k - 1], _plan->buffers[buffers[k - 1]].dtype, type({i, k}).shape};
                    }
                    p.normalized = p.inverse;
                    const uint64_t flops = saturatingProduct({3ull, t.numElements()});
                    stage = makeBatchNormStage(std::move(p));
                    stage->flops = flops;
                    const int index = finishStage(stage, buffers[0]);
                    _values[i] = Value{};
                    for (uint32_t k = 1; k < 4; ++k)
                        markResult({i, k}, buffers[k - 1], index);
                    return;
                }
                NodeRef written = self;
                auto affine = _batchNormAffineOf.find(i);
                if (affine != _batchNormAffineOf.end()) {
                    planAhead(affine->second.scale.node, i);
                    p.scale = dense(affine->second.scale);
                    if (affine->second.shift) {
                        planAhead(affine->second.shift->node, i);
                        p.shift = dense(*affine->second.shift);
                    }
                    written = {affine->second.absorbed.back(), 0};
                }
                uint32_t out = bufferFor(written);
                p.normalized = DenseOperand{out, _plan->buffers[out].dtype, t.shape};
                DenseOperand *statistics[] = {&p.inverse, &p.mean, &p.variance};
                uint32_t buffers[3];
                for (uint32_t k = 1; k < 4; ++k) {
                    buffers[k - 1] = bufferFor({i, k});
                    *statistics[k - 1] = DenseOperand{buffers[k - 1], _plan->buffers[buffers[k - 1]].dtype, type({i, k}).shape};
                }
                // Per element: the sum, the centred square and the scaling.
                const uint64_t flops = saturatingProduct({4ull, t.numElements()});
                stage = makeBatchNormStage(std::move(p));
                stage->flops = flops;
                int index = finishStage(stage, out);
                for (uint32_t k = 1; k < 4; ++k)
                    markResult({i, k}, buffers[k - 1], index);
                if (affine != _batchNormAffineOf.end())
                    for (uint32_t absorbed : affine->second.absorbed) {
                        _values[absorbed] = _values[i];
                        _planned.insert(absorbed);
                    }
                return;
            }
            case ExprOp::BATCH_NORM_BACKWARD: {
                BatchNormBackwardParameters p;
                auto fold = _batchNormGradientOf.find(i);
                const BatchNormGradientFold *f = fold != _batchNormGradientOf.end() ? &fold->second : nullptr;
                p.gradient = f ? dense(f->gradient) : operand(0);
                if (f && f->scale)
                    p.scale = dense(*f->scale);
                if (f && f->input) {
                    p.input = dense(*f->input);
                    p.mean = dense(*f->mean);
                    p.normalized = DenseOperand{p.input->buffer, p.input->dtype, t.shape};  // its shape only
                } else {
                    p.normalized = operand(1);
                }
                p.inverse = operand(2);
                p.mask = operand(3);
                p.computeInDouble = _types.computesInDouble[i];
                uint32_t out = bufferFor(f && !f->outputChain.empty() ? NodeRef{f->outputChain.back(), 0} : self);
                p.out = DenseOperand{out, _plan->buffers[out].dtype, t.shape};
                std::vector<std::pair<NodeRef, uint32_t>> sums;
                for (auto [reduction, operand] : {std::pair{f ? f->scaleGradient : std::nullopt, &p.scaleGradient},
                                                  std::pair{f ? f->shiftGradient : std::nullopt, &p.shiftGradient}})
                    if (reduction) {
                        const NodeRef ref{*reduction, 0};
                        const uint32_t buffer = bufferFor(ref);
                        *operand = DenseOperand{buffer, _plan->buffers[buffer].dtype, type(ref).shape};
                        sums.emplace_back(ref, buffer);
                    }
                const uint64_t flops = saturatingProduct({5ull + 2 * sums.size(), t.numElements()});
                stage = makeBatchNormBackwardStage(std::move(p));
                stage->flops = flops;
                const int index = finishStage(stage, out);
                for (const auto &[ref, buffer] : sums)
                    markResult(ref, buffer, index);
                if (f)
                    for (uint32_t absorbed : f->outputChain)
                        _values[absorbed] = _values[i];
                return;
            }
            case ExprOp::RMS_NORM_BACKWARD: {
                NormalizationBackwardParameters p;
                p.center = node.attributes.at("center").get<bool>();
                if (auto fold = _normalizationScaleOf.find(i); fold != _normalizationScaleOf.end()) {
                    p.gradient = dense(fold->second.gradient);
                    p.scale = dense(fold->second.scale);
                    p.scalePerRow = fold->second.perRow;
                    p.rowChannels = t.shape.size() > 1 ? t.shape[1] : 1;
                } else {
                    p.gradient = operand(0);
                }
                p.normalized = operand(1);
                p.inverse = operand(2);
                p.rowLength = trailingCount(p.normalized.shape, node.attributes.at("normalized_rank").get<uint64_t>());
                uint32_t out = bufferFor(self);
                p.out = DenseOperand{out, _plan->buffers[out].dtype, t.shape};
                uint64_t flops = saturatingProduct({p.center ? 5ull : 4ull, t.numElements()});
                stage = makeNormalizationBackwardStage(std::move(p));
                stage->flops = flops;
                finishStage(stage, out);
                return;
            }
            case ExprOp::STRIDED_VIEW_BACKWARD: {
                StridedViewBackwardParameters p;
                p.gradient = operand(0);
                p.strides = node.attributes.at("strides").get<std::vector<uint64_t>>();
                p.elementOffset = node.attributes.at("element_offset").get<uint64_t>();
                if (p.strides.size() != p.gradient.shape.size())
                    refuse("strided_view gradient: the gradient " + shapeToString(p.gradient.shape) + " does not match the view's " +
                           std::to_string(p.strides.size()) + " strides.");
                checkStridedReach(t.shape, p.gradient.shape, p.strides, p.elementOffset);
                uint32_t out = bufferFor(self);
                p.out = DenseOperand{out, _plan->buffers[out].dtype, t.shape};
                uint64_t flops = product(p.gradient.shape);
                stage = makeStridedViewBackwardStage(std::move(p));
                stage->flops = flops;
                finishStage(stage, out);
                return;
            }
            case ExprOp::SCAN_PRODUCT_BACKWARD: {
                ScanProductBackwardParameters p;
                p.inclusive = node.attributes.at("inclusive").get<bool>();
                p.reverse = node.attributes.at("reverse").get<bool>();
                p.gradient = operand(0);
                p.input = operand(1);
                if (p.gradient.shape != p.input.shape)
                    refuse("product scan gradient: the gradient " + shapeToString(p.gradient.shape) + " and the input " +
                           shapeToString(p.input.shape) + " differ.");
                if (node.inputs.size() == 3)
                    p.offsets = operand(2);
                p.rowLength = p.input.shape.back();
                uint32_t out = bufferFor(self);
                p.out = DenseOperand{out, _plan->buffers[out].dtype, t.shape};
                uint64_t flops = saturatingProduct({4, t.numElements()});
                stage = makeScanProductBackwardStage(std::move(p));
                stage->flops = flops;
                finishStage(stage, out);
                return;
            }
            default: refuse("FusedEquation: the op " + what + " cannot be compiled by this build.");
        }
    }

    // A dense buffer of the value in `dtype`: the value's own, or a converted copy.
    DenseOperand denseAs(const NodeRef &ref, DataType dtype) {
        DenseOperand operand = dense(ref);
        if (operand.dtype == dtype)
            return operand;
        const ValueType &t = type(ref);
        int g = newGroup(t.numElements());
        _groups[g].members.push_back(ref);
        uint32_t buffer = addBuffer(PlanBuffer::Role::TEMPORARY, "", t.shape, dtype);
        _copies[g] = {BufferView{operand.buffer, 0, t.shape, denseStrides(t.shape)}, buffer};
        _bufferReady[buffer] = _groups[g].stage;
        return DenseOperand{buffer, dtype, t.shape};
    }

    void planCudaKernel(uint32_t i) {
        using Facts = CudaKernelExpression::LaunchContext::TensorFacts;
        const PhysicalNode &node = _graph.nodes[i];
        const CudaKernelExpression &kernel = *node.kernel;
        CudaKernelStageParameters p;
        p.kernel = node.kernel;
        std::map<std::string, Facts> inputFacts;
        for (size_t k = 0; k < node.inputs.size(); ++k) {
            const CudaKernelExpression::InputDeclaration &declared = kernel.inputs()[k];
            if (declared.kind == CudaKernelInputKind::TENSOR) {
                DenseOperand operand = denseAs(node.inputs[k], declared.dtype);
                const PlanBuffer &inputBuffer = _plan->buffers[operand.buffer];
                p.arguments.push_back(CudaKernelStageArgument::ofBuffer(
                    operand.buffer, declared.dtype,
                    inputBuffer.numElements() * static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(inputBuffer.dtype))));
                inputFacts[declared.name] = {operand.shape, declared.dtype};
            } else {
                p.arguments.push_back(CudaKernelStageArgument::ofRuntimeScalar(scalarOperand(node.inputs[k]), declared.dtype));
            }
        }
        std::map<std::string, Facts> allFacts = inputFacts;
        for (uint32_t k = 0; k < kernel.outputs().size(); ++k) {
            const NodeRef ref{i, k};
            uint32_t buffer = bufferFor(ref);
            const PlanBuffer &bufferInfo = _plan->buffers[buffer];
            const uint64_t bytes = bufferInfo.numElements() * static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(bufferInfo.dtype));
            p.arguments.push_back(CudaKernelStageArgument::ofBuffer(buffer, kernel.outputs()[k].dtype, bytes));
            p.outputs.push_back(buffer);
            p.outputBytes.push_back(bytes);
            allFacts[kernel.outputs()[k].name] = {type(ref).shape, kernel.outputs()[k].dtype};
        }
        try {
            const CudaKernelExpression::LaunchContext inputsOnly = kernel.launchContext(inputFacts, _deviceNum);
            for (const CudaKernelExpression::ScalarDeclaration &scalar : kernel.scalars())
                p.arguments.push_back(CudaKernelStageArgument::ofConstant(scalar.value, scalar.dtype, inputsOnly));
            p.config = kernel.launchConfig(kernel.launchContext(allFacts, _deviceNum));
        } catch (const std::invalid_argument &error) {
            refuse(error.what());  // sizes come from the bound tensors: a stamping error
        }
        p.module = kernel.compiledModule();
        p.usesBarriers = kernel.usesBarriers();
        std::vector<uint32_t> outputs = p.outputs;
        std::shared_ptr<PlanStage> stage = makeCudaKernelStage(std::move(p));
        stage->flops = 0;
        int index = newStageIndex();
        _libraryStages[index] = stage;
        for (uint32_t k = 0; k < outputs.size(); ++k)
            markResult({i, k}, outputs[k], index);
    }

    // Elements of the trailing `axes` axes of a shape (one row of a normalisation).
    static uint64_t trailingCount(const std::vector<uint64_t> &shape, uint64_t axes) {
        uint64_t count = 1;
        for (size_t d = shape.size() - std::min<size_t>(axes, shape.size()); d < shape.size(); ++d)
            count *= shape[d];
        return std::max<uint64_t>(count, 1);
    }

    // A strided view of `shape` must stay inside a source of `source` elements.
    static void checkStridedReach(const std::vector<uint64_t> &source, const std::vector<uint64_t> &shape,
                                  const std::vector<uint64_t> &strides, uint64_t offset) {
        bool overflowed = false;
        uint64_t last = offset;
        for (size_t d = 0; d < shape.size(); ++d)
            last = Kavo::addChecked(last, Kavo::multiplyChecked(shape[d] - 1, strides[d], overflowed), overflowed);
        uint64_t available = product(source);
        if (overflowed || last >= available)
            refuse("strided_view: the view reaches element " + (overflowed ? std::string("past 2^64") : std::to_string(last)) +
                   " of a source holding " + std::to_string(available) + " elements.");
    }

    // A further result of a library stage, written into `buffer` by the stage at `stageIndex`.
    void markResult(const NodeRef &ref, uint32_t buffer, int stageIndex) {
        _bufferReady[buffer] = stageIndex;
        Value &value = _valuesOf(ref);
        value.kind = Value::Kind::BUFFER;
        value.view = BufferView{buffer, 0, type(ref).shape, denseStrides(type(ref).shape)};
        value.ready = stageIndex;
    }

    // ---------------------------------------------------------------- outputs
    void finishOutputs() {
        std::set<uint32_t> written;
        for (const auto &[name, buffer] : _plan->outputs) {
            NodeRef ref{};
            for (const auto &[outputName, r] : _outputs.outputs)
                if (outputName == name)
                    ref = r;
            Value &v = _valuesOf(ref);
            const ValueType &t = type(ref);
            if (v.kind == Value::Kind::FUSED && !v.stored && _outputBuffer.at(ref) == buffer) {
                v.stored = buffer;
                _outputBufferUsed.insert(buffer);
                _bufferReady[buffer] = _groups[v.group].stage;
                continue;
            }
            if (v.kind == Value::Kind::FUSED && v.stored && *v.stored == buffer)
                continue;
            if (v.kind == Value::Kind::BUFFER && v.view.buffer == buffer && isDense(v.view) && v.view.offset == 0)
                continue;
            // Copy (or fill) into the output buffer.
            BufferView view = ensureBuffer(ref);
            if (view.buffer == buffer && view.offset == 0 && isDense(view))
                continue;
            int g = newGroup(t.numElements());
            _groups[g].members.push_back(ref);
            _copies[g] = {view, buffer};
            _bufferReady[buffer] = _groups[g].stage;
        }
    }

    // ---------------------------------------------------------------- emission
    void emitStages() {
        for (int index = 0; index < _nextStage; ++index) {
            if (auto it = _libraryStages.find(index); it != _libraryStages.end()) {
                _plan->stages.push_back(it->second);
                continue;
            }
            _plan->stages.push_back(emitGroup(_stageGroups.at(index)));
        }
    }

    // A load of `view` read in the flat order of a value of shape `consumerShape`.
    FusedLoad makeLoad(const BufferView &view, const std::vector<uint64_t> &consumerShape) {
        BufferView aligned = view;
        if (view.shape != consumerShape) {
            // Equal element counts (flat order kept) or a broadcast.
            uint64_t a = product(view.shape), b = product(consumerShape);
            if (a == b) {
                std::optional<BufferView> reshaped = reshapeView(view, consumerShape);
                if (!reshaped)
                    refuse("FusedEquation: internal error: a non-dense view feeds a reshaped consumer.");
                aligned = *reshaped;
            } else {
                aligned = broadcastView(view, consumerShape);
            }
        }
        FusedLoad load;
        load.buffer = aligned.buffer;
        load.dtype = _plan->buffers[aligned.buffer].dtype;
        load.offset = aligned.offset;
        load.shape = aligned.shape;
        load.strides = aligned.strides;
        load.compress();
        return load;
    }

    std::shared_ptr<PlanStage> emitGroup(int g) {
        const Group &group = _groups[g];
        FusedProgram program;
        program.numElements = group.numElements;
        program.useDouble = group.wide;
        // Virtual registers first; physical ones are assigned after liveness is known.
        std::vector<FusedInstruction> body;
        uint16_t nextVirtual = 0;
        std::map<uint32_t, uint16_t> memberRegister;           // node -> vreg
        std::map<std::string, uint16_t> loadRegister;          // load key -> vreg
        std::map<std::string, uint16_t> scalarRegister;        // scalar key -> vreg
        std::set<uint16_t> scalarRegisters;
        uint64_t flopsPerElement = 0;
        uint32_t denseLoads = 0, transposedLoads = 0, broadcastLoads = 0;

        auto loadOf = [&](const BufferView &view, const std::vector<uint64_t> &consumerShape) -> uint16_t {
            FusedLoad load = makeLoad(view, consumerShape);
            std::string key = std::to_string(load.buffer) + "@" + std::to_string(load.offset) + ":";
            for (size_t d = 0; d < load.shape.size(); ++d)
                key += std::to_string(load.shape[d]) + "/" + std::to_string(load.strides[d]) + ",";
            auto it = loadRegister.find(key);
            if (it != loadRegister.end())
                return it->second;
            if (load.isContiguous())
                ++denseLoads;
            else if (load.isTransposed())
                ++transposedLoads;
            else
                ++broadcastLoads;
            program.loads.push_back(std::move(load));
            FusedInstruction ins;
            ins.kind = FusedInstruction::Kind::LOAD;
            ins.out = nextVirtual++;
            ins.index = static_cast<uint32_t>(program.loads.size() - 1);
            body.push_back(ins);
            loadRegister.emplace(key, ins.out);
            return ins.out;
        };
        auto scalarOf = [&](const ScalarSource &source, std::optional<DataType> roundTo) -> uint16_t {
            std::string key = std::to_string(static_cast<int>(source.kind)) + ":" + std::to_string(source.constant) + ":" +
                              std::to_string(source.index) + ":" + (roundTo ? std::to_string(static_cast<int>(*roundTo)) : "-");
            auto it = scalarRegister.find(key);
            if (it != scalarRegister.end())
                return it->second;
            FusedScalar scalar;
            scalar.reg = nextVirtual++;
            scalar.source = source;
            if (roundTo) {
                scalar.round = true;
                scalar.roundTo = *roundTo;
            }
            program.scalars.push_back(scalar);
            scalarRegisters.insert(scalar.reg);
            scalarRegister.emplace(key, scalar.reg);
            return scalar.reg;
        };
        auto operandRegister = [&](const NodeRef &operand, const std::vector<uint64_t> &consumerShape) -> uint16_t {
            const Value &v = _valuesOf(operand);
            if (v.kind == Value::Kind::FUSED && v.group == g && memberRegister.count(operand.node) && operand.output == 0)
                return memberRegister.at(operand.node);
            if (v.kind == Value::Kind::SCALAR) {
                std::optional<DataType> roundTo;
                if (auto it = _roundScalar.find(operand.node); it != _roundScalar.end())
                    roundTo = it->second;
                return scalarOf(v.scalar, roundTo);
            }
            if (v.kind == Value::Kind::FUSED) {
                const ValueType &t = type(operand);
                return loadOf(BufferView{*v.stored, 0, t.shape, denseStrides(t.shape)}, consumerShape);
            }
            return loadOf(v.view, consumerShape);
        };
        auto store = [&](uint16_t reg, uint32_t buffer) {
            FusedStore s;
            s.buffer = buffer;
            s.dtype = _plan->buffers[buffer].dtype;
            s.accumulate = false;
            program.stores.push_back(s);
            FusedInstruction ins;
            ins.kind = FusedInstruction::Kind::STORE;
            ins.in[0] = reg;
            ins.index = static_cast<uint32_t>(program.stores.size() - 1);
            body.push_back(ins);
        };

        if (auto copy = _copies.find(g); copy != _copies.end()) {
            // A copy (or fill) stage: one value read and stored.
            const NodeRef ref = group.members[0];
            const ValueType &t = type(ref);
            uint16_t reg;
            const Value &v = _valuesOf(ref);
            if (v.kind == Value::Kind::SCALAR)
                reg = scalarOf(v.scalar, std::nullopt);
            else
                reg = loadOf(copy->second.first, t.shape);
            store(reg, copy->second.second);
        } else if (_groupOfFillReverse(g)) {
            const NodeRef ref = group.members[0];
            std::optional<DataType> roundTo;
            if (auto it = _roundScalar.find(ref.node); it != _roundScalar.end())
                roundTo = it->second;
            uint16_t reg = scalarOf(_fillSource(ref), roundTo);
            store(reg, _scalarFill.at(ref));
        } else {
            for (const NodeRef &member : group.members) {
                const uint32_t i = member.node;
                const PhysicalNode &node = _graph.nodes[i];
                const ValueType &t = _types.types[i][0];
                uint16_t reg;
                if (_rawInput.count(i)) {
                    reg = loadOf(_rawInput.at(i), t.shape);
                    FusedInstruction round;
                    round.kind = FusedInstruction::Kind::ROUND;
                    round.in[0] = reg;
                    round.out = nextVirtual++;
                    round.dtype = t.dtype;
                    body.push_back(round);
                    reg = round.out;
                } else if (opCategory(node.op) == ExprOpCategory::VIEW || node.op == ExprOp::SUM_TO_LIKE) {
                    reg = operandRegister(_memberOperands.at(i)[0], t.shape);  // pass-through
                    if (type(_memberOperands.at(i)[0]).dtype != t.dtype) {
                        FusedInstruction round;
                        round.kind = FusedInstruction::Kind::ROUND;
                        round.in[0] = reg;
                        round.out = nextVirtual++;
                        round.dtype = t.dtype;
                        body.push_back(round);
                        reg = round.out;
                    }
                } else {
                    FusedInstruction ins;
                    ins.kind = FusedInstruction::Kind::OP;
                    ins.op = node.op;
                    const std::vector<NodeRef> &operands = _memberOperands.at(i);
                    for (size_t k = 0; k < operands.size(); ++k)
                        ins.in[k] = operandRegister(operands[k], t.shape);
                    switch (node.op) {
                        case ExprOp::LOG: ins.p0 = doubleFromJson(node.attributes.at("base")); break;
                        case ExprOp::HARD_TANH:
                            ins.p0 = doubleFromJson(node.attributes.at("min_value"));
                            ins.p1 = doubleFromJson(node.attributes.at("max_value"));
                            break;
                        case ExprOp::THRESHOLD:
                            ins.p0 = doubleFromJson(node.attributes.at("threshold"));
                            ins.p1 = doubleFromJson(node.attributes.at("value"));
                            break;
                        default: break;
                    }
                    ins.out = nextVirtual++;
                    body.push_back(ins);
                    reg = ins.out;
                    if (node.op != ExprOp::CAST)
                        ++flopsPerElement;
                    // Casts, explicit output types and integer results hold the value as the type does.
                    if (node.op == ExprOp::CAST || node.outputDType ||
                        (!isFloatingType(t.dtype) && (node.op == ExprOp::POW || node.op == ExprOp::DIV))) {
                        FusedInstruction round;
                        round.kind = FusedInstruction::Kind::ROUND;
                        round.in[0] = reg;
                        round.out = nextVirtual++;
                        round.dtype = t.dtype;
                        body.push_back(round);
                        reg = round.out;
                    }
                }
                memberRegister[i] = reg;
                const Value &v = _values[i];
                if (v.stored)
                    store(reg, *v.stored);
            }
        }
        // Physical registers by liveness; scalars keep theirs for the whole chunk.
        std::map<uint16_t, size_t> lastUse;
        for (size_t p = 0; p < body.size(); ++p) {
            const FusedInstruction &ins = body[p];
            int operands = ins.kind == FusedInstruction::Kind::OP ? opArity(ins.op) : (ins.kind == FusedInstruction::Kind::LOAD ? 0 : 1);
            for (int k = 0; k < operands; ++k)
                lastUse[ins.in[k]] = p;
        }
        std::map<uint16_t, uint16_t> physical;
        std::vector<uint16_t> freeRegisters;
        uint16_t numPhysical = 0;
        auto allocate = [&]() -> uint16_t {
            if (!freeRegisters.empty()) {
                uint16_t r = freeRegisters.back();
                freeRegisters.pop_back();
                return r;
            }
            return numPhysical++;
        };
        for (FusedScalar &scalar : program.scalars) {
            physical[scalar.reg] = allocate();
            scalar.reg = physical[scalar.reg];
        }
        for (size_t p = 0; p < body.size(); ++p) {
            FusedInstruction &ins = body[p];
            int operands = ins.kind == FusedInstruction::Kind::OP ? opArity(ins.op) : (ins.kind == FusedInstruction::Kind::LOAD ? 0 : 1);
            std::vector<uint16_t> dying;
            for (int k = 0; k < operands; ++k) {
                uint16_t v = ins.in[k];
                ins.in[k] = physical.at(v);
                if (lastUse[v] == p && !scalarRegisters.count(v) &&
                    std::find(dying.begin(), dying.end(), ins.in[k]) == dying.end())
                    dying.push_back(ins.in[k]);
            }
            for (uint16_t r : dying)
                freeRegisters.push_back(r);
            if (ins.kind != FusedInstruction::Kind::STORE) {
                uint16_t r = allocate();
                physical[ins.out] = r;
                ins.out = r;
            }
        }
        // Values that fp32 cannot hold exactly (fp64, 32- and 64-bit integers) pass in fp64.
        auto wide = [](DataType t) {
            return t == DataType::FP64 || t == DataType::INT32 || t == DataType::UINT32 || t == DataType::INT64 ||
                   t == DataType::UINT64;
        };
        for (const FusedLoad &load : program.loads)
            program.useDouble = program.useDouble || wide(load.dtype);
        for (const FusedStore &s : program.stores)
            program.useDouble = program.useDouble || wide(s.dtype);
        program.numRegisters = std::max<uint32_t>(1, numPhysical);
        program.body = std::move(body);
        program.flopsPerElement = flopsPerElement;

        auto stage = std::make_shared<FusedKernelStage>(program);
        stage->flops = saturatingProduct({flopsPerElement, group.numElements});
        for (const FusedStore &s : program.stores)
            stage->outputs.push_back(s.buffer);
        FusedKernelLaunch launch;
        launch.kind = transposedLoads + broadcastLoads == 0 ? FusedKernelLaunch::Flat
                      : transposedLoads + broadcastLoads == 1 ? FusedKernelLaunch::BroadcastSingle
                                                              : FusedKernelLaunch::BroadcastGrouped;
        launch.elementsPerThread = kTileElements;
        launch.tiledPack = 0;
        launch.logicalTranspose = transposedLoads > 0 ? 1 : 0;
        launch.logicalSlotBytes = program.useDouble ? 8 : 4;
        launch.logicalDensePackedLoads = denseLoads;
        launch.logicalVectorizedOutputs = static_cast<uint32_t>(program.stores.size());
        stage->launch = launch;
        return stage;
    }

    bool isFillGroup(int g) const { return _groupOfFillReverse(g); }
    bool _groupOfFillReverse(int g) const {
        for (const auto &[ref, group] : _groupOfFill)
            if (group == g)
                return true;
        return false;
    }
    ScalarSource _fillSource(const NodeRef &ref) const { return _fillSources.at(ref); }

    const PhysicalOutputs &_outputs;
    const PhysicalExpression &_graph;
    const InferenceInputs &_inputs;
    const std::map<std::string, std::vector<uint64_t>> &_requested;
    const int32_t _deviceNum;
    InferredGraph _types;
    std::shared_ptr<CompiledPlan> _plan;
    std::vector<bool> _needed;
    std::vector<uint32_t> _uses;
    std::vector<Value> _values;
    std::map<NodeRef, Value> _extraValues;  // results after the first
    std::vector<Group> _groups;
    std::vector<int> _bufferReady;
    int _nextStage = 0;
    std::map<int, int> _stageGroups;
    std::map<int, std::shared_ptr<PlanStage>> _libraryStages;
    std::map<NodeRef, uint32_t> _outputBuffer;
    std::set<uint32_t> _outputBufferUsed;
    std::map<uint32_t, MatmulFold> _epilogueOf;  // by matmul node
    std::map<uint32_t, NormalizationScaleFold> _normalizationScaleOf;  // by normalisation gradient node
    std::map<uint32_t, NormalizationAffineFold> _normalizationAffineOf;  // by normalisation node
    std::map<uint32_t, BatchNormAffineFold> _batchNormAffineOf;          // by batch-norm node
    std::map<uint32_t, BatchNormGradientFold> _batchNormGradientOf;      // by batch-norm gradient node
    std::set<uint32_t> _batchNormStatisticsOnly;                         // batch-norm nodes whose normalized value no one reads
    std::map<uint32_t, NormalizationColumnSums> _normalizationSumsOf;    // by normalisation node
    std::map<uint32_t, std::pair<NodeRef, NodeRef>> _summedProductOf;  // by reduction node: the two factors
    std::set<uint32_t> _planned;
    std::map<uint32_t, std::vector<NodeRef>> _memberOperands;
    std::map<uint32_t, BufferView> _rawInput;
    std::map<uint32_t, DataType> _roundScalar;
    std::map<int, std::pair<BufferView, uint32_t>> _copies;
    std::map<NodeRef, uint32_t> _scalarFill;
    std::map<NodeRef, int> _groupOfFill;
    std::map<NodeRef, ScalarSource> _fillSources;  // the scalar each fill stores
    std::map<NodeRef, BufferView> _denseCopies;    // views copied to dense buffers
    std::map<NodeRef, BufferView> _startCopies;    // offset views copied to the start of a buffer
};

}  // namespace

std::shared_ptr<CompiledPlan> planExpression(const PhysicalOutputs &outputs,
                                             const InferenceInputs &inputs,
                                             const std::map<std::string, std::vector<uint64_t>> &requestedShapes,
                                             int32_t deviceNum) {
    if (!outputs.expression || outputs.conditional)
        throw std::runtime_error("FusedEquation: internal error: conditional outputs are planned per branch.");
    Planner planner(outputs, inputs, requestedShapes, deviceNum);
    return planner.plan();
}

}  // namespace KavoImplementation
