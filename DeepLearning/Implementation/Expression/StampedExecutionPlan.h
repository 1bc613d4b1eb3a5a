#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Expression/CompiledPlan.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

// Run-time FLOP accounting of stages whose work depends on ragged row lengths; consulted before
// the stage's own count.
class RuntimeRaggedFusedFlopAccounting {
   public:
    virtual ~RuntimeRaggedFusedFlopAccounting() = default;
    virtual std::optional<uint64_t> runtimeLogicalFlopCount() const = 0;
};

// The stamped object of a stage that can report its run-time FLOP count.
class StampedOperation {
   public:
    virtual ~StampedOperation() = default;
    virtual std::optional<uint64_t> runtimeLogicalFlopCount() const { return std::nullopt; }
};

struct StampedExecution;

struct TensorScalarSlot {
    Tensor buffer;
    uint64_t byteOffset = 0;
    DataType sourceDType = DataType::FP32;
};

// A fused equation bound to tensors and a stream; run() enqueues its stages on the stream and
// returns at once. Failures of the queued work (an index out of range, say) surface at the
// stream's next synchronize().
class StampedExecutionPlan {
   public:
    struct Stage {
        StampedStageKind kind = StampedStageKind::FusedKernel;
        uint64_t staticFlopCount = 0;
        std::shared_ptr<RuntimeRaggedFusedFlopAccounting> raggedAccounting;
        std::shared_ptr<StampedOperation> stamped;
    };

    StampedExecutionPlan() = default;
    StampedExecutionPlan(std::vector<Stage> stages,
                         std::map<std::string, Tensor> outputs,
                         Stream stream,
                         std::shared_ptr<StampedExecution> execution);

    void run() const;
    // One run with these runtime-scalar values over the bound ones (unknown names are refused).
    void run(const std::map<std::string, float> &runtimeScalars) const;

    const std::map<std::string, Tensor> &getOutputs() const { return _outputs; }
    std::vector<std::string> getOutputNames() const;
    // The single output; std::runtime_error unless there is exactly one.
    Tensor output() const;
    Tensor output(const std::string &name) const;
    const Stream &getStream() const { return _stream; }

    const std::vector<Stage> &getStages() const { return _stages; }
    static uint64_t stageFlopCount(const Stage &stage);
    std::vector<uint64_t> stageFlopCounts() const;
    // Sum of the stage counts; std::runtime_error on 64-bit overflow.
    uint64_t flopCount() const;
    std::vector<std::string> debugStageKinds() const;

   private:
    friend class FusedEquation;
    std::vector<Stage> _stages;
    std::map<std::string, Tensor> _outputs;
    Stream _stream;
    std::shared_ptr<StampedExecution> _execution;
};

// What one stamped plan runs: the compiled stages with the tensors bound to their buffers.
struct StampedExecution {
    std::shared_ptr<const CompiledPlan> plan;
    std::vector<Tensor> buffers;                           // one per plan buffer
    std::map<std::string, float> boundScalars;              // runtime scalars with a default
    std::vector<std::optional<TensorScalarSlot>> tensorSlots;  // one per plan slot
    // Outputs that share memory with an input are computed aside, then copied: (aside, output).
    std::vector<std::pair<Tensor, Tensor>> stagedOutputs;
    std::vector<bool> stagedAccumulates;  // the aside copy starts from the output's contents
    // Conditional plans: predicates in order, then their branches and the else branch.
    std::vector<std::shared_ptr<StampedExecution>> predicates;
    std::vector<std::shared_ptr<StampedExecution>> branches;

    // Runs every stage on the calling thread.
    void execute(const std::map<std::string, float> &runtimeScalars) const;
    // Refuses missing or unknown runtime scalars before anything is enqueued.
    void checkScalars(const std::map<std::string, float> &runtimeScalars) const;

   private:
    mutable RunContext _keptContext;
    mutable std::atomic_flag _contextInUse;
};

// Gathers the stages of the plans this thread runs while it is the thread's innermost tally, so
// that the FLOPs of a pass can be summed once its work is done (run-time counts of ragged stages
// are known only then).
class StampedPlanTally {
   public:
    StampedPlanTally();
    ~StampedPlanTally();
    StampedPlanTally(const StampedPlanTally &) = delete;
    StampedPlanTally &operator=(const StampedPlanTally &) = delete;

    static StampedPlanTally *current();
    void add(const std::vector<StampedExecutionPlan::Stage> &stages);
    // The sum of the gathered stages' counts, saturating at the largest 64-bit value.
    uint64_t flopCount() const;

   private:
    std::vector<StampedExecutionPlan::Stage> _stages;
    StampedPlanTally *_outer;
};

}  // namespace KavoImplementation
