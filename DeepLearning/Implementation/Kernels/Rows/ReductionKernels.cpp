// Reductions over any set of axes, and the softmax family over contiguous rows.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "DeepLearning/Implementation/Kernels/KernelSupport.h"
#include "DeepLearning/Implementation/Kernels/Rows/RowKernels.h"
#include "DeepLearning/Implementation/Kernels/WorkSplit.h"
#include "Utilities/Common/ThreadPool.h"

namespace KavoImplementation {

namespace {

// Accumulates in double: sums and products of fp32 values keep their accuracy, and extremes are
// exact for every type but 64-bit integers beyond 2^53.
struct Accumulator {
    // The running sum, product or extreme. Means are not yet divided and 2-norms not yet rooted
    // until finish.
    double value;
    uint64_t index = 0;  // of the extreme, flattened over the reduced axes
    // Tells a real element from the infinite start value: a minimum over nothing but +inf still
    // records its first index, and combine can skip a part that took no element.
    bool seen = false;
};

// Reduces any set of axes to one value per kept position. The constructor splits the axes into
// reduced and kept ones, and run chooses a traversal by memory layout and size. All traversals
// share start for the initial value and finish for the final step, so an operation's last division
// or root is applied once per output.
class ReductionStage : public PlanStage {
   public:
    explicit ReductionStage(ReductionParameters p) : _p(std::move(p)) {
        kind = (_p.op == ExprOp::ARGMIN || _p.op == ExprOp::ARGMAX) ? CompiledStageKind::ArgMinMax : CompiledStageKind::Reduction;
        outputs = {_p.out.buffer};
        const auto &shape = _p.input.shape;
        std::vector<uint64_t> strides = rowMajorStrides(shape);
        for (size_t d = 0; d < shape.size(); ++d) {
            // Axes of length 1 do not change any offset, but they would hide contiguous runs: in
            // {4, 32, 1} reduced over the first axis, the last kept axis would have length 1
            // instead of 32.
            if (shape[d] == 1)
                continue;
            // For shape {2, 3, 4} with strides {12, 4, 1} and the middle axis reduced, the reduced
            // lists are {3} and {4}, and the kept lists {2, 4} and {12, 1}.
            if (_p.reduced[d]) {
                _reducedShape.push_back(shape[d]);
                _reducedStrides.push_back(strides[d]);
            } else {
                _keptShape.push_back(shape[d]);
                _keptStrides.push_back(strides[d]);
            }
        }
        _reducedCount = product(_reducedShape);
        _keptCount = product(_keptShape);
    }

