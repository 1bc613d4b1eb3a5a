/*
 * Runs a small register program of loads, ops, roundings and stores over the elements of a fused
 * group. The constructor rewrites the program once: it removes copies, fuses the gelu product,
 * moves uniform values into a prologue and lets results go straight to their outputs. run then
 * splits the elements into tiles and hands ranges of tiles to threads, where runTiles executes the
 * prologue once and the body for each tile. The program is read-only while it runs; registers
 * belong to the thread, and a table of views tells where the current value of a register lies.
 */
#include "DeepLearning/Implementation/Kernels/Elementwise/FusedKernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

#include "DeepLearning/Implementation/Kernels/Elementwise/ElementAccess.h"
#include "DeepLearning/Implementation/Tensor/ElementConversionSimd.h"
#include "DeepLearning/Implementation/Kernels/Elementwise/FusedKernelOps.h"
#include "DeepLearning/Implementation/Kernels/Elementwise/FusedKernelOpsF64.h"
#include "DeepLearning/Implementation/Kernels/Elementwise/SpecialFunctions.h"
#include "DeepLearning/Implementation/Kernels/WorkSplit.h"
#include "Utilities/Simd/FloatMode.h"

namespace KavoImplementation {

namespace SF = SpecialFunctions;

// Drops the axes of size 1 and merges neighbouring axes that step through memory as one, leaving
// the flat element order unchanged. An outer axis joins the next inner one when its stride equals
// the inner stride times the inner size: shape [4, 1, 8] with strides [8, 0, 1] becomes [32] with
// stride [1]. Broadcast axes merge by the same test: [4, 8] with strides [0, 0] becomes [32] with
// stride [0].
void FusedLoad::compress() {
    std::vector<uint64_t> s;
    std::vector<int64_t> t;
    for (size_t d = 0; d < shape.size(); ++d) {
        if (shape[d] == 1)
            continue;
        if (!s.empty() && t.back() == strides[d] * static_cast<int64_t>(shape[d])) {
            s.back() *= shape[d];
            // The merged axis steps by the inner stride, and the next axis inward is tested
            // against that.
            t.back() = strides[d];
            continue;
        }
        s.push_back(shape[d]);
        t.push_back(strides[d]);
    }
    // A load of a single element still gets one axis, because loadTile and singleRun index the
    // innermost axis at rank - 1.
    if (s.empty()) {
        s.push_back(1);
        t.push_back(1);
    }
    shape = std::move(s);
    strides = std::move(t);
}

// A stride of 0 repeats one element along its axis. An axis of size 1 with stride 0 counts too,
// until compress has removed it.
bool FusedLoad::isBroadcast() const {
    for (int64_t stride : strides)
        if (stride == 0)
            return true;
    return false;
}

// Strides that grow from one axis to the next inner one mean memory is not walked in row order:
// [1, 8] is transposed, [8, 1] is not. Magnitudes are compared, and a pair with a broadcast axis
// is passed over.
bool FusedLoad::isTransposed() const {
    for (size_t d = 1; d < strides.size(); ++d)
        if (strides[d] != 0 && strides[d - 1] != 0 && std::llabs(strides[d]) > std::llabs(strides[d - 1]))
            return true;
    return false;
}

// The order of the passes matters. Copies go first, so that a cast between a normcdf and its
// product does not hide the gelu pattern. Hoisting comes before the direct stores, because
// prologue instructions fill whole tiles of registers and must not point at an output.
FusedKernelStage::FusedKernelStage(FusedProgram program) : _program(std::move(program)) {
    kind = CompiledStageKind::FusedKernel;
    dropIdentityCopies();
    fuseGeluProducts();
    hoistUniformValues();
    planDirectStores();
}

namespace {

// A read reported for an unused operand costs at worst a missed simplification, since the passes
// take a read as a reason to keep an instruction.
bool readsRegister(const FusedInstruction &ins, uint16_t r) {
    switch (ins.kind) {
        case FusedInstruction::Kind::LOAD: return false;
        case FusedInstruction::Kind::OP: return ins.in[0] == r || ins.in[1] == r || ins.in[2] == r;  // unused operands too
        default: return ins.in[0] == r;
    }
}

// A STORE writes a buffer, so its `out` field must not be taken as the end of a register's value.
bool writesRegister(const FusedInstruction &ins, uint16_t r) { return ins.kind != FusedInstruction::Kind::STORE && ins.out == r; }

}  // namespace

// Removes casts and roundings that leave a lane value as it is, by making later readers use the
// source register. Renaming happens at once, front to back, so chains collapse: with r2 = cast r1
// and r3 = cast r2, the second becomes r3 = cast r1, and readers of r3 then read r1. A copy stays
// when it is read after its source has been overwritten.
void FusedKernelStage::dropIdentityCopies() {
    const DataType laneType = _program.useDouble ? DataType::FP64 : DataType::FP32;
    std::vector<FusedInstruction> &body = _program.body;
    std::vector<bool> dropped(body.size(), false);
    for (size_t p = 0; p < body.size(); ++p) {
        const FusedInstruction &copy = body[p];
        const bool identity = (copy.kind == FusedInstruction::Kind::OP && copy.op == ExprOp::CAST) ||
                              (copy.kind == FusedInstruction::Kind::ROUND && copy.dtype == laneType);
        if (!identity)
            continue;
        const uint16_t out = copy.out, in = copy.in[0];
        // Later reads of `out`, up to its next write, can read `in` instead while `in` still holds the value.
        bool renamable = true, inOverwritten = false;
        size_t end = body.size();
        for (size_t q = p + 1; q < body.size(); ++q) {
            // Reads are tested before writes, because an instruction reads its operands before it
            // writes its result. One that reads `out` and overwrites `in` can therefore still be
            // renamed.
            if (readsRegister(body[q], out) && inOverwritten) {
                renamable = false;
                break;
            }
            if (writesRegister(body[q], in))
                inOverwritten = true;
            if (writesRegister(body[q], out)) {
                // The instruction that rewrites `out` belongs to the range as well, since its own
                // operands still mean the old value.
                end = q + 1;
                break;
            }
        }
        if (!renamable)
            continue;
        for (size_t q = p + 1; q < end; ++q)
            for (uint16_t &operand : body[q].in)
                if (operand == out && readsRegister(body[q], out))
                    operand = in;
        dropped[p] = true;
    }
    std::vector<FusedInstruction> kept;
    for (size_t p = 0; p < body.size(); ++p)
        if (!dropped[p])
            kept.push_back(body[p]);
    body = std::move(kept);
}

// x * normcdf(x), the gelu expression, in fp32 lanes: normcdf(x) falls below the smallest normal
// float from x = -13.0 on while the product stays normal down to -13.2, and engine threads flush
// that intermediate, and the product with it, to zero. The product is computed from x in double
// lanes instead and rounded once; the normcdf is dropped where nothing else reads it.
void FusedKernelStage::fuseGeluProducts() {
    if (_program.useDouble)
        return;
    std::vector<FusedInstruction> &body = _program.body;
    std::vector<bool> dropped(body.size(), false);
    for (size_t p = 0; p < body.size(); ++p) {
        FusedInstruction &product = body[p];
        if (product.kind != FusedInstruction::Kind::OP || product.op != ExprOp::MUL)
            continue;
        // Either factor may be the normcdf. The walk back stops just after the latest write of cdf
        // before the product; reaching 0 means the body does not write that register earlier, as
        // with a scalar.
        for (int side = 0; side < 2; ++side) {
            const uint16_t x = product.in[side], cdf = product.in[1 - side];
            size_t q = p;
            while (q > 0 && !writesRegister(body[q - 1], cdf))
                --q;
            if (q == 0)
                continue;
            const size_t source = q - 1;
            const FusedInstruction &normcdf = body[source];
            if (normcdf.kind != FusedInstruction::Kind::OP || normcdf.op != ExprOp::NORMCDF || normcdf.in[0] != x)
                continue;
            bool xKept = true;  // x holds at the product what the normcdf read
            // The check starts at the normcdf itself, which catches one that writes its result
            // over its own input.
            for (size_t t = source; t < p; ++t)
                xKept = xKept && !writesRegister(body[t], x);
            if (!xKept)
                continue;
            product.gelu = true;
            // The op stays MUL with x in both operands, so the arity and register tracking of the
            // later passes still hold. applyOp looks at the gelu mark before the op.
            product.in[0] = product.in[1] = x;
            bool read = false;
            // The search ends where cdf is written again. When two products share one normcdf,
            // fusing the first still finds the second as a reader and keeps it; after the second
            // is fused, the normcdf can go.
            for (size_t t = source + 1; t < body.size() && !read; ++t) {
                read = t != p && readsRegister(body[t], cdf);
                if (writesRegister(body[t], cdf))
                    break;
            }
            dropped[source] = !read;
            break;
        }
    }
    std::vector<FusedInstruction> kept;
    for (size_t p = 0; p < body.size(); ++p)
        if (!dropped[p])
            kept.push_back(body[p]);
    body = std::move(kept);
}

// A load whose strides are all 0 reads one element for the whole group (a [1, 1] tensor
// broadcast), and an op or rounding of nothing but such values and the scalars gives one value too:
// they are computed once per chunk of tiles, into registers of their own that the tiles only read,
// instead of being filled and recomputed for every tile.
void FusedKernelStage::hoistUniformValues() {
    const uint32_t numRegisters = _program.numRegisters;
    // uniformIn[r]: the register holding the uniform value register r holds at this point of the
    // body, or -1 while r holds a per-element value.
    std::vector<int32_t> uniformIn(numRegisters, -1);
    // Scalars are uniform from the start and stay in their own registers, which runTiles fills
    // once per chunk.
    for (const FusedScalar &scalar : _program.scalars)
        uniformIn[scalar.reg] = scalar.reg;
    uint32_t next = numRegisters;
    std::vector<FusedInstruction> body, prologue;
    // Instructions are edited as copies and collected in new lists, so returning early leaves the
    // program untouched.
    for (FusedInstruction ins : _program.body) {
        const int operands = ins.kind == FusedInstruction::Kind::OP ? opArity(ins.op) : (ins.kind == FusedInstruction::Kind::LOAD ? 0 : 1);
        bool uniform = false;
        if (ins.kind == FusedInstruction::Kind::LOAD) {
            const FusedLoad &load = _program.loads[ins.index];
            uniform = std::all_of(load.strides.begin(), load.strides.end(), [](int64_t stride) { return stride == 0; });
        } else if (ins.kind != FusedInstruction::Kind::STORE && operands >= 1 && ins.directStore < 0) {
            uniform = true;
            for (int k = 0; k < operands; ++k)
                uniform = uniform && uniformIn[ins.in[k]] >= 0;
        }
        // Readers are pointed at the register that holds the hoisted value. With 5 registers, a
        // scalar in r1 and a uniform load into r3, the load is given r5. Then r4 = r1 + r3 moves
        // to the prologue as r6 = r1 + r5, and a later read of r4 becomes a read of r6.
        for (int k = 0; k < operands; ++k)
            if (uniformIn[ins.in[k]] >= 0)
                ins.in[k] = static_cast<uint16_t>(uniformIn[ins.in[k]]);
        // A store stays in the body even for a uniform value, since each tile has its own part of
        // the output to write.
        if (ins.kind == FusedInstruction::Kind::STORE) {
            body.push_back(ins);
            continue;
        }
        const uint16_t written = ins.out;
        if (!uniform) {
            // From here the register holds per-element values. This is why hoisted values need
            // registers of their own: the next tile would otherwise find them overwritten.
            uniformIn[written] = -1;
            body.push_back(ins);
            continue;
        }
        if (next > UINT16_MAX)
            return;  // no register left to name: keep the program as it is
        ins.out = static_cast<uint16_t>(next++);
        uniformIn[written] = ins.out;
        prologue.push_back(ins);
    }
    if (prologue.empty())
        return;
    _program.body = std::move(body);
    _prologue = std::move(prologue);
    // runTiles sizes the register storage and the views by this count, so it must include the new
    // registers.
    _program.numRegisters = next;
}

// Lets an op or rounding write straight into the output buffer when the first store of its result
// is a plain one in the lane type. The instruction records the index of the store, and the STORE
// itself is marked as skipped. Later readers of the register are not disturbed, because runTiles
// points the register's view at the output memory.
void FusedKernelStage::planDirectStores() {
    const DataType laneType = _program.useDouble ? DataType::FP64 : DataType::FP32;
    if (streamsStores())
        return;  // results go through the registers to the streaming stores
    std::vector<FusedInstruction> &body = _program.body;
    for (size_t p = 0; p < body.size(); ++p) {
        if (body[p].kind != FusedInstruction::Kind::OP && body[p].kind != FusedInstruction::Kind::ROUND)
            continue;
        const uint16_t result = body[p].out;
        for (size_t q = p + 1; q < body.size(); ++q) {
            const FusedInstruction &later = body[q];
            if (later.kind == FusedInstruction::Kind::STORE && later.in[0] == result && !later.skipped) {
                const FusedStore &store = _program.stores[later.index];
                // A store in another type needs a conversion and an accumulating one needs the old
                // contents of the output, so both keep going through the register. The search ends
                // at this first store either way.
                if (store.dtype == laneType && !store.accumulate) {
                    body[p].directStore = static_cast<int32_t>(later.index);
                    body[q].skipped = true;
                }
                break;
            }
            if (later.kind != FusedInstruction::Kind::STORE && later.out == result)
                break;  // the register holds another value from here on
        }
    }
}

namespace {

// Returns NaN if either argument is NaN: a NaN in a is caught by a != a, and a NaN in b makes the
// comparison false, so b is returned. std::fmax would return the other number instead.
template <typename T>
inline T nanMax(T a, T b) {
    return (a > b || a != a) ? a : b;
}
// Follows the same NaN rule as nanMax, so a clamp built from the two passes NaN on instead of
// turning it into a bound.
template <typename T>
inline T nanMin(T a, T b) {
    return (a < b || a != a) ? a : b;
}

// Double-precision special functions, rounded once for the fp32 lane.
template <typename T, typename F>
inline void viaDouble(T *o, const T *a, uint32_t n, F f) {
    for (uint32_t i = 0; i < n; ++i)
        o[i] = static_cast<T>(f(static_cast<double>(a[i])));
}

// Computes one op over n lanes. The vectorised kernels are tried first and report whether they
// took the op; what they leave runs through the loops below. Those loops read a lane before
// writing it, so o may be the same memory as an operand.
template <typename T>
void applyOp(const FusedInstruction &ins, T *o, const T *a, const T *b, const T *c, uint32_t n) {
    if constexpr (std::is_same_v<T, float>) {
        if (ins.gelu) {
            geluF32(o, a, n);
            return;
        }
        if (applyFusedOpF32(ins.op, ins.p0, ins.p1, o, a, b, c, n))
            return;
    } else {
        if (applyFusedOpF64(ins.op, ins.p0, ins.p1, o, a, b, c, n))
            return;
    }
    const T p0 = static_cast<T>(ins.p0), p1 = static_cast<T>(ins.p1);
// The macro ends in a bare return that takes the semicolon at the place of use, so these cases
// need no break.
#define KAVO_EACH(expression)              \
    for (uint32_t i = 0; i < n; ++i) {     \
        o[i] = (expression);               \
    }                                      \
    return
    switch (ins.op) {
        case ExprOp::ADD: KAVO_EACH(a[i] + b[i]);
        case ExprOp::SUB: KAVO_EACH(a[i] - b[i]);
        case ExprOp::MUL: KAVO_EACH(a[i] * b[i]);
        case ExprOp::DIV: KAVO_EACH(a[i] / b[i]);
        case ExprOp::POW: KAVO_EACH(std::pow(a[i], b[i]));
        case ExprOp::MIN: KAVO_EACH(nanMin(a[i], b[i]));
        case ExprOp::MAX: KAVO_EACH(nanMax(a[i], b[i]));
        case ExprOp::EQUAL: KAVO_EACH(a[i] == b[i] ? T(1) : T(0));
        case ExprOp::NOT_EQUAL: KAVO_EACH(a[i] != b[i] ? T(1) : T(0));
        case ExprOp::LESS_THAN: KAVO_EACH(a[i] < b[i] ? T(1) : T(0));
        case ExprOp::LESS_EQUAL: KAVO_EACH(a[i] <= b[i] ? T(1) : T(0));
        case ExprOp::GREATER_THAN: KAVO_EACH(a[i] > b[i] ? T(1) : T(0));
        case ExprOp::GREATER_EQUAL: KAVO_EACH(a[i] >= b[i] ? T(1) : T(0));
        // NaN differs from 0, so the logical ops and the condition of WHERE count it as true.
        case ExprOp::LOGICAL_AND: KAVO_EACH((a[i] != T(0) && b[i] != T(0)) ? T(1) : T(0));
        case ExprOp::LOGICAL_OR: KAVO_EACH((a[i] != T(0) || b[i] != T(0)) ? T(1) : T(0));
        case ExprOp::NEG: KAVO_EACH(-a[i]);
        case ExprOp::LOGICAL_NOT: KAVO_EACH(a[i] == T(0) ? T(1) : T(0));
        case ExprOp::ABS: KAVO_EACH(std::fabs(a[i]));
        // Zero and NaN fall through to a[i], so NaN stays NaN and a zero keeps its sign.
        case ExprOp::SIGN: KAVO_EACH(a[i] > T(0) ? T(1) : (a[i] < T(0) ? T(-1) : a[i]));
        case ExprOp::CEIL: KAVO_EACH(std::ceil(a[i]));
        case ExprOp::FLOOR: KAVO_EACH(std::floor(a[i]));
        // std::round takes halves away from zero: 2.5 gives 3 and -2.5 gives -3.
        case ExprOp::ROUND: KAVO_EACH(std::round(a[i]));
        case ExprOp::TRUNC: KAVO_EACH(std::trunc(a[i]));
        case ExprOp::SIN: KAVO_EACH(std::sin(a[i]));
        case ExprOp::COS: KAVO_EACH(std::cos(a[i]));
        case ExprOp::TAN: KAVO_EACH(std::tan(a[i]));
        case ExprOp::CSC: KAVO_EACH(T(1) / std::sin(a[i]));
        case ExprOp::SEC: KAVO_EACH(T(1) / std::cos(a[i]));
        case ExprOp::COT: KAVO_EACH(T(1) / std::tan(a[i]));
        case ExprOp::ASIN: KAVO_EACH(std::asin(a[i]));
        case ExprOp::ACOS: KAVO_EACH(std::acos(a[i]));
        case ExprOp::ATAN: KAVO_EACH(std::atan(a[i]));
        // The inverse reciprocal functions go through 1 / a: the arc cosecant of 2 is asin(0.5).
        case ExprOp::ACSC: KAVO_EACH(std::asin(T(1) / a[i]));
        case ExprOp::ASEC: KAVO_EACH(std::acos(T(1) / a[i]));
        case ExprOp::ACOT: KAVO_EACH(std::atan(T(1) / a[i]));
        case ExprOp::SINH: KAVO_EACH(std::sinh(a[i]));
        case ExprOp::COSH: KAVO_EACH(std::cosh(a[i]));
        case ExprOp::CSCH: KAVO_EACH(T(1) / std::sinh(a[i]));
        case ExprOp::SECH: KAVO_EACH(T(1) / std::cosh(a[i]));
        case ExprOp::COTH: KAVO_EACH(T(1) / std::tanh(a[i]));
        case ExprOp::ASINH: KAVO_EACH(std::asinh(a[i]));
        case ExprOp::ACOSH: KAVO_EACH(std::acosh(a[i]));
        case ExprOp::ATANH: KAVO_EACH(std::atanh(a[i]));
        case ExprOp::ACSCH: KAVO_EACH(std::asinh(T(1) / a[i]));
        case ExprOp::ASECH: KAVO_EACH(std::acosh(T(1) / a[i]));
        case ExprOp::ACOTH: KAVO_EACH(std::atanh(T(1) / a[i]));
        case ExprOp::ERF: KAVO_EACH(std::erf(a[i]));
        case ExprOp::ERFC: KAVO_EACH(std::erfc(a[i]));
        case ExprOp::ERFCX: viaDouble(o, a, n, SF::erfcx); return;
        case ExprOp::ERFINV: viaDouble(o, a, n, SF::erfinv); return;
        case ExprOp::ERFCINV: viaDouble(o, a, n, SF::erfcinv); return;
        case ExprOp::TGAMMA: viaDouble(o, a, n, [](double x) { return std::tgamma(x); }); return;
        case ExprOp::LGAMMA: viaDouble(o, a, n, SF::lgamma); return;
        case ExprOp::DIGAMMA: viaDouble(o, a, n, SF::digamma); return;
        case ExprOp::TRIGAMMA: viaDouble(o, a, n, SF::trigamma); return;
        case ExprOp::EXP: KAVO_EACH(std::exp(a[i]));
        case ExprOp::EXPM1: KAVO_EACH(std::expm1(a[i]));
        case ExprOp::EXP2: KAVO_EACH(std::exp2(a[i]));
        case ExprOp::EXP10: viaDouble(o, a, n, [](double x) { return std::pow(10.0, x); }); return;
        case ExprOp::LN: KAVO_EACH(std::log(a[i]));
        // p0 is the base, and the factor 1 / ln(p0) is computed once for the tile. With base 2, an
        // input of 8 gives ln(8) / ln(2) = 3.
        case ExprOp::LOG: {
            const double scale = 1.0 / std::log(ins.p0);
            viaDouble(o, a, n, [scale](double x) { return std::log(x) * scale; });
            return;
        }
        case ExprOp::LOG1P: KAVO_EACH(std::log1p(a[i]));
        case ExprOp::LOG2: KAVO_EACH(std::log2(a[i]));
        case ExprOp::LOG10: KAVO_EACH(std::log10(a[i]));
        case ExprOp::SQRT: KAVO_EACH(std::sqrt(a[i]));
        case ExprOp::TANH: KAVO_EACH(std::tanh(a[i]));
        case ExprOp::NORMCDF: KAVO_EACH(static_cast<T>(SF::normcdf(static_cast<double>(a[i]))));
        case ExprOp::RELU: KAVO_EACH(nanMax(a[i], T(0)));
        // The argument of tanh is ln(1 + exp(a)), written so that the exponent is at most 0 and
        // exp cannot overflow. For a = 1000 it is 1000 + log1p(exp(-1000)) = 1000, where exp(1000)
        // would be infinite.
        case ExprOp::MISH: KAVO_EACH(a[i] * std::tanh(nanMax(a[i], T(0)) + std::log1p(std::exp(-std::fabs(a[i])))));
        case ExprOp::RELU6: KAVO_EACH(nanMin(nanMax(a[i], T(0)), T(6)));
        case ExprOp::HARD_TANH: KAVO_EACH(nanMin(nanMax(a[i], p0), p1));
        // An input of 1 gives 1 * 4 / 6, about 0.667; inputs from -3 down give zero, and from 3 up
        // the factor is 6 / 6, so finite inputs come back up to rounding.
        case ExprOp::HARD_SWISH: KAVO_EACH(a[i] * nanMin(nanMax(a[i] + T(3), T(0)), T(6)) * T(1.0 / 6.0));
        // NaN fails the comparison and is replaced by p1, unlike in the clamps above.
        case ExprOp::THRESHOLD: KAVO_EACH(a[i] > p0 ? a[i] : p1);
        case ExprOp::SWISH: KAVO_EACH(a[i] / (T(1) + std::exp(-a[i])));
        case ExprOp::CAST: KAVO_EACH(a[i]);
        case ExprOp::WHERE: KAVO_EACH(a[i] != T(0) ? b[i] : c[i]);
        default:  // value pass-through (views kept in flat order)
            // memcpy must not be given overlapping ranges, so a pass-through in place is left
            // alone.
            if (o != a)
                std::memcpy(o, a, n * sizeof(T));
            return;
    }
#undef KAVO_EACH
}

// o = a rounded to the instruction's type (held in the lane type T).
template <typename T>
void roundTile(const FusedInstruction &ins, T *o, const T *a, uint32_t n) {
    const DataType laneType = sizeof(T) == 4 ? DataType::FP32 : DataType::FP64;
    if (ins.dtype == laneType) {
        if (o != a)
            std::memcpy(o, a, n * sizeof(T));
    } else if (hasVectorizedConversion(laneType, ins.dtype)) {
        // Through the narrow codes and back, a vector at a time.
        alignas(64) uint16_t codes[kTileElements];
        // The buffer holds one tile, so n must not exceed kTileElements; the calls in runTiles
        // keep to that.
        convertRunVectorized(a, laneType, codes, ins.dtype, n);
        convertRunVectorized(codes, ins.dtype, o, laneType, n);
    } else if (ins.dtype == DataType::INT32 || ins.dtype == DataType::BOOLEAN) {
        // Through the int32 or bool elements and back, a vector at a time (a raw input's or a
        // cast's rounding).
        alignas(64) int32_t elements[kTileElements];
        storeRun<T>(elements, ins.dtype, 0, n, a, false);
        loadRun<T>(elements, ins.dtype, 0, n, o);
    } else {
        for (uint32_t i = 0; i < n; ++i)
            o[i] = roundToType<T>(a[i], ins.dtype);
    }
}

// Reads n elements of the flat order, starting at `first`, through the strides of the load. It
// goes one stretch of the innermost axis at a time, so the full position is worked out once per
// stretch and not once per element.
template <typename T>
void loadTile(const FusedLoad &load, const void *base, uint64_t first, uint32_t n, T *out) {
    if (load.isContiguous()) {
        loadRun<T>(base, load.dtype, load.offset + first, n, out);
        return;
    }
    const size_t rank = load.shape.size();
    // The fixed array limits a load to 16 axes, counted after any merging by compress.
    uint64_t coords[16];
    uint64_t rest = first;
    // Splits the flat index into coordinates, innermost axis first. For shape [3, 4] and first = 6
    // this gives 6 % 4 = 2 in the inner axis and 1 in the outer.
    for (size_t d = rank; d-- > 0;) {
        coords[d] = rest % load.shape[d];
        rest /= load.shape[d];
    }
    uint32_t done = 0;
    const int64_t inner = load.strides[rank - 1];
    while (done < n) {
        int64_t source = static_cast<int64_t>(load.offset);
        for (size_t d = 0; d < rank; ++d)
            source += static_cast<int64_t>(coords[d]) * load.strides[d];
        // A run stops at the end of the row or of the tile. In the example above, the first run
        // has 4 - 2 = 2 elements.
        uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(n - done, load.shape[rank - 1] - coords[rank - 1]));
        if (inner == 1) {
            loadRun<T>(base, load.dtype, static_cast<uint64_t>(source), run, out + done);
        } else if (inner == 0) {
            // Along a broadcast inner axis the run repeats one element, so it is converted once.
            T value = loadElement<T>(base, load.dtype, static_cast<uint64_t>(source));
            std::fill(out + done, out + done + run, value);
        } else {
            for (uint32_t i = 0; i < run; ++i)
                out[done + i] = loadElement<T>(base, load.dtype, static_cast<uint64_t>(source + inner * i));
        }
        done += run;
        coords[rank - 1] += run;
        // Carries a finished row into the outer axes. A run cannot pass the end of its row, so the
        // inner coordinate lands exactly on the size and restarts at 0. The outermost axis is not
        // wrapped, as the loop ends by element count.
        for (size_t d = rank - 1; d > 0 && coords[d] >= load.shape[d]; --d) {
            coords[d] = 0;
            ++coords[d - 1];
        }
    }
}

// The tile's elements in memory when they lie in one contiguous run of the innermost axis (a
// broadcast row that the tile spans exactly), else null.
template <typename T>
const T *singleRun(const FusedLoad &load, const void *base, uint64_t first, uint32_t n) {
    const size_t rank = load.shape.size();
    // With an inner size of 100, first = 250 and n = 30 pass, since 50 + 30 is within the row,
    // while first = 280 would need 110 and fails. The pointer is typed T, so the caller must make
    // sure that the load is in the lane type.
    if (load.strides[rank - 1] != 1 || first % load.shape[rank - 1] + n > load.shape[rank - 1])
        return nullptr;
    int64_t source = static_cast<int64_t>(load.offset);
    uint64_t rest = first;
    for (size_t d = rank; d-- > 0;) {
        source += static_cast<int64_t>(rest % load.shape[d]) * load.strides[d];
        rest /= load.shape[d];
    }
    return static_cast<const T *>(base) + source;
}

// The registers of the chunk a thread runs, kept by the thread between chunks (a pass runs hundreds
// of them); runTiles is never nested on one thread.
template <typename T>
T *tileRegisters(uint32_t numRegisters) {
    // Being thread_local inside a template, the buffer exists once per thread and lane type. It
    // grows when a program needs more registers, which discards its contents, so a chunk must fill
    // its registers before reading them.
    thread_local std::unique_ptr<T[]> storage;
    thread_local size_t capacity = 0;
    const size_t needed = std::max<size_t>(1, static_cast<size_t>(numRegisters) * kTileElements);
    if (needed > capacity) {
        storage.reset(new T[needed]);
        capacity = needed;
    }
    return storage.get();
}

template <typename T>
std::vector<const T *> &registerViews(uint32_t numRegisters) {
    thread_local std::vector<const T *> views;
    // Entries left by an earlier chunk may point into buffers of another program, so runTiles
    // resets the views before using them.
    views.resize(numRegisters);
    return views;
}

// With `streaming`, fp32 outputs are written with non-temporal stores. Conversions (loads and stores
// in another type, roundings) keep subnormals exactly, as tensor copies do; only the ops compute
// with the engine's flushing.
template <typename T>
void runTiles(const FusedProgram &program, const std::vector<FusedInstruction> &prologue, const RunContext &context, uint64_t firstTile,
              uint64_t endTile, bool streaming) {
    T *const storage = tileRegisters<T>(program.numRegisters);
    auto reg = [&](uint16_t r) { return storage + static_cast<size_t>(r) * kTileElements; };
    // A scalar fills a whole tile of its register, so the ops can treat it like per-element data.
    for (const FusedScalar &scalar : program.scalars) {
        T value = static_cast<T>(context.scalar(scalar.source));
        if (scalar.round)
            value = roundToType<T>(value, scalar.roundTo);
        std::fill(reg(scalar.reg), reg(scalar.reg) + kTileElements, value);
    }
    // What each register reads as: its own storage, or, for a contiguous load already in the lane
    // type, the input memory itself (read in place instead of copied).
    const DataType laneType = sizeof(T) == 4 ? DataType::FP32 : DataType::FP64;
    std::vector<const T *> &view = registerViews<T>(program.numRegisters);
    // Where an OP or ROUND writes: its register, or the output it is stored to unchanged.
    auto target = [&](const FusedInstruction &ins, uint64_t first) -> T * {
        if (ins.directStore < 0)
            return reg(ins.out);
        // Outputs lie in flat element order, so the tile begins `first` elements into the buffer.
        return static_cast<T *>(context.buffers[program.stores[static_cast<size_t>(ins.directStore)].buffer]) + first;
    };
    for (uint32_t r = 0; r < program.numRegisters; ++r)
        view[r] = reg(static_cast<uint16_t>(r));
    // The uniform values, over a whole tile once; the tiles below only read their registers.
    for (const FusedInstruction &ins : prologue) {
        // The prologue reads its operands from the registers and not through the views: they are
        // scalars or earlier prologue results, which lie in their own storage. Whole tiles are
        // filled, so a shorter last tile is covered too.
        T *o = reg(ins.out);
        if (ins.kind == FusedInstruction::Kind::LOAD) {
            const FusedLoad &load = program.loads[ins.index];
            const ScopedIeeeFloatMode keepSubnormals;
            // With strides of 0, the element at the offset is the whole load.
            std::fill(o, o + kTileElements, loadElement<T>(context.buffers[load.buffer], load.dtype, load.offset));
        } else if (ins.kind == FusedInstruction::Kind::OP) {
            applyOp<T>(ins, o, reg(ins.in[0]), reg(ins.in[1]), reg(ins.in[2]), kTileElements);
        } else {
            const ScopedIeeeFloatMode keepSubnormals;
            roundTile<T>(ins, o, reg(ins.in[0]), kTileElements);
        }
    }
    for (uint64_t tile = firstTile; tile < endTile; ++tile) {
        const uint64_t first = tile * kTileElements;
        // The last tile may be shorter; with kTileElements + 1 elements, the second tile has n =
        // 1.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kTileElements, program.numElements - first));
        for (const FusedInstruction &ins : program.body) {
            switch (ins.kind) {
                case FusedInstruction::Kind::LOAD: {
                    const FusedLoad &load = program.loads[ins.index];
                    const T *run = nullptr;
                    // Reading in place needs the elements in the lane type and adjacent for this
                    // tile. For a broadcast load, this can hold for one tile and fail for the
                    // next.
                    if (load.dtype == laneType)
                        run = load.isContiguous() ? static_cast<const T *>(context.buffers[load.buffer]) + load.offset + first
                                                  : singleRun<T>(load, context.buffers[load.buffer], first, n);
                    if (run != nullptr) {
                        view[ins.out] = run;
                    } else {
                        const ScopedIeeeFloatMode keepSubnormals;
                        loadTile<T>(load, context.buffers[load.buffer], first, n, reg(ins.out));
                        // The view is set again because an earlier tile may have left it pointing
                        // into the input.
                        view[ins.out] = reg(ins.out);
                    }
                    break;
                }
                case FusedInstruction::Kind::OP: {
                    // The operands are read before the result's register is repointed: it may be one of them.
                    const T *a = view[ins.in[0]], *b = view[ins.in[1]], *c = view[ins.in[2]];
                    T *o = target(ins, first);
                    applyOp<T>(ins, o, a, b, c, n);
                    // Later instructions must find the result where it was written, which for a
                    // direct store is the output buffer and not the register.
                    view[ins.out] = o;
                    break;
                }
                case FusedInstruction::Kind::ROUND: {
                    const T *a = view[ins.in[0]];
                    T *o = target(ins, first);
                    const ScopedIeeeFloatMode keepSubnormals;
                    roundTile<T>(ins, o, a, n);
                    view[ins.out] = o;
                    break;
                }
                case FusedInstruction::Kind::STORE: {
                    // The op or rounding that made this value has already written it to the
                    // output.
                    if (ins.skipped)
                        break;
                    const FusedStore &store = program.stores[ins.index];
                    if constexpr (std::is_same_v<T, float>) {
                        // Just plain fp32 stores are streamed; the others fall through to the
                        // ordinary paths. planDirectStores does nothing for a streaming stage, so
                        // its results still arrive here through the registers.
                        if (streaming && store.dtype == DataType::FP32 && !store.accumulate) {
                            streamF32(static_cast<float *>(context.buffers[store.buffer]) + first, view[ins.in[0]], n);
                            break;
                        }
                    }
                    // The exact float mode covers plain conversions. Stores in the lane type and
                    // accumulating stores keep the mode the thread already has.
                    if (store.dtype != laneType && !store.accumulate) {
                        const ScopedIeeeFloatMode keepSubnormals;
                        storeRun<T>(context.buffers[store.buffer], store.dtype, first, n, view[ins.in[0]], false);
                    } else {
                        storeRun<T>(context.buffers[store.buffer], store.dtype, first, n, view[ins.in[0]], store.accumulate);
                    }
                    break;
                }
            }
        }
    }
}

}  // namespace

