// Prefix scans along rows or segments, and the gradient of min/max scans.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "DeepLearning/Implementation/Kernels/KernelSupport.h"
#include "DeepLearning/Implementation/Kernels/WorkSplit.h"

namespace KavoImplementation {

namespace {

// Runs cumulative sums, products, minima and maxima over rows or offset-defined segments, and
// sends gradients of min/max scans back to the winning elements. ScanStage picks an accumulator
// type from the input dtype, splits the rows or segments over threads and scans each range on its
// own, with a shorter path for plain fp32 sums and products. Where winners are recorded, they are
// positions in the whole input rather than in the row, and ScanMinMaxBackwardStage uses such
// positions directly as output slots. Both sides share this marker for positions where no element
// has been included yet, so its value must stay the same for writer and reader.
constexpr uint32_t kNoIndex = UINT32_MAX;

// Accumulators by type class: doubles for floats, 64-bit integers for integers (exact, wrapping).
template <typename A>
struct ScanMath {
    // This is the accumulator's start value and also what an exclusive scan writes at its first
    // position. An exclusive MIN over the doubles {3, 1} therefore yields {infinity, 3}.
    static A identity(ScanOp op) {
        switch (op) {
            case ScanOp::PRODUCT: return A(1);
            case ScanOp::MIN:
            case ScanOp::ARG_MIN:
                return std::numeric_limits<A>::has_infinity ? std::numeric_limits<A>::infinity() : std::numeric_limits<A>::max();
            case ScanOp::MAX:
            case ScanOp::ARG_MAX:
                return std::numeric_limits<A>::has_infinity ? -std::numeric_limits<A>::infinity() : std::numeric_limits<A>::lowest();
            default: return A(0);
        }
    }
    // Whether x replaces the current winner (ties keep the earlier element; NaN wins once).
    static bool wins(ScanOp op, A x, A current, bool first) {
        // The first element wins without a comparison. Otherwise a leading +infinity in a MIN scan
        // would tie with the start value and no winner would be recorded.
        if (first)
            return true;
        // Only NaN differs from itself. It replaces a current value that is a number, but not an
        // earlier NaN, and no number beats it afterwards because comparisons with NaN are false.
        // MIN over {2, NaN, 1} gives the values 2, NaN, NaN and the winners 0, 1, 1.
        if (x != x)
            return current == current;
        if (op == ScanOp::MIN || op == ScanOp::ARG_MIN)
            return x < current;
        return x > current;
    }
};

template <typename A>
A loadAs(const void *data, DataType type, uint64_t index) {
    // Integers take their own path because a double cannot hold every 64-bit value: 2^53 + 1 would
    // already be rounded. The accumulator type must match the signedness chosen in run().
    if constexpr (std::is_same_v<A, double>) {
        return loadElement<double>(data, type, index);
    } else {
        switch (type) {
            case DataType::INT8: return static_cast<A>(static_cast<const int8_t *>(data)[index]);
            case DataType::INT16: return static_cast<A>(static_cast<const int16_t *>(data)[index]);
            case DataType::INT32: return static_cast<A>(static_cast<const int32_t *>(data)[index]);
            case DataType::INT64: return static_cast<A>(static_cast<const int64_t *>(data)[index]);
            case DataType::UINT8: return static_cast<A>(static_cast<const uint8_t *>(data)[index]);
            case DataType::UINT16: return static_cast<A>(static_cast<const uint16_t *>(data)[index]);
            case DataType::UINT32: return static_cast<A>(static_cast<const uint32_t *>(data)[index]);
            case DataType::UINT64: return static_cast<A>(static_cast<const uint64_t *>(data)[index]);
            default: return A(0);
        }
    }
}

template <typename A>
void storeAs(void *data, DataType type, uint64_t index, A value) {
    // Integer results are narrowed by a cast, so 300 stored as UINT8 becomes 44. An integer
    // accumulator writes nothing for a dtype outside the eight listed, so integer inputs need an
    // integer values dtype.
    if constexpr (std::is_same_v<A, double>) {
        storeElement<double>(data, type, index, value);
    } else {
        switch (type) {
            case DataType::INT8: static_cast<int8_t *>(data)[index] = static_cast<int8_t>(value); break;
            case DataType::INT16: static_cast<int16_t *>(data)[index] = static_cast<int16_t>(value); break;
            case DataType::INT32: static_cast<int32_t *>(data)[index] = static_cast<int32_t>(value); break;
            case DataType::INT64: static_cast<int64_t *>(data)[index] = static_cast<int64_t>(value); break;
            case DataType::UINT8: static_cast<uint8_t *>(data)[index] = static_cast<uint8_t>(value); break;
            case DataType::UINT16: static_cast<uint16_t *>(data)[index] = static_cast<uint16_t>(value); break;
            case DataType::UINT32: static_cast<uint32_t *>(data)[index] = static_cast<uint32_t>(value); break;
            case DataType::UINT64: static_cast<uint64_t *>(data)[index] = static_cast<uint64_t>(value); break;
            default: break;
        }
    }
}

class ScanStage : public PlanStage {
   public:
    // Values and indices are both optional, and the buffers that exist are registered with the
    // values first. The members are read through _p because p has already been moved from.
    explicit ScanStage(ScanParameters p) : _p(std::move(p)) {
        kind = CompiledStageKind::Scan;
        if (_p.values)
            outputs.push_back(_p.values->buffer);
        if (_p.indices)
            outputs.push_back(_p.indices->buffer);
    }