    void run(const RunContext &context) const override {
        const void *input = context.buffers[_p.input.buffer];
        void *out = context.buffers[_p.out.buffer];
        const DataType type = _p.input.dtype;
        // Declared at this level because input may be redirected into it, and every path below
        // reads input.
        std::vector<float> formed;
        // The factor and the input are both read as fp32 here, and the factor needs one element
        // for each input element.
        if (_p.factor) {
            const float *x = static_cast<const float *>(input), *y = static_cast<const float *>(context.buffers[_p.factor->buffer]);
            // This layout multiplies while summing, which spares a temporary as large as the
            // input.
            if (reducesAcrossContiguousOutputs() && sumsRowsOfColumns(type)) {
                runRowChunks(x, out, y);
                return;
            }
            // Other layouts reduce the product, formed first.
            formed.resize(inputCount());
            parallelForWork(formed.size(), ElementCost::kMove, [&](uint64_t begin, uint64_t end) {
                for (uint64_t k = begin; k < end; ++k)
                    formed[k] = x[k] * y[k];
            });
            input = formed.data();
        }
        if (reducesAcrossContiguousOutputs()) {
            runAcrossContiguousOutputs(input, type, out);
            return;
        }
        // With enough outputs, or short reductions, each output is computed whole by one task. 10
        // outputs of 1000 elements go this way; 10 outputs of 100000 do not.
        if (_keptCount >= 64 || _reducedCount < (1u << 16)) {
            parallelForWork(_keptCount, reducedElementNanoseconds(type) * static_cast<double>(_reducedCount),
                              [&](uint64_t begin, uint64_t end) {
                                  for (uint64_t o = begin; o < end; ++o) {
                                      Accumulator acc = start();
                                      accumulate(input, type, offsetOfKept(o), 0, _reducedCount, acc);
                                      finish(out, o, acc);
                                  }
                              });
            return;
        }
        // Few outputs over many elements: split the reduced range and combine the partial results.
        const uint64_t chunks = std::min<uint64_t>(256, (_reducedCount + (1u << 14) - 1) >> 14);
        for (uint64_t o = 0; o < _keptCount; ++o) {
            // Each part begins at the operation's neutral value, so combining the parts adds
            // nothing of its own.
            std::vector<Accumulator> partial(chunks, start());
            const uint64_t base = offsetOfKept(o);
            // The chunks partition the sum whatever the threads; the split only places them.
            parallelForWork(chunks, reducedElementNanoseconds(type) * static_cast<double>(_reducedCount / chunks), [&](uint64_t begin, uint64_t end) {
                for (uint64_t c = begin; c < end; ++c) {
                    // Neighbouring chunks compute their common bound by the same expression, so no
                    // element is skipped or taken twice: 100000 elements in 7 chunks split at
                    // 14285, 28571 and so on.
                    uint64_t first = _reducedCount * c / chunks, last = _reducedCount * (c + 1) / chunks;
                    accumulate(input, type, base, first, last, partial[c]);
                }
            });
            Accumulator total = start();
            // Combining in chunk order makes the lowest index win among equal extremes, since take
            // replaces a value only on a strict improvement.
            for (const Accumulator &part : partial)
                combine(total, part);
            finish(out, o, total);
        }
    }

   private:
    // The work of one reduced element on accumulate's paths: fp32 sums of contiguous runs go through
    // vector lanes (0.15 ns), every other reduction takes its elements one by one in double (2-3.5 ns).
    double reducedElementNanoseconds(DataType type) const {
        // Mirrors the condition under which accumulate calls sumF32. If one changes, the other
        // should follow, or the work split is based on the wrong cost.
        const bool vectorSum = type == DataType::FP32 && !_reducedStrides.empty() && _reducedStrides.back() == 1 &&
                               (_p.op == ExprOp::REDUCE_SUM || _p.op == ExprOp::REDUCE_MEAN);
        return vectorSum ? ElementCost::kMove : ElementCost::kScalar;
    }

    // Sums whose outputs lie next to each other in memory (a bias gradient's column sums): each
    // reduced position adds a contiguous run into a run of accumulators, instead of every output
    // walking its own strided column. The order of the terms of each sum is the same.
    bool reducesAcrossContiguousOutputs() const {
        // Only additive operations qualify, because this traversal keeps bare double sums with no
        // index or seen flag.
        const bool summing = _p.op == ExprOp::REDUCE_SUM || _p.op == ExprOp::REDUCE_MEAN || _p.op == ExprOp::REDUCE_NORM1 ||
                             _p.op == ExprOp::REDUCE_NORM2;
        // A {1000, 256} matrix reduced over its rows has 256 adjacent outputs and qualifies.
        // Reduced over its columns, its kept stride is 256 and it does not.
        return summing && !_keptShape.empty() && !_reducedShape.empty() && _keptStrides.back() == 1 && _keptShape.back() >= 16;
    }

    // The element offset of flat index i over the axes of shape (row-major) with these strides.
    static uint64_t offsetOf(uint64_t i, const std::vector<uint64_t> &shape, const std::vector<uint64_t> &strides) {
        uint64_t offset = 0;
        // Peels coordinates off from the innermost axis outwards. For shape {2, 4} with strides
        // {12, 1}, index 6 gives 6 % 4 = 2, then 1 % 2 = 1, so the offset is 2 + 12 = 14.
        for (size_t d = shape.size(); d-- > 0;) {
            offset += (i % shape[d]) * strides[d];
            i /= shape[d];
        }
        return offset;
    }
    uint64_t offsetOfReduced(uint64_t j) const { return offsetOf(j, _reducedShape, _reducedStrides); }
    uint64_t offsetOfKept(uint64_t o) const { return offsetOf(o, _keptShape, _keptStrides); }

