/*
 * Turns a validated expression graph into an equation for one GPU number, then binds that equation
 * to concrete tensors and a stream. Compiling gathers leaf names and builds sub-equations for
 * conditional branches; stages are planned only once input shapes and types are known, and the
 * plans are cached per equation under a text key. Stamping checks the bindings, gets the plan for
 * them, supplies a tensor for every plan buffer and returns an execution plan ready to run. The
 * run overloads narrow to one that stamps and runs in a single call, while the shape queries stop
 * after planning and allocate no outputs.
 */
#include "DeepLearning/Implementation/Expression/FusedEquation.h"

#include <mutex>
#include <set>
#include <stdexcept>

#include "DeepLearning/Implementation/Device/DeviceRegistry.h"
#include "DeepLearning/Implementation/Expression/FusedEquationState.h"
#include "DeepLearning/Implementation/Expression/Planner.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/Strings.h"

namespace KavoImplementation {


namespace {

// The exception type matters: stamping a conditional catches std::runtime_error from a branch and
// rethrows it with more context, so a refusal of another type would bypass that handler.
[[noreturn]] void refuse(const std::string &message) { throw std::runtime_error(message); }

// The names come back as a sorted set, which serves both the membership tests and the name lists
// in error messages.
std::set<std::string> keys(const FusedEquation::TensorMap &map) {
    std::set<std::string> names;
    for (const auto &[name, tensor] : map)
        names.insert(name);
    return names;
}

std::string placementName(const TensorPlacement &placement) { return placement.toString(); }

// Where a stream runs: the CPU for a host stream, else its GPU.
TensorPlacement streamPlacement(const Stream &stream) {
    if (!stream.isInitialized())
        refuse("FusedEquation::stamp: the stream is empty.");
    return stream.getPlacement();
}

// The initialization test comes first so that the placement is read only from a tensor that has
// one. Placements must be equal, so a CPU tensor is refused on a GPU stream, and so is a tensor on
// another GPU.
void requireOn(const Tensor &tensor, const TensorPlacement &placement, const std::string &what) {
    if (tensor.uninitialized())
        refuse("FusedEquation::stamp: " + what + " is not initialized.");
    if (tensor.getPlacement() != placement)
        refuse("FusedEquation::stamp: " + what + " is on " + placementName(tensor.getPlacement()) + " but the stream runs on " +
               placementName(placement) + ".");
}

// Carries a matmul stage's operation count into the stamped plan. The count is fixed at stamping,
// when all shapes are known, so the reported value does not change between runs.
class StampedMatmul : public StampedOperation {
   public:
    explicit StampedMatmul(uint64_t flops) : _flops(flops) {}
    std::optional<uint64_t> runtimeLogicalFlopCount() const override { return _flops; }