    void run(const RunContext &context) const override {
        // The input dtype alone decides the accumulator. Everything that is not one of the eight
        // integer types is scanned in double.
        DataType type = _p.input.dtype;
        if (type == DataType::INT64 || type == DataType::INT32 || type == DataType::INT16 || type == DataType::INT8)
            runAs<int64_t>(context);
        else if (type == DataType::UINT64 || type == DataType::UINT32 || type == DataType::UINT16 || type == DataType::UINT8)
            runAs<uint64_t>(context);
        else
            runAs<double>(context);
    }

   private:
    template <typename A>
    void runAs(const RunContext &context) const {
        const uint64_t total = product(_p.input.shape);
        std::vector<std::pair<uint64_t, uint64_t>> segments;
        if (_p.offsets) {
            // Offsets are read and checked before the outputs are touched, so a bad offset throws
            // without leaving a half-written result.
            segments = readSegments(context, total);
        }
        void *values = _p.values ? context.buffers[_p.values->buffer] : nullptr;
        void *indices = _p.indices ? context.buffers[_p.indices->buffer] : nullptr;
        if (_p.offsets) {
            // Elements outside every segment are zero (values) and "no element" (indices).
            for (uint64_t i = 0; i < total; ++i) {
                // This clearing runs before any input element is scanned, so in segmented mode the
                // values buffer must not be the input buffer.
                if (values)
                    storeAs<A>(values, _p.values->dtype, i, A(0));
                if (indices)
                    static_cast<uint32_t *>(indices)[i] = kNoIndex;
            }
            // Scans run element by element in double: about two scalar steps per element.
            parallelForWork(segments.size(), 2.0 * ElementCost::kScalar * static_cast<double>(total) / static_cast<double>(std::max<size_t>(1, segments.size())),
                            [&](uint64_t begin, uint64_t end) {
                // Offsets never decrease, so segments cannot overlap and threads write to disjoint
                // ranges. An empty segment simply does no work.
                for (uint64_t s = begin; s < end; ++s)
                    scanRange<A>(context, segments[s].first, segments[s].second, values, indices);
            });
            return;
        }
        const uint64_t length = _p.rowLength;
        // rowLength must not be zero, and total should be a multiple of it, since the division
        // drops any remainder. Twelve elements with a row length of 4 give rows 0 to 3, 4 to 7 and
        // 8 to 11.
        const uint64_t rows = total / length;
        if (fp32Rows()) {
            const float *input = static_cast<const float *>(context.buffers[_p.input.buffer]);
            float *output = static_cast<float *>(values);
            parallelForWork(rows, kFp32ScanNanoseconds * static_cast<double>(length), [&](uint64_t begin, uint64_t end) {
                for (uint64_t r = begin; r < end; ++r)
                    scanRowF32(input + r * length, output + r * length, length);
            });
            return;
        }
        parallelForWork(rows, 2.0 * ElementCost::kScalar * static_cast<double>(length), [&](uint64_t begin, uint64_t end) {
            for (uint64_t r = begin; r < end; ++r)
                scanRange<A>(context, r * length, (r + 1) * length, values, indices);
        });
    }