    // Column sums of an fp32 matrix (one reduced axis over rows of contiguous outputs): each chunk
    // of rows streams through whole rows into its own partial sums, added in chunk order at the end.
    bool sumsRowsOfColumns(DataType type) const {
        // The column limit bounds the memory, as each chunk owns a row of doubles: at most 64 KiB
        // per chunk. The row minimum guarantees at least two chunks.
        return type == DataType::FP32 && _reducedShape.size() == 1 && _keptShape.size() == 1 && _keptStrides[0] == 1 &&
               _keptCount <= 8192 && _reducedCount >= 2 * kRowsPerChunk;
    }
    // Fixes where the partial sums are cut. Changing it can change the last digits of results,
    // because the additions are then grouped differently.
    static constexpr uint64_t kRowsPerChunk = 64;

    uint64_t inputCount() const { return product(_p.input.shape); }

    // factor, when given, multiplies the input as it is read.
    void runRowChunks(const float *input, void *out, const float *factor = nullptr) const {
        // Relies on sumsRowsOfColumns having held: with a single reduced axis, its stride is the
        // distance from one row to the next.
        const uint64_t columns = _keptCount, rows = _reducedCount, stride = _reducedStrides[0];
        // 200 rows give 263 / 64 = 4 chunks, the last holding rows 192 to 199.
        const uint64_t chunks = (rows + kRowsPerChunk - 1) / kRowsPerChunk;
        const ColumnTerm term = _p.op == ExprOp::REDUCE_NORM1   ? ColumnTerm::ABSOLUTE
                                : _p.op == ExprOp::REDUCE_NORM2 ? ColumnTerm::SQUARE
                                                                : ColumnTerm::VALUE;
        // Starts at zero because rows are added into it. Each chunk writes its own row of sums, so
        // the threads need no locking.
        std::vector<double> partial(chunks * columns, 0.0);
        parallelForWork(chunks, ElementCost::kMove * static_cast<double>(columns * kRowsPerChunk), [&](uint64_t begin, uint64_t end) {
            for (uint64_t c = begin; c < end; ++c)
                for (uint64_t r = c * kRowsPerChunk; r < std::min(rows, (c + 1) * kRowsPerChunk); ++r) {
                    if (factor)
                        accumulateColumnProductsF32(input + r * stride, factor + r * stride, partial.data() + c * columns, columns);
                    else
                        accumulateColumnsF32(input + r * stride, partial.data() + c * columns, columns, term);
                }
        });
        // Gathers all chunks into the first one, in order, on the calling thread.
        for (uint64_t c = 1; c < chunks; ++c)
            for (uint64_t k = 0; k < columns; ++k)
                partial[k] += partial[c * columns + k];
        for (uint64_t k = 0; k < columns; ++k) {
            // The accumulator just carries the finished sum into finish, which divides it for a
            // mean or takes the root for a 2-norm.
            Accumulator acc = start();
            acc.value = partial[k];
            finish(out, k, acc);
        }
    }