namespace {

// Nanoseconds per element of one op in fp32 lanes on one thread (double lanes take about twice as
// long), measured on an AVX2 core over a quarter of a million elements in cache.
double opNanoseconds(ExprOp op) {
    // The groups are coarse: the figures feed the work split in run and have no effect on results.
    // An op that is not listed counts as cheap, so a costly new op needs an entry here.
    switch (op) {
        case ExprOp::DIV:
        case ExprOp::SQRT: return 0.3;
        case ExprOp::EXP:
        case ExprOp::EXPM1:
        case ExprOp::EXP2:
        case ExprOp::EXP10:
        case ExprOp::LN:
        case ExprOp::LOG:
        case ExprOp::LOG1P:
        case ExprOp::LOG2:
        case ExprOp::LOG10:
        case ExprOp::TANH:
        case ExprOp::SIN:
        case ExprOp::COS:
        case ExprOp::TAN:
        case ExprOp::CSC:
        case ExprOp::SEC:
        case ExprOp::COT:
        case ExprOp::SINH:
        case ExprOp::COSH:
        case ExprOp::CSCH:
        case ExprOp::SECH:
        case ExprOp::COTH:
        case ExprOp::SWISH:
        case ExprOp::MISH: return 1.5;
        case ExprOp::POW:
        case ExprOp::ASIN:
        case ExprOp::ACOS:
        case ExprOp::ATAN:
        case ExprOp::ACSC:
        case ExprOp::ASEC:
        case ExprOp::ACOT:
        case ExprOp::ASINH:
        case ExprOp::ACOSH:
        case ExprOp::ATANH:
        case ExprOp::ACSCH:
        case ExprOp::ASECH:
        case ExprOp::ACOTH:
        case ExprOp::ERF:
        case ExprOp::ERFC:
        case ExprOp::ERFCX:
        case ExprOp::ERFINV:
        case ExprOp::ERFCINV:
        case ExprOp::NORMCDF:
        case ExprOp::TGAMMA:
        case ExprOp::LGAMMA:
        case ExprOp::DIGAMMA:
        case ExprOp::TRIGAMMA: return 8.0;
        default: return 0.1;  // arithmetic, comparisons, selections, casts
    }
}

}  // namespace