    // Sums and products of fp32 rows into fp32 values: the same double accumulator and the same
    // bits as scanRange, without its choice of element type at every element. One dependent add
    // or multiply in double per element, about 1.6 ns (bench/bench_small_stages.py).
    static constexpr double kFp32ScanNanoseconds = 2.0;

    // All conditions are needed: scanRowF32 writes fp32 values only, has no notion of a winner and
    // assumes the values buffer exists. Segmented scans have already returned before this is
    // asked.
    bool fp32Rows() const {
        return (_p.op == ScanOp::SUM || _p.op == ScanOp::PRODUCT) && _p.input.dtype == DataType::FP32 && _p.values &&
               _p.values->dtype == DataType::FP32 && !_p.indices;
    }

    void scanRowF32(const float *x, float *out, uint64_t length) const {
        const bool sum = _p.op == ScanOp::SUM, inclusive = _p.inclusive;
        // The running value stays in double and is rounded only when it is stored, so rounding in
        // one output does not feed into the next.
        double acc = sum ? 0.0 : 1.0;
        auto step = [&](uint64_t i) {
            const double v = widenFloat(x[i]);
            // Inclusive scans update before the store and exclusive ones after it. For the sum
            // over {1, 2, 3} that gives {1, 3, 6} or {0, 1, 3}; in reverse it gives {6, 5, 3} or
            // {5, 3, 0}.
            if (inclusive)
                acc = sum ? acc + v : acc * v;
            out[i] = static_cast<float>(acc);
            if (!inclusive)
                acc = sum ? acc + v : acc * v;
        };
        // The test decrements after comparing, so the unsigned index visits length - 1 down to 0
        // and a zero length runs no step.
        if (_p.reverse)
            for (uint64_t i = length; i-- > 0;)
                step(i);
        else
            for (uint64_t i = 0; i < length; ++i)
                step(i);
    }

    // Each pair of neighbouring offsets bounds one half-open segment: {0, 3, 3, 7} gives [0, 3),
    // [3, 3) and [3, 7). Fewer than two offsets give no segment. The first offset may be above 0
    // and the last below total; the elements left out keep the fill values written by runAs.
    std::vector<std::pair<uint64_t, uint64_t>> readSegments(const RunContext &context, uint64_t total) const {
        const uint64_t count = product(_p.offsets->shape);
        const void *offsets = context.buffers[_p.offsets->buffer];
        std::vector<std::pair<uint64_t, uint64_t>> segments;
        uint64_t previous = 0;
        for (uint64_t i = 0; i < count; ++i) {
            // Any dtype other than UINT32 is read as 64-bit values, so the offsets must be stored
            // in one of these two widths.
            uint64_t offset = _p.offsets->dtype == DataType::UINT32 ? static_cast<const uint32_t *>(offsets)[i]
                                                                    : static_cast<const uint64_t *>(offsets)[i];
            if (offset > total)
                throw std::runtime_error("segmented_scan: offsets[" + std::to_string(i) + "] = " + std::to_string(offset) +
                                         " is past the " + std::to_string(total) + " input elements.");
            if (i > 0 && offset < previous)
                throw std::runtime_error("segmented_scan: offsets must not decrease; offsets[" + std::to_string(i) + "] = " +
                                         std::to_string(offset) + " < offsets[" + std::to_string(i - 1) + "] = " +
                                         std::to_string(previous) + ".");
            if (i > 0)
                segments.emplace_back(previous, offset);
            previous = offset;
        }
        return segments;
    }