    void runAcrossContiguousOutputs(const void *input, DataType type, void *out) const {
        // Whole-matrix column sums go by rows, since that reads memory in order. Other shapes and
        // types continue below, split by outputs.
        if (sumsRowsOfColumns(type)) {
            runRowChunks(static_cast<const float *>(input), out);
            return;
        }
        // Limits a run so that its two arrays of doubles take 4 KiB each on the task's stack.
        constexpr uint64_t kRun = 512;
        const uint64_t blockLength = _keptShape.back();
        // Runs of 64 outputs at least (a quarter of a page per reduced position) read whole cache lines.
        const uint64_t grain = std::max<uint64_t>(64, grainForWork(_keptCount, ElementCost::kMove * static_cast<double>(_reducedCount)));
        parallelFor(0, _keptCount, grain, [&](uint64_t begin, uint64_t end) {
            double sums[kRun], values[kRun];
            for (uint64_t o = begin; o < end;) {
                // A run ends at the task's end, at the end of the innermost kept axis or at kRun.
                // With blockLength 100 and a task of 64 to 200, the runs are 36 and then 100
                // outputs. Beyond the axis end the inputs need not be adjacent, so base is
                // computed anew for each run.
                const uint64_t run = std::min({end - o, blockLength - o % blockLength, kRun});
                const uint64_t base = offsetOfKept(o);
                std::fill(sums, sums + run, 0.0);
                accumulateColumns(input, type, base, run, sums, values);
                for (uint64_t i = 0; i < run; ++i) {
                    Accumulator acc = start();
                    acc.value = sums[i];
                    finish(out, o + i, acc);
                }
                o += run;
            }
        });
    }

    // sums[i] += the term of every reduced position's element of the run of outputs at base.
    void accumulateColumns(const void *input, DataType type, uint64_t base, uint64_t run, double *sums, double *values) const {
        const ColumnTerm term = _p.op == ExprOp::REDUCE_NORM1   ? ColumnTerm::ABSOLUTE
                                : _p.op == ExprOp::REDUCE_NORM2 ? ColumnTerm::SQUARE
                                                                : ColumnTerm::VALUE;
        // A single reduced axis has a constant step, so the whole block goes to one kernel call
        // instead of one call per position.
        if (type == DataType::FP32 && _reducedShape.size() == 1) {
            accumulateColumnBlockF32(static_cast<const float *>(input) + base, _reducedStrides[0], _reducedCount, sums, run, term);
            return;
        }
        for (uint64_t j = 0; j < _reducedCount; ++j) {
            if (type == DataType::FP32) {
                accumulateColumnsF32(static_cast<const float *>(input) + base + offsetOfReduced(j), sums, run, term);
                continue;
            }
            // Converts the run to double in the caller's scratch array, which must hold at least
            // run elements.
            loadRun<double>(input, type, base + offsetOfReduced(j), run, values);
            switch (_p.op) {
                case ExprOp::REDUCE_NORM1:
                    for (uint64_t i = 0; i < run; ++i)
                        sums[i] += std::fabs(values[i]);
                    break;
                case ExprOp::REDUCE_NORM2:
                    for (uint64_t i = 0; i < run; ++i)
                        sums[i] += values[i] * values[i];
                    break;
                // Sums and means land here; the mean's division waits for finish.
                default:
                    for (uint64_t i = 0; i < run; ++i)
                        sums[i] += values[i];
            }
        }
    }

    // Gives the neutral value of each operation: 1 for products, the opposite infinity for
    // extremes, 0 for sums and norms. index starts at 0 and seen at false.
    Accumulator start() const {
        switch (_p.op) {
            case ExprOp::REDUCE_PROD: return {1.0};
            case ExprOp::REDUCE_MIN:
            case ExprOp::ARGMIN: return {std::numeric_limits<double>::infinity()};
            case ExprOp::REDUCE_MAX:
            case ExprOp::ARGMAX: return {-std::numeric_limits<double>::infinity()};
            default: return {0.0};
        }
    }