   private:
    uint64_t _flops;
};

}  // namespace

// ------------------------------------------------------------------------- compile

FusedEquation FusedEquation::compile(const std::shared_ptr<PhysicalExpression> &expression, int32_t deviceNum) {
    // Only graphs flattened from a single expression carry a root; those built from Outputs leave
    // it unset and must use the other overload. The result gets the fixed name "output", which
    // callers then use for preallocated outputs and requested shapes.
    if (!expression || !expression->root)
        refuse("FusedEquation::compile requires an expression with a result.");
    PhysicalOutputs outputs;
    outputs.expression = expression;
    outputs.outputs.emplace_back("output", *expression->root);
    return compile(outputs, deviceNum);
}

FusedEquation FusedEquation::compile(const PhysicalOutputs &outputs, int32_t deviceNum) {
    int32_t numGpus = DeviceRegistry::instance().getNumGpus();
    // Valid numbers run from 0 to numGpus - 1: with two GPUs, 0 and 1 pass and 2 is refused. With
    // none, the second test refuses even 0, so an equation meant for a host stream still needs the
    // number of an existing GPU.
    if (deviceNum < 0 || deviceNum >= numGpus)
        refuse("FusedEquation::compile: GPU " + std::to_string(deviceNum) + " does not exist; this machine has " +
               std::to_string(numGpus) + " GPUs.");
    // Validation precedes everything that walks the graph, since the name collection below follows
    // its node references.
    outputs.validate();
    FusedEquation equation;
    equation._outputs = outputs;
    equation._deviceNum = deviceNum;
    auto state = std::make_shared<FusedEquationState>();
    state->inputNames = outputs.inputNames();
    // Every input starts out as required. The two lists have separate uses in compileForInputs:
    // inputNames decides which tensors are accepted, requiredInputNames which ones must be
    // present.
    state->requiredInputNames = state->inputNames;
    // Sets merge a scalar that is used in several branches into one entry and give the name lists
    // a sorted order.
    std::set<std::string> runtime, tensor;
    // A lambda cannot name itself, so it receives itself as the second argument in order to
    // recurse. The recursion covers predicates, branch outputs and else outputs at any nesting
    // depth, so the top-level equation knows the scalars of all its parts.
    auto collect = [&](const PhysicalOutputs &part, auto &self) -> void {
        if (part.expression) {
            // Leaves are searched from the outputs of this part only, so a scalar in the graph
            // that no output depends on is not demanded from the caller.
            std::vector<NodeRef> roots;
            for (const auto &[name, ref] : part.outputs)
                roots.push_back(ref);
            for (const std::string &name : part.expression->leafNames(ExprOp::RUNTIME_SCALAR, roots))
                runtime.insert(name);
            for (const std::string &name : part.expression->leafNames(ExprOp::TENSOR_RUNTIME_SCALAR, roots))
                tensor.insert(name);
        }
        if (part.conditional) {
            for (const auto &branch : part.conditional->branches) {
                self(branch.predicate, self);
                self(branch.outputs, self);
            }
            self(part.conditional->elseOutputs, self);
        }
    };
    collect(outputs, collect);
    state->runtimeScalarNames.assign(runtime.begin(), runtime.end());
    state->tensorScalarNames.assign(tensor.begin(), tensor.end());
    // Each predicate and each branch becomes an equation of its own, with its own input names and
    // plan cache. Nested conditionals are handled by the same recursion. The order of the branches
    // is kept, and stamping relies on it to pair predicates with branches.
    if (outputs.conditional) {
        for (const auto &branch : outputs.conditional->branches)
            state->branches.emplace_back(compile(branch.predicate, deviceNum), compile(branch.outputs, deviceNum));
        state->elseBranch = std::make_shared<FusedEquation>(compile(outputs.conditional->elseOutputs, deviceNum));
    }
    equation._state = std::move(state);
    return equation;
}

std::vector<std::string> FusedEquation::getOutputNames() const { return _outputs.outputNames(); }
std::vector<std::string> FusedEquation::getInputNames() const { return _state ? _state->inputNames : std::vector<std::string>{}; }
std::vector<std::string> FusedEquation::getRuntimeScalarNames() const {
    return _state ? _state->runtimeScalarNames : std::vector<std::string>{};
}

// ------------------------------------------------------------------------- plans for inputs

std::shared_ptr<const CompiledPlan> FusedEquation::compileForInputs(const TensorMap &inputs,
                                                                    const std::map<std::string, float> &scalarInputs,
                                                                    const ScalarBindings &tensorScalarInputs,
                                                                    const ShapeMap &requestedOutputShapes) const {
    if (!_state)
        refuse("FusedEquation: the equation is empty (default-constructed).");
    // A conditional has no single plan. The stamp method handles it before reaching this point, so
    // only direct callers meet this refusal.
    if (_outputs.conditional)
        refuse("FusedEquation: conditional outputs are compiled branch by branch when stamped; inspect the stamped plan.");
    const FusedEquationState &state = *_state;
    std::set<std::string> accepted(state.inputNames.begin(), state.inputNames.end());
    std::set<std::string> given = keys(inputs);
    // Unexpected names are reported before missing ones, so a misspelled input is named as the
    // caller wrote it.
    for (const std::string &name : given)
        if (!accepted.count(name))
            refuse("FusedEquation: unexpected input tensor '" + name + "'. The equation's inputs are {" +
                   joinNames(accepted) + "}.");
    for (const std::string &name : state.requiredInputNames)
        if (!given.count(name))
            refuse("FusedEquation: missing input tensor '" + name + "'. The equation's inputs are {" + joinNames(accepted) +
                   "}; given {" + joinNames(given) + "}.");
    std::set<std::string> runtime(state.runtimeScalarNames.begin(), state.runtimeScalarNames.end());
    // Only the names are checked. The values affect neither the plan nor its cache key, and an
    // absent runtime scalar is no error here because stamping passes none at all: values arrive
    // when the plan runs.
    for (const auto &[name, value] : scalarInputs)
        if (!runtime.count(name))
            refuse("FusedEquation: '" + name + "' is not a runtime scalar of the equation. Runtime scalars: {" +
                   joinNames(runtime) + "}.");
    std::set<std::string> tensorScalars(state.tensorScalarNames.begin(), state.tensorScalarNames.end());
    for (const auto &[name, binding] : tensorScalarInputs)
        if (!tensorScalars.count(name))
            refuse("FusedEquation: '" + name + "' is not a tensor runtime scalar of the equation. Tensor runtime scalars: {" +
                   joinNames(tensorScalars) + "}.");
    // Tensor scalars, unlike runtime scalars, must all be bound now, because the source type of
    // each one is an input to planning.
    for (const std::string &name : tensorScalars)
        if (!tensorScalarInputs.count(name))
            refuse("FusedEquation: no TensorScalarBinding was given for the tensor runtime scalar '" + name + "'.");

    InferenceInputs inference;
    // The key must hold everything that planning depends on and that can differ between calls:
    // input names, types and shapes, tensor-scalar types, and requested output shapes. A new
    // argument to planExpression that varies per call has to be added here too, or a cached plan
    // would be returned for the wrong case. The "@" and "->" prefixes keep the three groups of
    // entries apart.
    std::string key;
    // Planning reads shapes and types only: a described tensor (no storage) plans like a stored one.
    for (const auto &[name, tensor] : inputs) {
        if (!tensor.hasDescriptor())
            refuse("FusedEquation: input tensor '" + name + "' is not initialized.");
        inference.tensors[name] = {tensor.getDimensions(), tensor.getDataType()};
        key += name + "=" + TensorDescriptor::getElementTypeName(tensor.getDataType()) + shapeToString(tensor.getDimensions()) + ";";
    }
    for (const auto &[name, binding] : tensorScalarInputs) {
        if (!isStorageDataType(binding.sourceDType))
            refuse("FusedEquation: the TensorScalarBinding of '" + name + "' has a source dtype that is not a storage type.");
        inference.tensorScalars[name] = binding.sourceDType;
        key += "@" + name + "=" + std::to_string(static_cast<int>(binding.sourceDType)) + ";";
    }
    for (const auto &[name, shape] : requestedOutputShapes)
        key += "->" + name + shapeToString(shape) + ";";

    {
        // The lock covers only the lookup and is released before planning, so one slow planning
        // does not hold up other threads that use the same equation.
        std::lock_guard<std::mutex> lock(_state->cacheMutex);
        auto it = _state->cache.find(key);
        if (it != _state->cache.end())
            return it->second;
    }
    std::shared_ptr<const CompiledPlan> plan = planExpression(_outputs, inference, requestedOutputShapes, _deviceNum);
    // Two threads may have planned the same key at the same time. In that case emplace keeps the
    // entry already there, and this caller still returns its own equivalent plan.
    std::lock_guard<std::mutex> lock(_state->cacheMutex);
    // The cache is bounded by emptying it whole: the 65th distinct key finds 64 entries, drops
    // them and is stored alone. Stamped executions hold their plan by shared pointer, so clearing
    // the map does not invalidate them.
    if (_state->cache.size() >= 64)
        _state->cache.clear();
    _state->cache.emplace(key, plan);
    return plan;
}

std::shared_ptr<PreparedRunPlan> FusedEquation::prepareConvenienceRunPlanForInputs(
    const TensorMap &inputs, const std::map<std::string, float> &scalarInputs, const ScalarBindings &tensorScalarInputs) const {
    auto prepared = std::make_shared<PreparedRunPlan>();
    prepared->plan = compileForInputs(inputs, scalarInputs, tensorScalarInputs, {});
    // Each launch is paired with the index of its stage, so an entry can be traced back to its
    // place in the plan.
    for (size_t i = 0; i < prepared->plan->stages.size(); ++i)
        prepared->launches.emplace_back(prepared->plan->stages[i]->launch, static_cast<int>(i));
    return prepared;
}

// ------------------------------------------------------------------------- stamping

StampedExecutionPlan FusedEquation::stamp(const TensorMap &inputs,
                                          const Stream &stream,
                                          const ScalarBindings &tensorScalarInputs,
                                          const TensorMap &preallocatedOutputs,
                                          const ShapeMap &requestedOutputShapes) const {
    if (!_state)
        refuse("FusedEquation::stamp: the equation is empty (default-constructed).");
    const TensorPlacement placement = streamPlacement(stream);
    // A plan is built for one GPU number, hence the exact match. A host stream has no GPU number
    // to compare and passes.
    if (placement.getMemDevice() == TensorPlacement::MemDevices::GPU && placement.getDeviceNum() != _deviceNum)
        refuse("FusedEquation::stamp: the equation was compiled for GPU " + std::to_string(_deviceNum) +
               " but the stream runs on GPU " + std::to_string(placement.getDeviceNum()) + ".");
    for (const auto &[name, tensor] : inputs)
        requireOn(tensor, placement, "input tensor '" + name + "'");
    std::set<std::string> outputNames;
    for (const std::string &name : getOutputNames())
        outputNames.insert(name);
    for (const auto &[name, tensor] : preallocatedOutputs) {
        if (!outputNames.count(name))
            refuse("FusedEquation::stamp: '" + name + "' is not an output of the equation. Outputs: {" +
                   joinNames(outputNames) + "}.");
        requireOn(tensor, placement, "preallocated output '" + name + "'");
    }
    for (const auto &[name, binding] : tensorScalarInputs) {
        requireOn(binding.buffer, placement, "the buffer of the TensorScalarBinding '" + name + "'");
        if (!isStorageDataType(binding.sourceDType))
            refuse("FusedEquation::stamp: the TensorScalarBinding '" + name + "' has a source dtype that is not a storage type.");
        // The range is tested by subtraction, with the offset checked first so that the difference
        // cannot go below zero. For a 4-byte type in an 8-byte buffer, offset 4 leaves 4 bytes and
        // passes, while offset 6 leaves 2 and is refused.
        uint64_t size = static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(binding.sourceDType));
        if (binding.byteOffset > binding.buffer.getArraySizeInBytes() ||
            binding.buffer.getArraySizeInBytes() - binding.byteOffset < size)
            refuse("FusedEquation::stamp: the TensorScalarBinding '" + name + "' reads " + std::to_string(size) +
                   " bytes at byte offset " + std::to_string(binding.byteOffset) + " of a buffer of " +
                   std::to_string(binding.buffer.getArraySizeInBytes()) + " bytes.");
    }