    template <typename A>
    void scanRange(const RunContext &context, uint64_t first, uint64_t last, void *values, void *indices) const {
        const void *input = context.buffers[_p.input.buffer];
        const DataType type = _p.input.dtype;
        const ScanOp op = _p.op;
        A acc = ScanMath<A>::identity(op);
        uint32_t winner = kNoIndex;
        bool first_ = true;
        // n only counts the steps, while i is the element position and may run backwards. A
        // reverse scan of [3, 7) visits 6, 5, 4, 3. The position is signed because a reverse scan
        // reaching element 0 steps on to -1 before the loop ends.
        const int64_t step = _p.reverse ? -1 : 1;
        int64_t i = _p.reverse ? static_cast<int64_t>(last) - 1 : static_cast<int64_t>(first);
        for (uint64_t n = first; n < last; ++n, i += step) {
            const A x = loadAs<A>(input, type, static_cast<uint64_t>(i));
            auto include = [&] {
                switch (op) {
                    case ScanOp::SUM: acc = acc + x; break;
                    case ScanOp::PRODUCT: acc = acc * x; break;
                    default:
                        // For an inclusive MAX over {3, 5, 5, 2} starting at element 0 the values
                        // are 3, 5, 5, 5 and the winners 0, 1, 1, 1, since a tie does not displace
                        // the earlier element.
                        if (ScanMath<A>::wins(op, x, acc, first_)) {
                            acc = x;
                            // Winners are stored in 32 bits with the top value reserved as the
                            // marker, so positions are unambiguous only for inputs of fewer than
                            // 2^32 elements.
                            winner = static_cast<uint32_t>(i);
                        }
                        break;
                }
                first_ = false;
            };
            if (_p.inclusive)
                include();
            if (values && op != ScanOp::ARG_MIN && op != ScanOp::ARG_MAX)
                storeAs<A>(values, _p.values->dtype, static_cast<uint64_t>(i), acc);
            // For the ARG operations the values buffer receives the winner's position instead of
            // the accumulator. It is written as uint32_t whatever its declared dtype, so it must
            // have 32-bit elements.
            if (values && (op == ScanOp::ARG_MIN || op == ScanOp::ARG_MAX))
                static_cast<uint32_t *>(values)[i] = winner;
            if (indices)
                static_cast<uint32_t *>(indices)[i] = winner;
            // Including the element after the stores is what makes the scan exclusive: the first
            // position receives the identity and kNoIndex.
            if (!_p.inclusive)
                include();
        }
    }

    ScanParameters _p;
};

class ScanMinMaxBackwardStage : public PlanStage {
   public:
    explicit ScanMinMaxBackwardStage(IndexScatterParameters p) : _p(std::move(p)) {
        kind = CompiledStageKind::ScanMinMaxBackward;
        outputs = {_p.out.buffer};
    }

    void run(const RunContext &context) const override {
        const uint64_t count = product(_p.gradient.shape), outCount = product(_p.out.shape);
        const uint32_t *indices = static_cast<const uint32_t *>(context.buffers[_p.indices.buffer]);
        // Every index is checked before any is used, so the accumulation below cannot write past
        // sum, and a bad index throws before the output is changed. The indices buffer must hold
        // at least as many entries as the gradient.
        for (uint64_t i = 0; i < count; ++i)
            if (indices[i] != kNoIndex && indices[i] >= outCount)
                throw std::runtime_error("scan gradient: winner index " + std::to_string(indices[i]) + " is out of range for " +
                                         std::to_string(outCount) + " elements.");
        // One element may win at many positions, so its gradients add up: winners {0, 1, 1, 1}
        // with gradients of 1 and four outputs give {1, 3, 0, 0}. Elements that never won get 0.
        // Splitting the loop over threads would need separate sums, because different i can hit
        // the same slot.
        std::vector<double> sum(outCount, 0.0);
        const void *gradient = context.buffers[_p.gradient.buffer];
        for (uint64_t i = 0; i < count; ++i)
            if (indices[i] != kNoIndex)
                sum[indices[i]] += loadElement<double>(gradient, _p.gradient.dtype, i);
        // The output is written only after the last gradient has been read, and all outCount
        // elements are overwritten rather than added to.
        storeLane<double>(context.buffers[_p.out.buffer], _p.out.dtype, sum.data(), outCount);
    }

   private:
    IndexScatterParameters _p;
};

}  // namespace

// The stage classes have internal linkage, so other translation units create them through these
// factories and see only the PlanStage interface.
std::shared_ptr<PlanStage> makeScanStage(ScanParameters parameters) { return std::make_shared<ScanStage>(std::move(parameters)); }

std::shared_ptr<PlanStage> makeScanMinMaxBackwardStage(IndexScatterParameters parameters) {
    return std::make_shared<ScanMinMaxBackwardStage>(std::move(parameters));
}

}  // namespace KavoImplementation
