/*
 * Turns the planned stages into the plan's final stage list, in stage index order: library stages
 * are passed through and each remaining index has its group written as a fused-kernel program. A
 * group's loads, scalars, operations and stores are first written with virtual registers that are
 * never reused. Once the body is complete, liveness maps them to a small set of physical
 * registers. The data types of the loads and stores then settle the working precision, and the mix
 * of load layouts settles the launch kind.
 */
#include "DeepLearning/Implementation/Expression/Planning/FusedEmission.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "DeepLearning/Implementation/Expression/Planning/PlanningSupport.h"
#include "DeepLearning/Implementation/Kernels/Elementwise/FusedKernel.h"
#include "DeepLearning/Implementation/Kernels/KernelSupport.h"

namespace KavoImplementation::Planning {

namespace {

// Physical registers by liveness, in place of the virtual ones; scalars keep theirs for the whole
// chunk. Returns how many physical registers there are.
uint16_t assignRegisters(std::vector<FusedScalar> &scalars, std::vector<FusedInstruction> &body, const std::set<uint16_t> &scalarRegisters) {
    // Later reads overwrite earlier ones, so each entry ends up as the position of the last
    // instruction that reads the register. A register that nothing reads has no entry and is never
    // freed.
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
    // Takes a freed register before adding a new one, so the total grows only when all existing
    // registers are in use.
    auto allocate = [&]() -> uint16_t {
        if (!freeRegisters.empty()) {
            uint16_t r = freeRegisters.back();
            freeRegisters.pop_back();
            return r;
        }
        return numPhysical++;
    };
    // Scalars are placed before the body, while the free list is still empty, so they get
    // registers 0, 1 and so on. They are never put on the free list, because their values must
    // last through the whole chunk.
    for (FusedScalar &scalar : scalars) {
        physical[scalar.reg] = allocate();
        scalar.reg = physical[scalar.reg];
    }
    for (size_t p = 0; p < body.size(); ++p) {
        FusedInstruction &ins = body[p];
        int operands = ins.kind == FusedInstruction::Kind::OP ? opArity(ins.op) : (ins.kind == FusedInstruction::Kind::LOAD ? 0 : 1);
        // An instruction such as x * x reads one register twice. Freeing it twice would hand the
        // same register to two live values, hence the search for duplicates.
        std::vector<uint16_t> dying;
        for (int k = 0; k < operands; ++k) {
            uint16_t v = ins.in[k];
            ins.in[k] = physical.at(v);
            if (lastUse[v] == p && !scalarRegisters.count(v) &&
                std::find(dying.begin(), dying.end(), ins.in[k]) == dying.end())
                dying.push_back(ins.in[k]);
        }
        // Inputs are freed before the output is allocated, so an instruction may write over its
        // own input. For two loads in registers 0 and 1 that are added and read no more, the sum
        // goes to register 1 and the program needs two registers, not three.
        for (uint16_t r : dying)
            freeRegisters.push_back(r);
        if (ins.kind != FusedInstruction::Kind::STORE) {
            uint16_t r = allocate();
            physical[ins.out] = r;
            ins.out = r;
        }
    }
    return numPhysical;
}

// Writes each fused group as a fused-kernel program: loads, scalars, the members' instructions and
// stores, in virtual registers first, then in physical ones.
class FusedEmitter {
   public:
    explicit FusedEmitter(PlanState &state) : _state(state), _nodes(state.graph.nodes()), _types(state.graph.types()) {}

    void emitStages();

   private:
    // A load of `view` read in the flat order of a value of shape `consumerShape`.
    FusedLoad makeLoad(const BufferView &view, const std::vector<uint64_t> &consumerShape);
    std::shared_ptr<PlanStage> emitGroup(int g);