    if (_outputs.conditional) {
        // Outputs are allocated once (from the else branch's shapes) and shared by every branch.
        const FusedEquationState &state = *_state;
        // The else part must be stamped first: its outputs, whether allocated or supplied by the
        // caller, are handed to every branch below as preallocated outputs. Whichever branch runs
        // then writes to the same tensors.
        StampedExecutionPlan elsePlan =
            state.elseBranch->stamp(inputsFor(*state.elseBranch, inputs), stream, scalarsFor(*state.elseBranch, tensorScalarInputs),
                                    preallocatedOutputs, requestedOutputShapes);
        TensorMap outputs = elsePlan.getOutputs();
        auto execution = std::make_shared<StampedExecution>();
        uint64_t flops = elsePlan.flopCount();
        for (const auto &[predicate, branch] : state.branches) {
            StampedExecutionPlan predicatePlan =
                predicate.stamp(inputsFor(predicate, inputs), stream, scalarsFor(predicate, tensorScalarInputs), {}, {});
            Tensor flag = predicatePlan.output();
            // The element count is tested rather than the rank, so a flag of shape [1] or [1, 1]
            // is accepted and one of shape [2] is not.
            if (flag.getTotalNumElements() != 1 || flag.getDataType() != DataType::BOOLEAN)
                refuse("Outputs.conditional: a predicate must evaluate to a single BOOLEAN element, got " +
                       TensorDescriptor::getElementTypeName(flag.getDataType()) + " of shape " + shapeToString(flag.getDimensions()) +
                       ".");
            StampedExecutionPlan branchPlan;
            try {
                // Passing the else outputs as preallocated makes the branch's own stamping compare
                // shapes and types, so no separate comparison is needed. The original message is
                // appended because it names the output and both shapes.
                branchPlan = branch.stamp(inputsFor(branch, inputs), stream, scalarsFor(branch, tensorScalarInputs), outputs,
                                          requestedOutputShapes);
            } catch (const std::runtime_error &error) {
                refuse(std::string("Outputs.conditional: the branches' outputs differ in shape or type: ") + error.what());
            }
            // Since only one branch's work counts, the stage reports the largest: an else part of
            // 100 and a branch of 250 give 250. Predicates are left out of the figure.
            flops = std::max(flops, branchPlan.flopCount());
            execution->predicates.push_back(predicatePlan._execution);
            execution->branches.push_back(branchPlan._execution);
        }
        // The else execution goes last, so there is one more branch than there are predicates.
        // With two predicates, entries 0 and 1 pair with them and entry 2 is the else part.
        execution->branches.push_back(elsePlan._execution);
        StampedExecutionPlan::Stage stage;
        stage.kind = StampedStageKind::Conditional;
        stage.staticFlopCount = flops;
        return StampedExecutionPlan({stage}, outputs, stream, execution);
    }

