#pragma once

// The plan as the lowering builds it: buffers and stages, the fused groups still open, and where
// each node's value can be read (a register of a group, a buffer view, a scalar). The buffer
// bookkeeping lives here: a value is stored, copied dense or filled only when a reader needs a
// buffer, and each buffer knows the stage after which it can be read.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DeepLearning/Implementation/Expression/CompiledPlan.h"
#include "DeepLearning/Implementation/Expression/Planning/BufferView.h"
#include "DeepLearning/Implementation/Expression/Planning/PlanningGraph.h"
#include "DeepLearning/Implementation/Kernels/LibraryKernels.h"

namespace KavoImplementation::Planning {

struct Value {
    enum class Kind { NONE, FUSED, BUFFER, SCALAR } kind = Kind::NONE;
    int group = -1;
    std::optional<uint32_t> stored;  // FUSED: the buffer its group stores it to
    BufferView view;                 // BUFFER
    ScalarSource scalar;             // SCALAR
    int ready = -1;                  // index of the stage after which it can be read
};

// Elementwise nodes of one element count computed by one fused-kernel stage.
struct Group {
    int stage = 0;
    uint64_t numElements = 0;
    std::vector<NodeRef> members;  // in topological order
    bool wide = false;
};

struct PlanState {
    explicit PlanState(const PlanningGraph &graph);

    // The outputs' buffers, in the requested shapes (std::runtime_error for a request that does
    // not fit or an output that cannot be stored).
    void createOutputBuffers(const std::map<std::string, std::vector<uint64_t>> &requested);
    // Copies (or fills) into its buffer every output whose value is not already there.
    void finishOutputs();

    uint32_t addBuffer(PlanBuffer::Role role, const std::string &name, const std::vector<uint64_t> &shape, DataType dtype);
    Value &valueOf(const NodeRef &ref);
    // The stage after which the value can be read.
    int avail(const Value &v) const;
    int newStageIndex() { return nextStage++; }
    int newGroup(uint64_t numElements);
    bool isFillGroup(int g) const;
    // The buffer a value is written to: its output's, the first time, or a new temporary.
    uint32_t bufferFor(const NodeRef &ref);
    // The value as a buffer view, storing or filling it first when needed.
    BufferView ensureBuffer(const NodeRef &ref);
    // A dense, row-major buffer holding the value (copied when its view is not dense).
    BufferView ensureDense(const NodeRef &ref);
    BufferView copyToNewBuffer(const NodeRef &ref, const BufferView &view);
    // The value as a library kernel reads it: dense, from the start of a buffer.
    DenseOperand dense(const NodeRef &ref);
    // ... and in `dtype`: the value's own buffer, or a converted copy.
    DenseOperand denseAs(const NodeRef &ref, DataType dtype);
    ScalarSource scalarOperand(const NodeRef &ref);
    // A further result of a library stage, written into `buffer` by the stage at `stageIndex`.
    void markResult(const NodeRef &ref, uint32_t buffer, int stageIndex);

    const PlanningGraph &graph;
    std::shared_ptr<CompiledPlan> plan;
    std::vector<Value> values;              // by node: its first result
    std::map<NodeRef, Value> extraValues;   // results after the first
    std::vector<Group> groups;
    std::vector<int> bufferReady;           // by buffer: the stage after which it can be read
    int nextStage = 0;
    std::map<int, int> stageGroups;                              // stage -> its group
    std::map<int, std::shared_ptr<PlanStage>> libraryStages;     // stage -> a library stage
    std::map<NodeRef, uint32_t> outputBuffer;
    std::set<uint32_t> outputBufferUsed;
    std::map<uint32_t, std::vector<NodeRef>> memberOperands;     // by elementwise node: what it reads
    std::map<uint32_t, BufferView> rawInput;                     // typed inputs: the bound tensor
    std::map<uint32_t, DataType> roundScalar;                    // scalars rounded to an output type
    std::map<int, std::pair<BufferView, uint32_t>> copies;       // copy groups: what they read and write
    std::map<NodeRef, uint32_t> scalarFill;
    std::map<NodeRef, int> groupOfFill;
    std::map<NodeRef, ScalarSource> fillSources;  // the scalar each fill stores
    std::map<NodeRef, BufferView> denseCopies;    // views copied to dense buffers
    std::map<NodeRef, BufferView> startCopies;    // offset views copied to the start of a buffer
};

}  // namespace KavoImplementation::Planning
