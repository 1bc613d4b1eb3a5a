/*
 * Gives values storage on demand while a plan is built, and records the stage that makes each
 * buffer readable. Output buffers have to exist before values are stored, because bufferFor hands
 * an output's buffer to the first value that claims it and falls back to temporaries. Readers ask
 * ensureBuffer for a view, ensureDense for a packed one and dense for one starting at offset zero,
 * each building on the one before. Fills, copies and conversions become one-member groups with a
 * stage of their own. finishOutputs comes last, once each output has a planned value.
 */
#include "DeepLearning/Implementation/Expression/Planning/PlanState.h"

#include "DeepLearning/Implementation/Expression/Planning/PlanningSupport.h"
#include "DeepLearning/Implementation/Kernels/KernelSupport.h"

namespace KavoImplementation::Planning {

namespace {

constexpr size_t kMaxRank = 16;

}  // namespace

// values gets its full size here, so a Value reference taken from valueOf stays valid while groups
// and buffers grow.
PlanState::PlanState(const PlanningGraph &graph)
    : graph(graph), plan(std::make_shared<CompiledPlan>()), values(graph.size()) {}

void PlanState::createOutputBuffers(const std::map<std::string, std::vector<uint64_t>> &requested) {
    for (const auto &[name, ref] : graph.outputs().outputs) {
        const ValueType &type = graph.type(ref);
        std::vector<uint64_t> shape = type.shape;
        if (auto it = requested.find(name); it != requested.end()) {
            bool overflowed = false;
            // Only the element count has to agree: an output of shape [2, 3, 4] may be requested
            // as [6, 4], both 24 elements, but not as [5, 5]. A product that overflows is refused
            // even if it wraps to the right count, and so is an empty shape.
            if (productChecked(it->second, overflowed) != type.numElements() || overflowed || it->second.empty())
                refuse("FusedEquation: the requested shape " + shapeToString(it->second) + " for output '" + name + "' has " +
                       std::to_string(productChecked(it->second, overflowed)) + " elements; the output " +
                       shapeToString(type.shape) + " has " + std::to_string(type.numElements()) + ".");
            shape = it->second;
        }
        if (!isStorageDataType(type.dtype))
            refuse("FusedEquation: output '" + name + "' has the compute-only type tf32.");
        uint32_t buffer = addBuffer(PlanBuffer::Role::OUTPUT, name, shape, type.dtype);
        plan->outputs.emplace_back(name, buffer);
        // When several names refer to one value, the first name's buffer is the one the value is
        // written to; the others are filled by copies in finishOutputs.
        if (!outputBuffer.count(ref))
            outputBuffer[ref] = buffer;
    }
    // An output that only converts a library stage's result to the type it already has (an
    // input's gradient that needs no reduction) is written by that stage directly.
    for (const auto &[name, ref] : graph.outputs().outputs) {
        NodeRef current = ref;
        // Walks back from the output through conversions that change neither type nor shape. For a
        // same-type CAST of a MATMUL, the product is mapped to the output's buffer, and the walk
        // ends at the product because it is no conversion.
        while (current.output == 0) {
            const PhysicalNode &node = graph.nodes()[current.node];
            const bool identity = (node.op == ExprOp::CAST && !node.computeDType) || node.op == ExprOp::SUM_TO_LIKE;
            if (!identity)
                break;
            const NodeRef source = node.inputs[0];
            const ValueType &from = graph.type(source), &to = graph.type(current);
            // A source that already has an output buffer keeps it; remapping it would take the
            // value away from its own output.
            if (from.dtype != to.dtype || from.shape != to.shape || outputBuffer.count(source))
                break;
            if (opCategory(graph.nodes()[source.node].op) == ExprOpCategory::LIBRARY && source.output == 0)
                outputBuffer[source] = outputBuffer.at(ref);
            current = source;
        }
    }
}

uint32_t PlanState::addBuffer(PlanBuffer::Role role, const std::string &name, const std::vector<uint64_t> &shape, DataType dtype) {
    if (shape.size() > kMaxRank)
        refuse("FusedEquation: tensors of rank above " + std::to_string(kMaxRank) + " are not supported (shape " +
               shapeToString(shape) + ").");
    PlanBuffer bufferInfo;
    bufferInfo.role = role;
    bufferInfo.name = name;
    bufferInfo.shape = shape;
    bufferInfo.dtype = dtype;
    plan->buffers.push_back(bufferInfo);
    // Kept in step with plan->buffers, one entry per buffer. It stays -1, before stage 0, until a
    // writing stage is recorded.
    bufferReady.push_back(-1);
    return static_cast<uint32_t>(plan->buffers.size() - 1);
}

int PlanState::avail(const Value &v) const {
    // A fused value follows its group's stage, so its own ready field is not consulted.
    if (v.kind == Value::Kind::FUSED)
        return groups[v.group].stage;
    return v.ready;
}

int PlanState::newGroup(uint64_t numElements) {
    Group group;
    group.stage = newStageIndex();
    // Stage and group numbers differ, since newStageIndex serves more than groups; stageGroups
    // maps back from stage to group.
    group.numElements = numElements;
    groups.push_back(group);
    stageGroups[group.stage] = static_cast<int>(groups.size() - 1);
    return static_cast<int>(groups.size() - 1);
}

uint32_t PlanState::bufferFor(const NodeRef &ref) {
    auto it = outputBuffer.find(ref);
    // Use is tracked by buffer, not by value: a library result and the conversion that shares its
    // output buffer cannot both claim it. The later one gets a temporary.
    if (it != outputBuffer.end() && !outputBufferUsed.count(it->second)) {
        outputBufferUsed.insert(it->second);
        return it->second;
    }
    const ValueType &t = graph.type(ref);
    if (!isStorageDataType(t.dtype))
        refuse("FusedEquation: a value of the compute-only type tf32 cannot be stored.");
    return addBuffer(PlanBuffer::Role::TEMPORARY, "", t.shape, t.dtype);
}

BufferView PlanState::ensureBuffer(const NodeRef &ref) {
    Value &v = valueOf(ref);
    if (v.kind == Value::Kind::BUFFER)
        return v.view;
    const ValueType &t = graph.type(ref);
    if (v.kind == Value::Kind::FUSED) {
        // The group stores the value at most once; later readers share that buffer.
        if (!v.stored) {
            v.stored = bufferFor(ref);
            bufferReady[*v.stored] = groups[v.group].stage;
        }
        return BufferView{*v.stored, 0, t.shape, denseStrides(t.shape)};
    }
    if (v.kind == Value::Kind::SCALAR) {
        // A fill: a group of its own holding the scalar, stored. The value stays the scalar:
        // groups planned before the fill read it as one and must not wait for the buffer.
        if (auto filled = scalarFill.find(ref); filled != scalarFill.end())
            return BufferView{filled->second, 0, t.shape, denseStrides(t.shape)};
        int g = newGroup(t.numElements());
        groups[g].members.push_back(ref);
        // The group's member is the value itself, so the scalar to write is kept separately for
        // the fill.
        fillSources[ref] = v.scalar;
        uint32_t buffer = bufferFor(ref);
        scalarFill[ref] = buffer;
        bufferReady[buffer] = groups[g].stage;
        groupOfFill[ref] = g;
        return BufferView{buffer, 0, t.shape, denseStrides(t.shape)};
    }
    refuse("FusedEquation: internal error: a value was used before it was planned.");
}

BufferView PlanState::ensureDense(const NodeRef &ref) {
    BufferView view = ensureBuffer(ref);
    if (isDense(view))
        return view;
    // One dense copy serves all later readers of the same value, which saves a stage and a buffer
    // per reader.
    if (auto copied = denseCopies.find(ref); copied != denseCopies.end())
        return copied->second;
    BufferView dense = copyToNewBuffer(ref, view);
    denseCopies.emplace(ref, dense);
    return dense;
}

BufferView PlanState::copyToNewBuffer(const NodeRef &ref, const BufferView &view) {
    const ValueType &t = graph.type(ref);
    int g = newGroup(t.numElements());
    groups[g].members.push_back(ref);
    // Takes a fresh temporary rather than calling bufferFor, so a copy made for a reader never
    // uses up the value's output buffer.
    uint32_t buffer = addBuffer(PlanBuffer::Role::TEMPORARY, "", t.shape, t.dtype);
    copies[g] = {view, buffer};
    bufferReady[buffer] = groups[g].stage;
    return BufferView{buffer, 0, t.shape, denseStrides(t.shape)};
}

Value &PlanState::valueOf(const NodeRef &ref) {
    if (ref.output == 0)
        return values[ref.node];
    return extraValues[ref];
}

DenseOperand PlanState::dense(const NodeRef &ref) {
    BufferView view = ensureDense(ref);
    // Only views that were already dense can arrive here with an offset, because a copy made by
    // ensureDense starts at 0.
    if (view.offset != 0) {
        // Library kernels read from the start of a buffer: copy offset views.
        if (auto copied = startCopies.find(ref); copied != startCopies.end())
            view = copied->second;
        else
            view = startCopies.emplace(ref, copyToNewBuffer(ref, view)).first->second;
    }
    // The type is that of the buffer actually read, which is what denseAs compares with the type
    // it is asked for.
    return DenseOperand{view.buffer, plan->buffers[view.buffer].dtype, graph.type(ref).shape};
}

ScalarSource PlanState::scalarOperand(const NodeRef &ref) {
    Value &v = valueOf(ref);
    if (v.kind == Value::Kind::SCALAR)
        return v.scalar;
    DenseOperand operand = dense(ref);
    ScalarSource source;
    source.kind = ScalarSource::Kind::BUFFER;
    source.index = operand.buffer;
    source.dtype = operand.dtype;
    return source;
}

DenseOperand PlanState::denseAs(const NodeRef &ref, DataType dtype) {
    DenseOperand operand = dense(ref);
    if (operand.dtype == dtype)
        return operand;
    // The conversion is a copy group whose source and destination buffers differ in type.
    // Converted copies are not remembered, so each call that converts adds a stage and a buffer.
    const ValueType &t = graph.type(ref);
    int g = newGroup(t.numElements());
    groups[g].members.push_back(ref);
    uint32_t buffer = addBuffer(PlanBuffer::Role::TEMPORARY, "", t.shape, dtype);
    copies[g] = {BufferView{operand.buffer, 0, t.shape, denseStrides(t.shape)}, buffer};
    bufferReady[buffer] = groups[g].stage;
    return DenseOperand{buffer, dtype, t.shape};
}

// The buffer must hold the whole result densely from its start, since the view recorded here
// assumes so. Both ready marks are set to the same stage, as readers may look at either the buffer
// or the value.
void PlanState::markResult(const NodeRef &ref, uint32_t buffer, int stageIndex) {
    bufferReady[buffer] = stageIndex;
    Value &value = valueOf(ref);
    value.kind = Value::Kind::BUFFER;
    value.view = BufferView{buffer, 0, graph.type(ref).shape, denseStrides(graph.type(ref).shape)};
    value.ready = stageIndex;
}

void PlanState::finishOutputs() {
    for (const auto &[name, buffer] : plan->outputs) {
        NodeRef ref{};
        for (const auto &[outputName, r] : graph.outputs().outputs)
            if (outputName == name)
                ref = r;
        Value &v = valueOf(ref);
        const ValueType &t = graph.type(ref);
        // Nothing has needed this value in memory so far, so its group can store it straight into
        // the output and no copy stage is added.
        if (v.kind == Value::Kind::FUSED && !v.stored && outputBuffer.at(ref) == buffer) {
            v.stored = buffer;
            outputBufferUsed.insert(buffer);
            bufferReady[buffer] = groups[v.group].stage;
            continue;
        }
        if (v.kind == Value::Kind::FUSED && v.stored && *v.stored == buffer)
            continue;
        // A view that is strided or starts at an offset does not count as in place, even inside
        // the right buffer.
        if (v.kind == Value::Kind::BUFFER && v.view.buffer == buffer && isDense(v.view) && v.view.offset == 0)
            continue;
        // Copy (or fill) into the output buffer.
        BufferView view = ensureBuffer(ref);
        // For a scalar, ensureBuffer may have just filled this very buffer through bufferFor;
        // copying it onto itself would add a useless stage.
        if (view.buffer == buffer && view.offset == 0 && isDense(view))
            continue;
        // Reached, for example, by a second name for one value: with buffers 0 and 1 for the two
        // names, the value is stored in 0 and this group copies 0 to 1.
        int g = newGroup(t.numElements());
        groups[g].members.push_back(ref);
        copies[g] = {view, buffer};
        bufferReady[buffer] = groups[g].stage;
    }
}

bool PlanState::isFillGroup(int g) const {
    for (const auto &[ref, group] : groupOfFill)
        if (group == g)
            return true;
    return false;
}

}  // namespace KavoImplementation::Planning