    std::shared_ptr<const CompiledPlan> plan = compileForInputs(inputs, {}, tensorScalarInputs, requestedOutputShapes);
    auto execution = std::make_shared<StampedExecution>();
    execution->plan = plan;
    std::map<std::string, Tensor> outputs;
    // Every path through the switch appends exactly one tensor, which keeps execution->buffers
    // parallel to plan->buffers. A new role or an early exit that skips the append would shift all
    // later buffer indices.
    for (const PlanBuffer &bufferInfo : plan->buffers) {
        TensorDescriptor descriptor(bufferInfo.dtype, bufferInfo.shape);
        switch (bufferInfo.role) {
            // The lookup cannot fail for a declared input, because compileForInputs has already
            // refused missing names.
            case PlanBuffer::Role::INPUT: execution->buffers.push_back(inputs.at(bufferInfo.name)); break;
            case PlanBuffer::Role::TEMPORARY: execution->buffers.emplace_back(placement, descriptor); break;
            case PlanBuffer::Role::OUTPUT: {
                auto given = preallocatedOutputs.find(bufferInfo.name);
                if (given == preallocatedOutputs.end()) {
                    Tensor tensor(placement, descriptor);
                    execution->buffers.push_back(tensor);
                    outputs[bufferInfo.name] = tensor;
                    break;
                }
                const Tensor &tensor = given->second;
                if (tensor.getDimensions() != bufferInfo.shape || tensor.getDataType() != bufferInfo.dtype)
                    refuse("FusedEquation::stamp: the preallocated output '" + bufferInfo.name + "' is " +
                           TensorDescriptor::getElementTypeName(tensor.getDataType()) + " " + shapeToString(tensor.getDimensions()) +
                           "; the output is " + TensorDescriptor::getElementTypeName(bufferInfo.dtype) + " " + shapeToString(bufferInfo.shape) +
                           ".");
                // The caller's tensor is published as the output even when the computation goes to
                // a separate buffer below.
                outputs[bufferInfo.name] = tensor;
                // Sharing with any input counts, not just with those this output is computed from,
                // since writing the output early could spoil an input that a later stage still
                // reads.
                bool aliasesInput = false;
                for (const auto &[name, input] : inputs)
                    aliasesInput |= input.sharesStorageWith(tensor);
                if (aliasesInput) {
                    Tensor aside(placement, descriptor);
                    execution->buffers.push_back(aside);
                    // The pair gives the source and destination of the copy that finishes the
                    // output. The accumulate flag is appended for the same pair, so stagedOutputs
                    // and stagedAccumulates must always grow together.
                    execution->stagedOutputs.emplace_back(aside, tensor);
                    bool accumulates = std::find(plan->accumulatedOutputs.begin(), plan->accumulatedOutputs.end(), bufferInfo.name) !=
                                       plan->accumulatedOutputs.end();
                    execution->stagedAccumulates.push_back(accumulates);
                } else {
                    execution->buffers.push_back(tensor);
                }
                break;
            }
        }
    }
    // One entry is appended per slot, empty for those that are not tensor scalars, so that slot
    // indices of the plan stay valid for tensorSlots.
    for (const ScalarSlot &slot : plan->slots) {
        if (slot.kind == ScalarSlot::Kind::TENSOR) {
            const TensorScalarBinding &binding = tensorScalarInputs.at(slot.name);
            // The slot keeps the buffer and offset, not a value, because the scalar is read again
            // on each run.
            execution->tensorSlots.push_back(TensorScalarSlot{binding.buffer, binding.byteOffset, binding.sourceDType});
        } else {
            execution->tensorSlots.push_back(std::nullopt);
        }
    }
    std::vector<StampedExecutionPlan::Stage> stages;
    for (const auto &stage : plan->stages) {
        StampedExecutionPlan::Stage entry;
        entry.kind = stampedKindOf(stage->kind);
        entry.staticFlopCount = stage->flops;
        // Other kinds of stage leave the stamped operation null, so code that reads it has to test
        // for that.
        if (entry.kind == StampedStageKind::Matmul)
            entry.stamped = std::make_shared<StampedMatmul>(stage->flops);
        stages.push_back(std::move(entry));
    }
    return StampedExecutionPlan(std::move(stages), std::move(outputs), stream, std::move(execution));
}