    // Takes x (at flattened reduced index j) into the accumulator. NaN propagates, as in numpy.
    inline void take(Accumulator &acc, double x, uint64_t j) const {
        switch (_p.op) {
            case ExprOp::REDUCE_SUM:
            case ExprOp::REDUCE_MEAN: acc.value += x; break;
            case ExprOp::REDUCE_PROD: acc.value *= x; break;
            case ExprOp::REDUCE_NORM1: acc.value += std::fabs(x); break;
            case ExprOp::REDUCE_NORM2: acc.value += x * x; break;
            case ExprOp::REDUCE_MIN:
            case ExprOp::ARGMIN:
                // x != x holds for NaN alone, and the last test stops a second NaN from replacing
                // the first. {3, NaN, 1, NaN} therefore yields NaN at index 1. The strict
                // comparison keeps the first of equal values: {2, 1, 1} has its minimum at index
                // 1.
                if (!acc.seen || x < acc.value || (x != x && acc.value == acc.value)) {
                    acc.value = x;
                    acc.index = j;
                }
                acc.seen = true;
                break;
            case ExprOp::REDUCE_MAX:
            case ExprOp::ARGMAX:
                // The same rules as for the minimum, with the comparison turned round.
                if (!acc.seen || x > acc.value || (x != x && acc.value == acc.value)) {
                    acc.value = x;
                    acc.index = j;
                }
                acc.seen = true;
                break;
            default: break;
        }
    }

    void combine(Accumulator &total, const Accumulator &part) const {
        switch (_p.op) {
            case ExprOp::REDUCE_PROD: total.value *= part.value; break;
            case ExprOp::REDUCE_MIN:
            case ExprOp::REDUCE_MAX:
            case ExprOp::ARGMIN:
            case ExprOp::ARGMAX:
                // A part without elements still holds an infinity and must not compete. For the
                // others take reapplies the tie and NaN rules, and part.index already counts from
                // the start of the reduced range, so it needs no adjustment.
                if (part.seen)
                    take(total, part.value, part.index);
                break;
            // Parts of a mean are undivided sums and parts of a 2-norm are sums of squares, so
            // plain addition is right for them. Calling finish on the parts first would break
            // this.
            default: total.value += part.value; break;
        }
    }

    // Takes the reduced positions first to last - 1 of the output at base, walking run by run
    // along the innermost reduced axis. Chunks of the same output can therefore be accumulated
    // separately.
    void accumulate(const void *input, DataType type, uint64_t base, uint64_t first, uint64_t last, Accumulator &acc) const {
        // An empty range leaves acc as start made it.
        if (first >= last)
            return;
        const size_t rank = _reducedShape.size();
        // No reduced axis is longer than 1, so the output depends on a single element. It still
        // goes through take, which applies the absolute value or the square.
        if (rank == 0) {
            take(acc, loadElement<double>(input, type, base), 0);
            return;
        }
        // Fixed storage avoids an allocation per call, and limits the reduction to 16 reduced axes
        // longer than 1.
        uint64_t coords[16] = {0};
        uint64_t rest = first;
        // Turns the flat start position into coordinates, so a chunk can begin in the middle of a
        // row: for reduced shape {3, 4}, first = 6 gives {1, 2}.
        for (size_t d = rank; d-- > 0;) {
            coords[d] = rest % _reducedShape[d];
            rest /= _reducedShape[d];
        }
        const uint64_t inner = _reducedStrides[rank - 1];
        uint64_t j = first;
        while (j < last) {
            uint64_t offset = base;
            for (size_t d = 0; d < rank; ++d)
                offset += coords[d] * _reducedStrides[d];
            // Stops at the end of the innermost axis or of the range. From {1, 2} in shape {3, 4}
            // the first run has 4 - 2 = 2 elements, after which the coordinates carry to {2, 0}.
            uint64_t run = std::min<uint64_t>(last - j, _reducedShape[rank - 1] - coords[rank - 1]);
            // Contiguous fp32 sums skip take, so seen stays false here; sums do not consult it.
            if (type == DataType::FP32 && inner == 1 &&
                (_p.op == ExprOp::REDUCE_SUM || _p.op == ExprOp::REDUCE_MEAN)) {
                acc.value += sumF32(static_cast<const float *>(input) + offset, run);
            } else {
                // j + i is the position within the whole reduced range, not within the chunk,
                // which is what makes the recorded indices comparable in combine.
                for (uint64_t i = 0; i < run; ++i)
                    take(acc, loadElement<double>(input, type, offset + i * inner), j + i);
            }
            j += run;
            coords[rank - 1] += run;
            // Carries a finished axis into the next outer one. The outermost axis is not wrapped:
            // it reaches its length only when the range is exhausted and the loop ends.
            for (size_t d = rank - 1; d > 0 && coords[d] >= _reducedShape[d]; --d) {
                coords[d] = 0;
                ++coords[d - 1];
            }
        }
    }

