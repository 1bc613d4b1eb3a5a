#pragma once

// The fused elementwise stage: a small register program run tile by tile. Each tile of
// kTileElements elements is loaded once per input, passes through every op of the group while it
// sits in L1, and is stored once per output. Tiles are spread over the compute pool.

#include <cstdint>
#include <vector>

#include "DeepLearning/Implementation/Expression/CompiledPlan.h"

namespace KavoImplementation {

constexpr uint32_t kTileElements = 1024;

// One input read in the group's flat element order: element i of the group reads
// buffer[offset + sum(coordinate_d(i) * strides[d])] over `shape`, whose element count is the
// group's. Broadcast axes have stride 0.
struct FusedLoad {
    uint32_t buffer = 0;
    DataType dtype = DataType::FP32;
    uint64_t offset = 0;
    std::vector<uint64_t> shape;
    std::vector<int64_t> strides;
    // Merges axes that are contiguous with each other and drops unit axes.
    void compress();
    bool isContiguous() const { return shape.size() == 1 && strides[0] == 1; }
    bool isBroadcast() const;
    bool isTransposed() const;
};

struct FusedStore {
    uint32_t buffer = 0;
    DataType dtype = DataType::FP32;
    bool accumulate = false;
};

struct FusedInstruction {
    enum class Kind : uint8_t { LOAD, OP, ROUND, STORE };
    Kind kind = Kind::OP;
    ExprOp op = ExprOp::ADD;
    uint16_t out = 0;
    uint16_t in[3] = {0, 0, 0};
    double p0 = 0.0, p1 = 0.0;
    DataType dtype = DataType::FP32;  // ROUND: the type rounded to
    uint32_t index = 0;               // LOAD: load index; STORE: store index
    // Set by the stage: an OP or ROUND whose result a later STORE writes unchanged to an output in
    // the lane type writes it there directly (directStore: that store's index), and the STORE is skipped.
    int32_t directStore = -1;
    bool skipped = false;
    // Set by the stage on a MUL of x by normcdf(x) in fp32 lanes: o = gelu(x), from in[0] alone.
    bool gelu = false;
};

struct FusedScalar {
    uint16_t reg = 0;
    ScalarSource source;
    bool round = false;
    DataType roundTo = DataType::FP32;
};

struct FusedProgram {
    uint64_t numElements = 0;
    bool useDouble = false;
    uint32_t numRegisters = 0;
    std::vector<FusedLoad> loads;
    std::vector<FusedScalar> scalars;
    std::vector<FusedStore> stores;
    std::vector<FusedInstruction> body;
    uint64_t flopsPerElement = 0;
};

class FusedKernelStage : public PlanStage {
   public:
    explicit FusedKernelStage(FusedProgram program);
    void run(const RunContext &context) const override;
    const FusedProgram &program() const { return _program; }

   private:
    // Removes casts and roundings to the lane type, which copy a register unchanged: later reads
    // take the source register instead, when it still holds the value.
    void dropIdentityCopies();
    void fuseGeluProducts();
    void hoistUniformValues();
    void planDirectStores();
    // fp32 outputs far larger than the caches are written past them (non-temporal stores), which
    // saves reading each line before it is overwritten.
    bool streamsStores() const { return !_program.useDouble && _program.numElements >= kStreamingElements; }
    static constexpr uint64_t kStreamingElements = uint64_t(1) << 22;
    // What one element of the program costs a thread: the sum of its instructions' costs, which
    // sizes the split of its tiles (Kernels/WorkSplit.h).
    double elementNanoseconds() const;

    FusedProgram _program;
    // Run once per chunk of tiles before them: the values that are the same for every element.
    std::vector<FusedInstruction> _prologue;
};

}  // namespace KavoImplementation
