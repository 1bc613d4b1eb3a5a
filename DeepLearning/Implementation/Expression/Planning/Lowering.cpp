/*
 * Walks the needed nodes of the physical graph in index order and gives each one a value: a
 * scalar, a view of a buffer, or membership in a fused elementwise group. planNode picks the route
 * by op category; leaves and views mostly cost no stage, elementwise nodes join or open a group,
 * and library ops go to the lowering their declaration names, which ends in finishStage. All
 * routes share the plan state, where every buffer carries the index of the stage that makes it
 * ready. That index decides which group may read which value, so operands must be planned before
 * their readers.
 */
#include "DeepLearning/Implementation/Expression/Planning/Lowering.h"

#include <algorithm>

#include "DeepLearning/Implementation/Expression/Operations/OperationDeclaration.h"
#include "DeepLearning/Implementation/Expression/Planning/PlanningSupport.h"
#include "DeepLearning/Implementation/Kernels/KernelSupport.h"

namespace KavoImplementation::Planning {

// Starts _planned from the nodes the folds have claimed, so that planNode passes over them until
// the stage that absorbs them gives them a value.
Lowering::Lowering(const PlanningGraph &graph, const Folds &folds, PlanState &state, int32_t deviceNum)
    : _graph(graph), _nodes(graph.nodes()), _types(graph.types()), _folds(folds), _state(state), _deviceNum(deviceNum),
      _planned(folds.claimed) {}

void Lowering::planAll() {
    for (uint32_t i = 0; i < _graph.size(); ++i)
        if (_graph.isNeeded(i))
            planNode(i);
}

// Plans one node unless something has already produced it.
void Lowering::planNode(uint32_t i) {
    if (_planned.count(i))
        return;  // already produced (a matmul epilogue)
    const PhysicalNode &node = _nodes[i];
    switch (opCategory(node.op)) {
        case ExprOpCategory::LEAF: planLeaf(i); return;
        case ExprOpCategory::VIEW: planView(i); return;
        case ExprOpCategory::ELEMENTWISE:
            // A cast to the type its operand already has needs no work when the operand sits in a
            // buffer. A cast with a compute type of its own is not skipped this way.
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

// Lets the node share its operand's value, ready stage included, if that is a buffer of the same
// type and shape. Otherwise it returns false and changes nothing, and the caller has to plan the
// node.
bool Lowering::aliasesItsOperand(uint32_t i) {
    const NodeRef source = _nodes[i].inputs[0];
    const ValueType &from = type(source), &to = _types.types[i][0];
    if (_state.valueOf(source).kind != Value::Kind::BUFFER || from.dtype != to.dtype || from.shape != to.shape)
        return false;
    _state.values[i] = _state.valueOf(source);
    return true;
}

// Plans node j before the main walk reaches it, because the stage of the given product reads it.
// Nodes with a smaller index than the product have had their turn already. Operands go first,
// recursively, except those read only for their shape, which need no value.
void Lowering::planAhead(uint32_t j, uint32_t product) {
    if (j < product || _planned.count(j))
        return;
    const PhysicalNode &node = _nodes[j];
    for (size_t k = 0; k < node.inputs.size(); ++k)
        if (!PlanningGraph::shapeOnlyOperand(node.op, k))
            planAhead(node.inputs[k].node, product);
    planNode(j);
    // Keeps planAll from planning the node again when it gets there.
    _planned.insert(j);
}

void Lowering::planLeaf(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    Value &v = _state.values[i];
    const ValueType &t = _types.types[i][0];
    switch (node.op) {
        case ExprOp::INPUT: {
            const std::string &name = node.attributes.at("name").get_ref<const std::string &>();
            // Several input nodes of one name share a single buffer; only the first adds it to the
            // plan.
            auto [it, inserted] = _state.plan->inputs.emplace(name, 0);
            if (inserted) {
                const auto &bound = _graph.inputs().tensors.at(name);
                it->second = _state.addBuffer(PlanBuffer::Role::INPUT, name, bound.first, bound.second);
            }
            const PlanBuffer &bufferInfo = _state.plan->buffers[it->second];
            // The raw view must be recorded before planElementwise is called: its presence is what
            // tells that method that the empty operand list is intended.
            if (bufferInfo.dtype != t.dtype) {
                // A typed input: the bound tensor converted as it enters the graph.
                _state.rawInput[i] = BufferView{it->second, 0, bufferInfo.shape, denseStrides(bufferInfo.shape)};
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
            // A scalar has no stage that could round it, so the requested output type is noted for
            // later.
            if (node.outputDType)
                _state.roundScalar[i] = *node.outputDType;
            return;
        case ExprOp::RUNTIME_SCALAR:
        case ExprOp::TENSOR_RUNTIME_SCALAR: {
            const std::string &name = node.attributes.at("name").get_ref<const std::string &>();
            ScalarSlot::Kind kind = node.op == ExprOp::RUNTIME_SCALAR ? ScalarSlot::Kind::RUNTIME : ScalarSlot::Kind::TENSOR;
            uint32_t slot = 0;
            bool found = false;
            // Slots are matched by name and kind, so repeated uses share one slot, while a runtime
            // scalar and a tensor scalar of the same name stay apart.
            for (uint32_t s = 0; s < _state.plan->slots.size(); ++s)
                if (_state.plan->slots[s].name == name && _state.plan->slots[s].kind == kind) {
                    slot = s;
                    found = true;
                }
            if (!found) {
                ScalarSlot entry;
                entry.kind = kind;
                entry.name = name;
                if (kind == ScalarSlot::Kind::TENSOR)
                    entry.dtype = _graph.inputs().tensorScalars.at(name);
                _state.plan->slots.push_back(entry);
                slot = static_cast<uint32_t>(_state.plan->slots.size() - 1);
            }
            v.kind = Value::Kind::SCALAR;
            v.scalar.kind = ScalarSource::Kind::SLOT;
            v.scalar.index = slot;
            v.scalar.dtype = t.dtype;
            if (node.outputDType)
                _state.roundScalar[i] = *node.outputDType;
            return;
        }
        case ExprOp::ELEMENT_COUNT_RATIO:
            v.kind = Value::Kind::SCALAR;
            v.scalar.kind = ScalarSource::Kind::CONSTANT;
            // Shapes are known while planning, so the ratio becomes a constant: 12 elements over 3
            // gives 4.0. The operands' contents are not read.
            v.scalar.constant = static_cast<double>(type(node.inputs[0]).numElements()) /
                                static_cast<double>(type(node.inputs[1]).numElements());
            v.scalar.dtype = t.dtype;
            return;
        case ExprOp::OUTPUT_ACCUMULATOR: {
            const std::string &name = node.attributes.at("name").get_ref<const std::string &>();
            // The value is the output's own buffer, seen in the gradient's shape. Element count
            // and type must agree, but the shape may differ.
            for (const auto &[outputName, buffer] : _state.plan->outputs)
                if (outputName == name) {
                    const PlanBuffer &bufferInfo = _state.plan->buffers[buffer];
                    if (bufferInfo.numElements() != t.numElements() || bufferInfo.dtype != t.dtype)
                        refuse("FusedEquation: the accumulated output '" + name + "' does not match its gradient.");
                    v.kind = Value::Kind::BUFFER;
                    v.view = BufferView{buffer, 0, t.shape, denseStrides(t.shape)};
                    // Several accumulators may name the same output; it is listed once.
                    if (std::find(_state.plan->accumulatedOutputs.begin(), _state.plan->accumulatedOutputs.end(), name) ==
                        _state.plan->accumulatedOutputs.end())
                        _state.plan->accumulatedOutputs.push_back(name);
                    return;
                }
            refuse("FusedEquation: internal error: no output '" + name + "' to accumulate into.");
        }
        default: refuse("FusedEquation: internal error: unknown leaf.");
    }
}

// Expresses the node as a new shape, offset and strides over existing storage where possible, and
// falls back to a dense copy where strides cannot describe it.
void Lowering::planView(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    const NodeRef source = node.inputs[0];
    const ValueType &t = _types.types[i][0];
    Value &v = _state.values[i];
    Value &from = _state.valueOf(source);
    // A strided view is left out because it addresses individual elements of its source and so
    // needs real storage.
    if (from.kind == Value::Kind::SCALAR && node.op != ExprOp::STRIDED_VIEW) {
        v = from;  // every element of a broadcast or reshaped scalar is the scalar
        if (_state.roundScalar.count(source.node))
            _state.roundScalar[i] = _state.roundScalar[source.node];
        return;
    }
    // The flat element order is unchanged, so the node can stay in a fused group and its source
    // need not be stored.
    if (from.kind == Value::Kind::FUSED && opKeepsFlatOrder(node.op)) {
        planElementwise(i, {source});
        return;
    }
    // The strides of a strided view count elements in flat order, which holds only for a dense
    // source. The other views accept any strides.
    BufferView view = node.op == ExprOp::STRIDED_VIEW ? _state.ensureDense(source) : _state.ensureBuffer(source);
    BufferView result;
    switch (node.op) {
        case ExprOp::RESHAPE:
        case ExprOp::RESHAPE_LIKE:
        case ExprOp::SQUEEZE:
        case ExprOp::UNSQUEEZE: {
            std::optional<BufferView> reshaped = reshapeView(view, t.shape);
            // Some reshapes have no strided form. A dense [3, 2] transposed to [2, 3] has strides
            // [1, 2]; flattened, it would visit 0, 2, 4, 1, 3, 5, which no single stride does. The
            // source is then made dense and the reshape repeated.
            if (!reshaped) {
                view = _state.ensureDense(source);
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
            // Puts the reduced axes back with extent 1 and then broadcasts them: for a target of
            // [4, 5] with axis 1 reduced, a source of [4] becomes [4, 1] and then [4, 5].
            std::vector<uint64_t> kept(like);
            for (size_t d = 0; d < like.size(); ++d)
                if (mask[d])
                    kept[d] = 1;
            std::optional<BufferView> reshaped = reshapeView(view, kept);
            if (!reshaped) {
                view = _state.ensureDense(source);
                reshaped = reshapeView(view, kept);
            }
            result = broadcastView(*reshaped, like);
            break;
        }
        case ExprOp::STRIDED_VIEW: {
            std::vector<uint64_t> strides = node.attributes.at("strides").get<std::vector<uint64_t>>();
            uint64_t offset = node.attributes.at("element_offset").get<uint64_t>();
            bool overflowed = false;
            uint64_t last = addChecked(view.offset, offset, overflowed);
            // Finds the highest element reached. Shape [2, 3] with strides [4, 1] and offset 5
            // reaches 5 + 1 * 4 + 2 * 1 = 11, so the source needs at least 12 elements. The
            // additions and multiplications are checked, as a wrapped sum could look small enough.
            for (size_t d = 0; d < t.shape.size(); ++d)
                last = addChecked(last, multiplyChecked(t.shape[d] - 1, strides[d], overflowed), overflowed);
            uint64_t available = _state.plan->buffers[view.buffer].numElements();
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
    v.ready = _state.valueOf(source).kind == Value::Kind::BUFFER ? _state.valueOf(source).ready : _state.bufferReady[view.buffer];
    // The view may refer to a dense copy made above, which is ready later than the source itself,
    // so the later of the two stages counts.
    v.ready = std::max(v.ready, _state.bufferReady[view.buffer]);
}

// Puts the node into a fused group, preferring one that already computes an operand, then any
// suitable existing group, then a new one. Nothing is written here; the node merely becomes a
// member.
void Lowering::planElementwise(uint32_t i, const std::vector<NodeRef> &operandsIn) {
    // An empty list stands for the node's own inputs, except for a converted input tensor, which
    // really has no operands.
    const std::vector<NodeRef> &operands = operandsIn.empty() && _state.rawInput.count(i) == 0 ? _nodes[i].inputs : operandsIn;
    const ValueType &t = _types.types[i][0];
    const uint64_t count = t.numElements();
    // A group runs in one lane type: a node that computes in double joins only groups that do,
    // and one that computes in fp32 only groups that do, so that an fp32 value is rounded as
    // fp32 arithmetic rounds it (its constants too) whatever else the expression holds.
    const bool wide = _types.computesInDouble[i];
    auto joinable = [&](int g) { return _state.groups[g].numElements == count && _state.groups[g].wide == wide; };
    // Candidate groups: those of fused operands of the same element count, latest first.
    std::vector<int> candidates;
    for (const NodeRef &operand : operands) {
        const Value &v = _state.valueOf(operand);
        if (v.kind == Value::Kind::FUSED && joinable(v.group))
            candidates.push_back(v.group);
    }
    // The latest group is tried first, since more of the other operands are ready by its stage.
    std::sort(candidates.begin(), candidates.end(), [&](int a, int b) { return _state.groups[a].stage > _state.groups[b].stage; });
    int chosen = -1;
    for (int g : candidates) {
        bool legal = true;
        for (const NodeRef &operand : operands) {
            const Value &v = _state.valueOf(operand);
            bool inGroup = v.kind == Value::Kind::FUSED && v.group == g && _state.groups[g].numElements == count;
            // Operands from outside must be ready strictly before the group's stage: a group at
            // stage 5 can read a buffer ready at 4, but not one ready at 5.
            if (!inGroup && _state.avail(v) >= _state.groups[g].stage)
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
        for (int g = static_cast<int>(_state.groups.size()); g-- > 0 && chosen < 0;) {
            // Groups that hold copies or fills are not offered to unrelated work.
            if (!joinable(g) || _state.copies.count(g) || _state.isFillGroup(g))
                continue;
            bool legal = true;
            for (const NodeRef &operand : operands)
                legal = legal && _state.avail(_state.valueOf(operand)) < _state.groups[g].stage;
            if (legal)
                chosen = g;
        }
    }
    if (chosen < 0)
        chosen = _state.newGroup(count);
    // Operands outside the chosen group are read from buffers: store the fused ones now.
    for (const NodeRef &operand : operands) {
        // The group choice is final by now, so only fused operands that really end up in another
        // group get a buffer.
        Value &v = _state.valueOf(operand);
        bool inGroup = v.kind == Value::Kind::FUSED && v.group == chosen && _state.groups[chosen].numElements == count;
        if (v.kind == Value::Kind::FUSED && !inGroup)
            _state.ensureBuffer(operand);
    }
    _state.groups[chosen].members.push_back({i, 0});
    // Needed for a new group; a group that was joined already has the same setting.
    _state.groups[chosen].wide = wide;
    // Kept separately because the operands can differ from the node's inputs, as for a same-shape
    // sum that passes only its first one.
    _state.memberOperands[i] = operands;
    Value &v = _state.values[i];
    v.kind = Value::Kind::FUSED;
    v.group = chosen;
}

void Lowering::planLibrary(uint32_t i) {
    const PhysicalNode &node = _nodes[i];
    const std::string what = opName(node.op);
    // The lowering is looked up in the op's declaration, so a new library op needs no case here.
    // An op without one is refused.
    const LibraryLowering lower = operationDeclaration(node.op).lowering;
    if (!lower)
        refuse("FusedEquation: the op " + what + " cannot be compiled by this build.");
    lower(*this, i);
}

// Registers a library stage under a fresh index and makes the node a dense view of the buffer it
// writes. The index is returned because a caller whose stage fills a second buffer must mark that
// one ready as well.
int Lowering::finishStage(uint32_t i, std::shared_ptr<PlanStage> stage, uint32_t outBuffer) {
    const ValueType &t = _types.types[i][0];
    int index = _state.newStageIndex();
    _state.bufferReady[outBuffer] = index;
    _state.libraryStages[index] = std::move(stage);
    Value &v = _state.values[i];
    v.kind = Value::Kind::BUFFER;
    v.view = BufferView{outBuffer, 0, t.shape, denseStrides(t.shape)};
    v.ready = index;
    return index;
}

}  // namespace KavoImplementation::Planning