// Narrows the caller's tensors to those a part declares, because the part would refuse the inputs
// of its sibling branches as unexpected. A declared name that was not given is simply left out
// here; the part's own check then reports it as missing.
FusedEquation::TensorMap FusedEquation::inputsFor(const FusedEquation &part, const TensorMap &inputs) {
    TensorMap selected;
    for (const std::string &name : part.getInputNames())
        if (auto it = inputs.find(name); it != inputs.end())
            selected.emplace(name, it->second);
    return selected;
}

// Does the same for tensor-scalar bindings. The part must be a compiled equation, since its state
// is read directly.
FusedEquation::ScalarBindings FusedEquation::scalarsFor(const FusedEquation &part, const ScalarBindings &bindings) {
    ScalarBindings selected;
    for (const std::string &name : part._state->tensorScalarNames)
        if (auto it = bindings.find(name); it != bindings.end())
            selected.emplace(name, it->second);
    return selected;
}

StampedExecutionPlan FusedEquation::stampSingleOutput(const TensorMap &inputs,
                                                      const Stream &stream,
                                                      const ScalarBindings &tensorScalarInputs,
                                                      const std::optional<Tensor> &preallocatedOutput,
                                                      const std::vector<uint64_t> &requestedOutputShape) const {
    std::vector<std::string> names = getOutputNames();
    if (names.size() != 1)
        refuse("FusedEquation::stampSingleOutput requires an equation with one output; it has " + std::to_string(names.size()) +
               ".");
    TensorMap preallocated;
    if (preallocatedOutput)
        preallocated.emplace(names[0], *preallocatedOutput);
    ShapeMap shapes;
    // An empty shape means that no shape is requested, and the plan's inferred one is used.
    if (!requestedOutputShape.empty())
        shapes.emplace(names[0], requestedOutputShape);
    return stamp(inputs, stream, tensorScalarInputs, preallocated, shapes);
}