// Adds up the estimated cost of the body for one element. The prologue is left out, because it
// runs once per chunk and not per tile, and so are skipped stores. A contiguous load, an EXP and a
// skipped store come to 0.05 + 1.5 = 1.55 in fp32 lanes and 3.1 in double lanes.
double FusedKernelStage::elementNanoseconds() const {
    double total = 0.0;
    for (const FusedInstruction &ins : _program.body) {
        if (ins.kind == FusedInstruction::Kind::OP)
            total += ins.gelu ? 6.0 : opNanoseconds(ins.op);
        else if (ins.kind == FusedInstruction::Kind::LOAD)
            total += _program.loads[ins.index].isContiguous() ? 0.05 : 0.3;
        else if (!ins.skipped)
            total += 0.05;
    }
    return _program.useDouble ? 2.0 * total : total;
}

// Splits the work in whole tiles, rounding the count up, so two threads do not write elements of
// the same tile. The stage itself is not changed by a run: the working state lives in the threads'
// own registers and views.
void FusedKernelStage::run(const RunContext &context) const {
    const uint64_t numTiles = (_program.numElements + kTileElements - 1) / kTileElements;
    parallelForWork(numTiles, elementNanoseconds() * kTileElements, [&](uint64_t begin, uint64_t end) {
        if (_program.useDouble) {
            runTiles<double>(_program, _prologue, context, begin, end, false);
        } else if (streamsStores()) {
            runTiles<float>(_program, _prologue, context, begin, end, true);
            // Non-temporal stores are weakly ordered, so they are flushed by the thread that
            // issued them at the end of its chunk, before other threads rely on the results.
            flushStreams();
        } else {
            runTiles<float>(_program, _prologue, context, begin, end, false);
        }
    });
}

}  // namespace KavoImplementation