    // These are references into the caller's state, which must outlive the emitter.
    PlanState &_state;
    const std::vector<PhysicalNode> &_nodes;
    const InferredGraph &_types;
};

void FusedEmitter::emitStages() {
    // Each index below nextStage must be in libraryStages or in stageGroups; the at() throws for
    // one in neither.
    for (int index = 0; index < _state.nextStage; ++index) {
        if (auto it = _state.libraryStages.find(index); it != _state.libraryStages.end()) {
            _state.plan->stages.push_back(it->second);
            continue;
        }
        _state.plan->stages.push_back(emitGroup(_state.stageGroups.at(index)));
    }
}

FusedLoad FusedEmitter::makeLoad(const BufferView &view, const std::vector<uint64_t> &consumerShape) {
    BufferView aligned = view;
    if (view.shape != consumerShape) {
        // Equal element counts (flat order kept) or a broadcast.
        uint64_t a = product(view.shape), b = product(consumerShape);
        if (a == b) {
            // A reshape keeps the flat order, which strides cannot always express. A [2, 3] view
            // with strides 1 and 2 reads elements 0, 2, 4, 1, 3, 5, and no single stride gives
            // that order to a consumer of shape [6].
            std::optional<BufferView> reshaped = reshapeView(view, consumerShape);
            if (!reshaped)
                refuse("FusedEquation: internal error: a non-dense view feeds a reshaped consumer.");
            aligned = *reshaped;
        } else {
            // Differing counts mean a broadcast, such as [8] read by a consumer of shape [4, 8].
            aligned = broadcastView(view, consumerShape);
        }
    }
    FusedLoad load;
    load.buffer = aligned.buffer;
    load.dtype = _state.plan->buffers[aligned.buffer].dtype;
    load.offset = aligned.offset;
    load.shape = aligned.shape;
    load.strides = aligned.strides;
    load.compress();
    return load;
}

std::shared_ptr<PlanStage> FusedEmitter::emitGroup(int g) {
    const Group &group = _state.groups[g];
    FusedProgram program;
    program.numElements = group.numElements;
    // This is only the starting value: a wide load or store can still turn it on further down, but
    // nothing turns it off.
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
        // The key is built from the compressed load, so views that end up with the same buffer,
        // offset, shape and strides share one load and one register. Shape [4, 8] with strides 8
        // and 1 at offset 0 of buffer 3 gives "3@0:4/8,8/1,".
        std::string key = std::to_string(load.buffer) + "@" + std::to_string(load.offset) + ":";
        for (size_t d = 0; d < load.shape.size(); ++d)
            key += std::to_string(load.shape[d]) + "/" + std::to_string(load.strides[d]) + ",";
        auto it = loadRegister.find(key);
        if (it != loadRegister.end())
            return it->second;
        // Only a new load is counted here, so the launch kind chosen at the end depends on
        // distinct loads and not on how often they are read.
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
    // The type to round to is part of the key, so a source wanted both as it is and rounded takes
    // two registers.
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
    // Finds the register for an operand by where its value lives. A member of this group emitted
    // earlier is read straight from its register; a scalar takes a scalar register; a fused value
    // that has no register here is loaded from its stored buffer; anything else is loaded through
    // its view. Members must therefore be listed after the members they read, or they would go to
    // a buffer instead of a register.
    auto operandRegister = [&](const NodeRef &operand, const std::vector<uint64_t> &consumerShape) -> uint16_t {
        const Value &v = _state.valueOf(operand);
        if (v.kind == Value::Kind::FUSED && v.group == g && memberRegister.count(operand.node) && operand.output == 0)
            return memberRegister.at(operand.node);
        if (v.kind == Value::Kind::SCALAR) {
            std::optional<DataType> roundTo;
            if (auto it = _state.roundScalar.find(operand.node); it != _state.roundScalar.end())
                roundTo = it->second;
            return scalarOf(v.scalar, roundTo);
        }
        if (v.kind == Value::Kind::FUSED) {
            const ValueType &t = _state.graph.type(operand);
            // A fused value is stored densely from offset 0, so its shape alone gives the strides.
            // The value must have a stored buffer.
            return loadOf(BufferView{*v.stored, 0, t.shape, denseStrides(t.shape)}, consumerShape);
        }
        return loadOf(v.view, consumerShape);
    };
    // The STORE instruction reads its register, so it counts as a use and keeps that register from
    // being handed out again before the value is written.
    auto store = [&](uint16_t reg, uint32_t buffer) {
        FusedStore s;
        s.buffer = buffer;
        s.dtype = _state.plan->buffers[buffer].dtype;
        s.accumulate = false;
        program.stores.push_back(s);
        FusedInstruction ins;
        ins.kind = FusedInstruction::Kind::STORE;
        ins.in[0] = reg;
        ins.index = static_cast<uint32_t>(program.stores.size() - 1);
        body.push_back(ins);
    };

    if (auto copy = _state.copies.find(g); copy != _state.copies.end()) {
        // A copy (or fill) stage: one value read and stored.
        const NodeRef ref = group.members[0];
        const ValueType &t = _state.graph.type(ref);
        uint16_t reg;
        const Value &v = _state.valueOf(ref);
        // Unlike the fill branch below, a copied scalar is passed on with no rounding type.
        if (v.kind == Value::Kind::SCALAR)
            reg = scalarOf(v.scalar, std::nullopt);
        else
            reg = loadOf(copy->second.first, t.shape);
        store(reg, copy->second.second);
    } else if (_state.isFillGroup(g)) {
        const NodeRef ref = group.members[0];
        std::optional<DataType> roundTo;
        if (auto it = _state.roundScalar.find(ref.node); it != _state.roundScalar.end())
            roundTo = it->second;
        uint16_t reg = scalarOf(_state.fillSources.at(ref), roundTo);
        store(reg, _state.scalarFill.at(ref));
    } else {
        // Members are emitted in list order, and each one's register becomes visible to the
        // members after it.
        for (const NodeRef &member : group.members) {
            const uint32_t i = member.node;
            const PhysicalNode &node = _nodes[i];
            const ValueType &t = _types.types[i][0];
            uint16_t reg;
            // A raw input is rounded to the node's type right after the load, and it is the
            // rounded register that later members and the store see.
            if (_state.rawInput.count(i)) {
                reg = loadOf(_state.rawInput.at(i), t.shape);
                FusedInstruction round;
                round.kind = FusedInstruction::Kind::ROUND;
                round.in[0] = reg;
                round.out = nextVirtual++;
                round.dtype = t.dtype;
                body.push_back(round);
                reg = round.out;
            } else if (opCategory(node.op) == ExprOpCategory::VIEW || node.op == ExprOp::SUM_TO_LIKE) {
                // With equal types no instruction is written: the node just shares its operand's
                // register. A change of type needs a ROUND into a new register, as other members
                // may still read the unrounded value.
                reg = operandRegister(_state.memberOperands.at(i)[0], t.shape);  // pass-through
                if (_state.graph.type(_state.memberOperands.at(i)[0]).dtype != t.dtype) {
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
                const std::vector<NodeRef> &operands = _state.memberOperands.at(i);
                // Operands are read in the shape of this node's result, which is where
                // broadcasting happens: a [8] operand of a [4, 8] sum is loaded with the broadcast
                // layout.
                for (size_t k = 0; k < operands.size(); ++k)
                    ins.in[k] = operandRegister(operands[k], t.shape);
                // Only these operations carry constants in the instruction; the others leave p0
                // and p1 at their defaults.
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
                    // Registers hold floating values, so without this step an INT32 7 / 2 would
                    // reach later members as 3.5.
                    FusedInstruction round;
                    round.kind = FusedInstruction::Kind::ROUND;
                    round.in[0] = reg;
                    round.out = nextVirtual++;
                    round.dtype = t.dtype;
                    body.push_back(round);
                    reg = round.out;
                }
            }
            // This is set after any rounding, so that readers inside the group get the same
            // register that is stored.
            memberRegister[i] = reg;
            const Value &v = _state.values[i];
            // A member without a stored buffer exists only in its register and costs no memory
            // write.
            if (v.stored)
                store(reg, *v.stored);
        }
    }
    // Registers can be assigned only now, because the last use of a value is unknown until every
    // member and store is in the body.
    const uint16_t numPhysical = assignRegisters(program.scalars, body, scalarRegisters);
    // Values that fp32 cannot hold exactly (fp64, 32- and 64-bit integers) pass in fp64.
    auto wide = [](DataType t) {
        // As an example, fp32 has 24 significant bits, so the integer 16777217 (2^24 + 1) would
        // become 16777216.
        return t == DataType::FP64 || t == DataType::INT32 || t == DataType::UINT32 || t == DataType::INT64 ||
               t == DataType::UINT64;
    };
    // Precision belongs to the whole program, so a single wide load or store moves every register
    // to fp64.
    for (const FusedLoad &load : program.loads)
        program.useDouble = program.useDouble || wide(load.dtype);
    for (const FusedStore &s : program.stores)
        program.useDouble = program.useDouble || wide(s.dtype);
    // Keeps the register count at one or more even when nothing was assigned.
    program.numRegisters = std::max<uint32_t>(1, numPhysical);
    program.body = std::move(body);
    program.flopsPerElement = flopsPerElement;

    // The program is passed without a move because its stores and useDouble are still read below.
    auto stage = std::make_shared<FusedKernelStage>(program);
    // The product saturates, so a huge group reports a capped count and not a wrapped one. Three
    // operations over 1000 elements give 3000.
    stage->flops = saturatingProduct({flopsPerElement, group.numElements});
    for (const FusedStore &s : program.stores)
        stage->outputs.push_back(s.buffer);
    FusedKernelLaunch launch;
    // Dense loads do not affect the choice. A dense value times one broadcast scale gives
    // BroadcastSingle; adding a transposed operand makes two such loads and gives
    // BroadcastGrouped.
    launch.kind = transposedLoads + broadcastLoads == 0 ? FusedKernelLaunch::Flat
                  : transposedLoads + broadcastLoads == 1 ? FusedKernelLaunch::BroadcastSingle
                                                          : FusedKernelLaunch::BroadcastGrouped;
    launch.elementsPerThread = kTileElements;
    launch.tiledPack = 0;
    launch.logicalTranspose = transposedLoads > 0 ? 1 : 0;
    // This has to follow the loops that widen useDouble, or the slot size could disagree with the
    // program.
    launch.logicalSlotBytes = program.useDouble ? 8 : 4;
    launch.logicalDensePackedLoads = denseLoads;
    launch.logicalVectorizedOutputs = static_cast<uint32_t>(program.stores.size());
    stage->launch = launch;
    return stage;
}

}  // namespace

// Call this once planning has filled the groups, the library stages and the stored buffers; it
// appends to the plan's stages, so a second call would add them all again.
void emitStages(PlanState &state) { FusedEmitter(state).emitStages(); }

}  // namespace KavoImplementation::Planning