// ------------------------------------------------------------------------- run and shapes

namespace {

// Supplies the name for a tensor passed without one, which is unambiguous only when there is
// exactly one candidate. The arguments what and call serve the error message alone.
std::string soleName(const std::vector<std::string> &names, const char *what, const char *call) {
    if (names.size() != 1)
        refuse(std::string("FusedEquation::") + call + " with a single " + what + " tensor requires an equation with exactly one " +
               what + "; it has " + std::to_string(names.size()) + ".");
    return names[0];
}

}  // namespace

void FusedEquation::run(const Tensor &input, const Tensor &output, const Stream &stream) const {
    TensorMap inputs{{soleName(getInputNames(), "input", "run"), input}};
    run(inputs, output, stream);
}
void FusedEquation::run(const TensorMap &inputs, const std::map<std::string, float> &scalars, const Tensor &output,
                        const Stream &stream) const {
    TensorMap outputs{{soleName(getOutputNames(), "output", "run"), output}};
    run(inputs, scalars, outputs, stream);
}
void FusedEquation::run(const TensorMap &inputs, const Tensor &output, const Stream &stream) const { run(inputs, {}, output, stream); }
void FusedEquation::run(const Tensor &input, const TensorMap &outputs, const Stream &stream) const {
    TensorMap inputs{{soleName(getInputNames(), "input", "run"), input}};
    run(inputs, {}, outputs, stream);
}
void FusedEquation::run(const TensorMap &inputs, const std::map<std::string, float> &scalars, const TensorMap &outputs,
                        const Stream &stream) const {
    // Each call stamps again: the plan may come from the cache, but the checks, temporaries and
    // unsupplied outputs are redone, so a loop over the same tensors is cheaper with one stamp and
    // repeated runs. No tensor-scalar bindings are passed, so equations that need them are refused
    // here. An output missing from the map is allocated but stays with the local plan, out of the
    // caller's reach.
    StampedExecutionPlan plan = stamp(inputs, stream, {}, outputs, {});
    plan.run(scalars);
}
void FusedEquation::run(const TensorMap &inputs, const TensorMap &outputs, const Stream &stream) const {
    run(inputs, {}, outputs, stream);
}