    void finish(void *out, uint64_t o, const Accumulator &acc) const {
        switch (_p.op) {
            case ExprOp::ARGMIN:
            // The index is flattened over the reduced axes and passes through double, which is
            // exact up to 2^53.
            case ExprOp::ARGMAX: storeElement<double>(out, _p.out.dtype, o, static_cast<double>(acc.index)); return;
            case ExprOp::REDUCE_MEAN:
                // Divides by the full reduced count, so it must see the combined total and not a
                // chunk's sum.
                storeElement<double>(out, _p.out.dtype, o, acc.value / static_cast<double>(_reducedCount));
                return;
            case ExprOp::REDUCE_NORM2: storeElement<double>(out, _p.out.dtype, o, std::sqrt(acc.value)); return;
            default: storeElement<double>(out, _p.out.dtype, o, acc.value); return;
        }
    }

    ReductionParameters _p;
    // Lengths and element strides of the axes longer than 1, outermost first. The constructor
    // fills them and run only reads them.
    std::vector<uint64_t> _reducedShape, _reducedStrides, _keptShape, _keptStrides;
    uint64_t _reducedCount = 1, _keptCount = 1;
};

// Applies softmax, log-softmax or the gradient of either to each row. For the gradients, input
// carries the incoming gradient and y the forward result; the forward operations do not read y.
class SoftmaxStage : public PlanStage {
   public:
    explicit SoftmaxStage(SoftmaxParameters p) : _p(std::move(p)) {
        kind = CompiledStageKind::Softmax;
        outputs = {_p.out.buffer};
    }

    void run(const RunContext &context) const override {
        const uint64_t length = _p.rowLength;
        const uint64_t rows = product(_p.input.shape) / length;
        const void *input = context.buffers[_p.input.buffer];
        const void *y = _p.y ? context.buffers[_p.y->buffer] : nullptr;
        void *out = context.buffers[_p.out.buffer];
        // The fp32 path needs every buffer involved to be fp32. One other type sends all rows
        // through the double path.
        const bool fp32 = _p.input.dtype == DataType::FP32 && _p.out.dtype == DataType::FP32 && (!y || _p.y->dtype == DataType::FP32);
        parallelForWork(rows, (fp32 ? ElementCost::kTranscendental : ElementCost::kScalar) * static_cast<double>(length), [&](uint64_t begin, uint64_t end) {
            if (fp32) {
                for (uint64_t r = begin; r < end; ++r)
                    computeF32(static_cast<const float *>(input) + r * length, y ? static_cast<const float *>(y) + r * length : nullptr,
                               static_cast<float *>(out) + r * length, length);
                return;
            }
            // Scratch for one row each, reused by the task. Without y, other stays zero and is not
            // read by the forward operations.
            std::vector<double> row(length), other(length);
            for (uint64_t r = begin; r < end; ++r) {
                const uint64_t base = r * length;
                loadRun<double>(input, _p.input.dtype, base, length, row.data());
                if (y)
                    loadRun<double>(y, _p.y->dtype, base, length, other.data());
                compute(row, other);
                storeRun<double>(out, _p.out.dtype, base, length, row.data(), false);
            }
        });
    }

