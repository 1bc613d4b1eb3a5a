/*
 * Runs a compiled plan on a stream and counts its floating-point work. A run checks the scalar
 * values and records its stages with the thread's tally on the calling thread, then enqueues a
 * task that calls StampedExecution::execute. That call either picks one branch of a conditional
 * plan, or fills a context with buffer addresses and scalar values and passes it to the stages in
 * order. FLOP counts are read separately from the stage records, which may point to objects that
 * know their count only after the work is done.
 */
#include "DeepLearning/Implementation/Expression/StampedExecutionPlan.h"

#include <stdexcept>

#include "DeepLearning/Implementation/Kernels/Elementwise/ElementAccess.h"
#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "Utilities/Common/CheckedArithmetic.h"
#include "Utilities/Common/Strings.h"

namespace KavoImplementation {

namespace {

// Custom kernel launches stay on the stream's worker, where an interrupted wait can cancel them.
bool runsCustomKernel(const StampedExecution &execution) {
    // Which branch runs is known only during execution, so one custom kernel in any predicate or
    // branch, at any depth, sends the whole plan to the worker.
    if (execution.plan)
        for (const std::shared_ptr<const PlanStage> &stage : execution.plan->stages)
            if (stage->kind == CompiledStageKind::CudaKernel)
                return true;
    for (const auto *nested : {&execution.predicates, &execution.branches})
        for (const std::shared_ptr<StampedExecution> &part : *nested)
            if (part && runsCustomKernel(*part))
                return true;
    return false;
}

}  // namespace

StampedExecutionPlan::StampedExecutionPlan(std::vector<Stage> stages,
                                           std::map<std::string, Tensor> outputs,
                                           Stream stream,
                                           std::shared_ptr<StampedExecution> execution)
    : _stages(std::move(stages)), _outputs(std::move(outputs)), _stream(std::move(stream)), _execution(std::move(execution)) {}

void StampedExecutionPlan::run() const { run({}); }

void StampedExecutionPlan::run(const std::map<std::string, float> &runtimeScalars) const {
    // A default-constructed plan has no execution to run.
    if (!_execution)
        throw std::runtime_error("StampedExecutionPlan::run: the plan is empty.");
    // The check comes before the tally and the enqueue, so a refused run is neither counted nor
    // queued.
    _execution->checkScalars(runtimeScalars);
    if (StampedPlanTally *tally = StampedPlanTally::current())
        tally->add(_stages);
    Stream stream = _stream;
    const bool onWorker = runsCustomKernel(*_execution);
    if (runtimeScalars.empty()) {
        // The common run, once per layer and pass: the closure holds a plain pointer (it fits
        // std::function's own storage), the task keeps the execution alive.
        const StampedExecution *execution = _execution.get();
        auto work = [execution] {
            // The static empty map outlives the task and spares building one for each run.
            static const std::map<std::string, float> noScalars;
            execution->execute(noScalars);
        };
        if (onWorker)
            stream.enqueueOnWorker(work, _execution);
        else
            stream.enqueue(work, _execution);
        return;
    }
    // The closure holds its own copy of the scalar values, since the caller's map may be gone when
    // the task runs, and a shared pointer that keeps the execution alive if the plan is destroyed
    // first.
    std::shared_ptr<StampedExecution> execution = _execution;
    if (onWorker)
        stream.enqueueOnWorker([execution, runtimeScalars] { execution->execute(runtimeScalars); });
    else
        stream.enqueue([execution, runtimeScalars] { execution->execute(runtimeScalars); });
}

std::vector<std::string> StampedExecutionPlan::getOutputNames() const {
    std::vector<std::string> names;
    for (const auto &[name, tensor] : _outputs)
        names.push_back(name);
    return names;
}

Tensor StampedExecutionPlan::output() const {
    if (_outputs.size() != 1)
        throw std::runtime_error(
            "StampedEquation.output() called to return the single output tensor, but there are " +
            std::to_string(_outputs.size()) + "output tensors.");
    return _outputs.begin()->second;
}

Tensor StampedExecutionPlan::output(const std::string &name) const {
    auto it = _outputs.find(name);
    if (it == _outputs.end())
        throw std::runtime_error("No such output in stamped execution plan: " + name);
    return it->second;
}

uint64_t StampedExecutionPlan::stageFlopCount(const Stage &stage) {
    // Sources are tried from most to least specific, and an empty answer falls through to the
    // next. If the ragged accounting has no count yet and a Matmul stage's stamped object reports
    // 1200, the result is 1200 even with a static count of 5000.
    if (stage.raggedAccounting)
        if (std::optional<uint64_t> count = stage.raggedAccounting->runtimeLogicalFlopCount())
            return *count;
    switch (stage.kind) {
        case StampedStageKind::LayerNorm:
        case StampedStageKind::RmsNorm:
        case StampedStageKind::RmsNormBackward:
        case StampedStageKind::SegmentedReduction:
        case StampedStageKind::SegmentedBroadcast:
        case StampedStageKind::Scan:
        case StampedStageKind::ReduceMinMaxBackward:
        case StampedStageKind::ScanMinMaxBackward:
        case StampedStageKind::Attention:
        case StampedStageKind::AttentionBackward:
        case StampedStageKind::RaggedConv1dCausal:
        case StampedStageKind::RaggedConv1dCausalBackwardData:
        case StampedStageKind::RaggedConv1dCausalBackwardFilter:
        case StampedStageKind::Matmul:
            if (stage.stamped)
                if (std::optional<uint64_t> count = stage.stamped->runtimeLogicalFlopCount())
                    return *count;
            break;
        // Other kinds do not consult their stamped object, even when one is set.
        default: break;
    }
    return stage.staticFlopCount;
}

std::vector<uint64_t> StampedExecutionPlan::stageFlopCounts() const {
    std::vector<uint64_t> counts;
    for (const Stage &stage : _stages)
        counts.push_back(stageFlopCount(stage));
    return counts;
}

uint64_t StampedExecutionPlan::flopCount() const {
    uint64_t total = 0;
    for (const Stage &stage : _stages) {
        bool overflowed = false;
        // An overflow throws here, whereas the tally's sum saturates.
        total = addChecked(total, stageFlopCount(stage), overflowed);
        if (overflowed)
            throw std::runtime_error("StampedExecutionPlan::flopCount overflow.");
    }
    return total;
}

namespace {
// One pointer per thread, so a tally does not see plans run from other threads.
thread_local StampedPlanTally *innermostTally = nullptr;
}  // namespace

// Tallies form a stack linked through _outer. They must be destroyed on their own thread in
// reverse order of construction, or the pointer would be restored to the wrong one. An inner tally
// does not pass its stages on to the outer one.
StampedPlanTally::StampedPlanTally() : _outer(innermostTally) { innermostTally = this; }

StampedPlanTally::~StampedPlanTally() { innermostTally = _outer; }

StampedPlanTally *StampedPlanTally::current() { return innermostTally; }

void StampedPlanTally::add(const std::vector<StampedExecutionPlan::Stage> &stages) {
    // The copied stages share their accounting objects with the plan, so counts that become known
    // after this call are still seen by flopCount. A plan run twice is counted twice.
    _stages.insert(_stages.end(), stages.begin(), stages.end());
}

uint64_t StampedPlanTally::flopCount() const {
    uint64_t total = 0;
    for (const StampedExecutionPlan::Stage &stage : _stages) {
        bool overflowed = false;
        total = addChecked(total, StampedExecutionPlan::stageFlopCount(stage), overflowed);
        if (overflowed)
            return UINT64_MAX;
    }
    return total;
}

std::vector<std::string> StampedExecutionPlan::debugStageKinds() const {
    std::vector<std::string> names;
    for (const Stage &stage : _stages)
        names.push_back(stampedStageKindName(static_cast<uint32_t>(stage.kind)));
    return names;
}

// ------------------------------------------------------------------------- execution

void StampedExecution::checkScalars(const std::map<std::string, float> &runtimeScalars) const {
    std::set<std::string> known;
    // The lambda takes itself as a parameter because it cannot name itself to recurse. It visits
    // all branches, so a scalar used only in a branch that is not taken still needs a value.
    auto collect = [&](const StampedExecution &execution, auto &self) -> void {
        if (execution.plan)
            for (const ScalarSlot &slot : execution.plan->slots)
                if (slot.kind == ScalarSlot::Kind::RUNTIME)
                    known.insert(slot.name);
        for (const auto &part : execution.predicates)
            self(*part, self);
        for (const auto &part : execution.branches)
            self(*part, self);
    };
    collect(*this, collect);
    // Unknown names are reported before missing ones. If the plan uses a and b and only b has a
    // default, passing nothing is refused for a, and passing c is refused for c.
    for (const auto &[name, value] : runtimeScalars)
        if (!known.count(name))
            throw std::runtime_error("Equation.run: '" + name + "' is not a runtime scalar of the equation. Runtime scalars: {" +
                                     joinNames(known) + "}.");
    for (const std::string &name : known)
        if (!runtimeScalars.count(name) && !boundScalars.count(name))
            throw std::runtime_error("Equation.run: no value was given for the runtime scalar '" + name + "'.");
}

void StampedExecution::execute(const std::map<std::string, float> &runtimeScalars) const {
    // The second condition covers a conditional with no predicates, which goes straight to its
    // last branch.
    if (!predicates.empty() || (!plan && !branches.empty())) {
        for (size_t i = 0; i < predicates.size(); ++i) {
            predicates[i]->execute(runtimeScalars);
            const Tensor &flag = predicates[i]->buffers[predicates[i]->plan->outputs.front().second];
            // The predicate has finished by now, because execute runs on the calling thread, so
            // element 0 of its first output can be read at once. The first nonzero flag wins and
            // later predicates are not evaluated. With two predicates giving 0 and 1, branches[1]
            // runs; with both 0, the else branch branches[2] does.
            if (loadElement<double>(flag.getMemPtr<void>(), flag.getDataType(), 0) != 0.0) {
                branches[i]->execute(runtimeScalars);
                return;
            }
        }
        branches.back()->execute(runtimeScalars);
        return;
    }
    // Accumulating stages add to what is already there, so their aside buffer needs the output's
    // present contents before any stage runs.
    for (size_t i = 0; i < stagedOutputs.size(); ++i)
        if (stagedAccumulates[i])
            copyBytes(stagedOutputs[i].first.getMemPtr<void>(), stagedOutputs[i].second.getMemPtr<void>(),
                      stagedOutputs[i].second.getArraySizeInBytes());
    // The run's context is kept between runs (a plan runs once per pass, in stream order); a run
    // that finds it taken (the same execution run on two streams at once) builds its own.
    RunContext ownContext;
    // test_and_set returns the previous state, so false means this run now owns the kept context.
    // The acquire pairs with the release below, making the previous owner's writes visible.
    const bool reuse = !_contextInUse.test_and_set(std::memory_order_acquire);
    RunContext &context = reuse ? _keptContext : ownContext;
    struct Release {
        const StampedExecution &execution;
        bool reuse;
        // Clearing the flag in a destructor also frees the context when a stage throws. A run that
        // did not take the flag must leave it alone, since another run still holds it.
        ~Release() {
            if (reuse)
                execution._contextInUse.clear(std::memory_order_release);
        }
    } release{*this, reuse};
    context.buffers.resize(buffers.size());
    for (size_t b = 0; b < buffers.size(); ++b)
        context.buffers[b] = buffers[b].getMemPtr<void>();
    context.slots.resize(plan->slots.size());
    for (size_t s = 0; s < plan->slots.size(); ++s) {
        const ScalarSlot &slot = plan->slots[s];
        if (slot.kind == ScalarSlot::Kind::RUNTIME) {
            // A value given for this run overrides the bound default.
            auto it = runtimeScalars.find(slot.name);
            context.slots[s] = it != runtimeScalars.end() ? it->second : boundScalars.at(slot.name);
        } else {
            // Tensor-backed scalars are read when the task executes, not when it is enqueued, so
            // they reflect earlier work on the stream. They are also fixed before the first stage,
            // so a stage that writes the tensor does not change the value for this run.
            const TensorScalarSlot &binding = *tensorSlots[s];
            const char *base = binding.buffer.getMemPtr<char>() + binding.byteOffset;
            context.slots[s] = loadElement<double>(base, binding.sourceDType, 0);
        }
    }
    for (const auto &stage : plan->stages)
        stage->run(context);
    // The copy back waits for all stages, because one of them may still read the input that shares
    // memory with the output. If a stage throws, these outputs are left untouched.
    for (const auto &[aside, output] : stagedOutputs)
        copyBytes(output.getMemPtr<void>(), aside.getMemPtr<void>(), output.getArraySizeInBytes());
}

}  // namespace KavoImplementation