std::map<std::string, std::vector<uint64_t>> FusedEquation::getOutputShapes(const TensorMap &inputs) const {
    // The else part stands for all branches, because stamping requires the others to match its
    // output shapes. That agreement is not checked by this query.
    if (_outputs.conditional)
        return _state->elseBranch->getOutputShapes(inputsFor(*_state->elseBranch, inputs));
    std::map<std::string, std::vector<uint64_t>> shapes;
    // Shapes do not depend on tensor-scalar values: bind placeholders of type fp32.
    ScalarBindings placeholders;
    for (const std::string &name : _state->tensorScalarNames)
        placeholders[name] = TensorScalarBinding{};
    // Planning needs only descriptors, so shapes can be queried with tensors that have no storage
    // yet. The plan is cached as usual, but the placeholder type is part of the key, so a later
    // stamp with another source type plans anew.
    std::shared_ptr<const CompiledPlan> plan = compileForInputs(inputs, {}, placeholders, {});
    // The plan's outputs map each name to an index into its buffer list, where the inferred shape
    // is kept.
    for (const auto &[name, buffer] : plan->outputs)
        shapes[name] = plan->buffers[buffer].shape;
    return shapes;
}
std::map<std::string, std::vector<uint64_t>> FusedEquation::getOutputShapes(const Tensor &input) const {
    return getOutputShapes(TensorMap{{soleName(getInputNames(), "input", "getOutputShapes"), input}});
}
std::vector<uint64_t> FusedEquation::getOutputShape(const TensorMap &inputs) const {
    std::map<std::string, std::vector<uint64_t>> shapes = getOutputShapes(inputs);
    return shapes.at(soleName(getOutputNames(), "output", "getOutputShape"));
}
std::vector<uint64_t> FusedEquation::getOutputShape(const Tensor &input) const {
    return getOutputShape(TensorMap{{soleName(getInputNames(), "input", "getOutputShape"), input}});
}

}  // namespace KavoImplementation