   private:
    // fp32 rows in fp32 lanes, in place of the converted double row.
    void computeF32(const float *x, const float *y, float *out, uint64_t length) const {
        switch (_p.op) {
            case ExprOp::SOFTMAX: softmaxRowF32(x, out, length, _p.accurate, false); return;
            // The log form asks for the accurate variant whatever the parameter says, as compute
            // does in double.
            case ExprOp::LOG_SOFTMAX: softmaxRowF32(x, out, length, true, true); return;
            case ExprOp::SOFTMAX_BACKWARD: softmaxBackwardRowF32(x, y, out, length, false); return;
            case ExprOp::LOG_SOFTMAX_BACKWARD: softmaxBackwardRowF32(x, y, out, length, true); return;
            // Copies the row through, matching compute, which leaves it unchanged for other
            // operations.
            default: std::copy(x, x + length, out); return;
        }
    }

    // Works in place: row holds the input or gradient on entry and the result on return. Each case
    // therefore finishes its sums before it overwrites an element.
    void compute(std::vector<double> &row, const std::vector<double> &y) const {
        const uint64_t length = row.size();
        switch (_p.op) {
            case ExprOp::SOFTMAX:
            case ExprOp::LOG_SOFTMAX: {
                double shift = 0.0;
                // Subtracting the maximum keeps exp in range. For {1000, 1000} exp would overflow
                // and give inf / inf; shifted, both terms are 1, the sum is 2 and each result is
                // 0.5.
                if (_p.accurate || _p.op == ExprOp::LOG_SOFTMAX) {
                    shift = -std::numeric_limits<double>::infinity();
                    // std::max passes over a NaN in this position, but the NaN still enters the
                    // sum below and spreads to the whole row.
                    for (double v : row)
                        shift = std::max(shift, v);
                    // A row of -inf only is shifted by nothing; +inf makes the row NaN, as inf - inf does.
                    if (shift == -std::numeric_limits<double>::infinity())
                        shift = 0.0;
                }
                double sum = 0.0;
                for (uint64_t i = 0; i < length; ++i)
                    sum += std::exp(row[i] - shift);
                if (_p.op == ExprOp::SOFTMAX) {
                    for (uint64_t i = 0; i < length; ++i)
                        row[i] = std::exp(row[i] - shift) / sum;
                } else {
                    // Adds the shift back, since log(sum(exp(x))) = shift + log(sum(exp(x -
                    // shift))). {1000, 1000} gives 1000 + log(2), so both results are about
                    // -0.693.
                    double logSum = std::log(sum) + shift;
                    for (uint64_t i = 0; i < length; ++i)
                        row[i] -= logSum;
                }
                return;
            }
            case ExprOp::SOFTMAX_BACKWARD: {
                // dx = y * (g - sum(g * y))
                double dot = 0.0;
                // With g = {1, 0} and y = {0.25, 0.75} the dot product is 0.25, and the results
                // are 0.25 * 0.75 = 0.1875 and 0.75 * -0.25 = -0.1875.
                for (uint64_t i = 0; i < length; ++i)
                    dot += row[i] * y[i];
                for (uint64_t i = 0; i < length; ++i)
                    row[i] = y[i] * (row[i] - dot);
                return;
            }
            case ExprOp::LOG_SOFTMAX_BACKWARD: {
                // dx = g - exp(y) * sum(g)
                double sum = 0.0;
                // y holds log-probabilities, hence the exp below. For probabilities {0.25, 0.75}
                // and g = {1, 0} the sum is 1 and the results are 0.75 and -0.75.
                for (uint64_t i = 0; i < length; ++i)
                    sum += row[i];
                for (uint64_t i = 0; i < length; ++i)
                    row[i] -= std::exp(y[i]) * sum;
                return;
            }
            default: return;
        }
    }

    SoftmaxParameters _p;
};

}  // namespace

// Moves the parameters into a stage whose class is local to this file; callers see just the
// PlanStage interface.
std::shared_ptr<PlanStage> makeReductionStage(ReductionParameters parameters) {
    return std::make_shared<ReductionStage>(std::move(parameters));
}

std::shared_ptr<PlanStage> makeSoftmaxStage(SoftmaxParameters parameters) {
    return std::make_shared<SoftmaxStage>(std::move(parameters));
}

}  // namespace KavoImplementation
