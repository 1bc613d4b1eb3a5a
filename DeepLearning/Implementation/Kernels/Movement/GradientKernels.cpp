// Gradients that need a stage of their own: strided views (scatter-add through the strides) and
// product scans (exact where inputs are zero).

#include <algorithm>
#include <stdexcept>
#include <string>

#include "DeepLearning/Implementation/Kernels/KernelSupport.h"
#include "DeepLearning/Implementation/Kernels/WorkSplit.h"

namespace KavoImplementation {

// Turns count offsets into count - 1 segments, so zero or one offset gives none. Offsets [0, 3, 3,
// 5] give [0, 3), the empty [3, 3) and [3, 5). The first offset need not be 0 nor the last one
// `total`; elements outside them belong to no segment. Types other than UINT32 are read as 64-bit
// words.
std::vector<std::pair<uint64_t, uint64_t>> readOffsetSegments(const void *offsets, DataType dtype, uint64_t count, uint64_t total,
                                                              const std::string &what) {
    std::vector<std::pair<uint64_t, uint64_t>> segments;
    uint64_t previous = 0;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t offset = dtype == DataType::UINT32 ? static_cast<const uint32_t *>(offsets)[i] : static_cast<const uint64_t *>(offsets)[i];
        if (offset > total)
            throw std::runtime_error(what + ": offsets[" + std::to_string(i) + "] = " + std::to_string(offset) + " is past the " +
                                     std::to_string(total) + " input elements.");
        if (i > 0 && offset < previous)
            throw std::runtime_error(what + ": offsets must not decrease; offsets[" + std::to_string(i) + "] = " +
                                     std::to_string(offset) + " < offsets[" + std::to_string(i - 1) + "] = " +
                                     std::to_string(previous) + ".");
        if (i > 0)
            segments.emplace_back(previous, offset);
        previous = offset;
    }
    return segments;
}

namespace {

// Visits the view's elements in row-major order while tracking the source element each one came
// from, and adds the gradient there. It stays on one thread because overlapping views send several
// elements to the same target.
class StridedViewBackwardStage : public PlanStage {
   public:
    explicit StridedViewBackwardStage(StridedViewBackwardParameters p) : _p(std::move(p)) {
        kind = CompiledStageKind::FusedKernel;  // a scatter-add, reported like the other scatters
        outputs = {_p.out.buffer};
    }

    void run(const RunContext &context) const override {
        const std::vector<uint64_t> &shape = _p.gradient.shape;
        const uint64_t count = product(shape), outCount = product(_p.out.shape);
        std::vector<double> sum(outCount, 0.0);
        const void *gradient = context.buffers[_p.gradient.buffer];
        std::vector<uint64_t> coords(shape.size(), 0);
        uint64_t target = _p.elementOffset;
        for (uint64_t i = 0; i < count; ++i) {
            // The planner checked the view's reach against the source when it planned the forward view.
            if (target >= outCount)
                throw std::runtime_error("strided_view gradient: element " + std::to_string(target) + " is outside the " +
                                         std::to_string(outCount) + " source elements.");
            sum[target] += loadElement<double>(gradient, _p.gradient.dtype, i);
            // Advances the coordinates like an odometer, last axis first, adjusting target by
            // strides instead of recomputing it. With shape [2, 3], strides [4, 1] and offset 0,
            // the step after (0, 2) takes target to 3, the wrap takes it back to 0, and the carry
            // into axis 0 makes it 4.
            for (size_t d = shape.size(); d-- > 0;) {
                ++coords[d];
                target += _p.strides[d];
                if (coords[d] < shape[d])
                    break;
                target -= _p.strides[d] * coords[d];
                coords[d] = 0;
            }
        }
        storeLane<double>(context.buffers[_p.out.buffer], _p.out.dtype, sum.data(), outCount);
    }

   private:
    StridedViewBackwardParameters _p;
};

// Splits each input's gradient into the product before it and a weighted sum over the results
// after it. Neither part divides by an input, which is why zeros need no special case.
class ScanProductBackwardStage : public PlanStage {
   public:
    explicit ScanProductBackwardStage(ScanProductBackwardParameters p) : _p(std::move(p)) {
        kind = CompiledStageKind::Scan;
        outputs = {_p.out.buffer};
    }

    void run(const RunContext &context) const override {
        const uint64_t total = product(_p.input.shape);
        // Elements that lie in no segment keep this zero as their gradient.
        std::vector<double> out(total, 0.0);
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        if (_p.offsets)
            ranges = readOffsetSegments(context.buffers[_p.offsets->buffer], _p.offsets->dtype, product(_p.offsets->shape), total,
                                        "segmented product scan gradient");
        else
            for (uint64_t first = 0; first < total; first += _p.rowLength)
                ranges.emplace_back(first, first + _p.rowLength);
        const void *gradient = context.buffers[_p.gradient.buffer];
        const void *input = context.buffers[_p.input.buffer];
        // Three scalar passes in double over each range.
        const double rangeWork = 3.0 * ElementCost::kScalar * static_cast<double>(total) / static_cast<double>(std::max<size_t>(1, ranges.size()));
        // The ranges do not overlap, since offsets may not decrease, so each thread writes its own
        // elements of `out`. An empty segment has length 0 and skips the loops below.
        parallelForWork(ranges.size(), rangeWork, [&](uint64_t begin, uint64_t end) {
            std::vector<double> x, g, tail;
            for (uint64_t r = begin; r < end; ++r) {
                const auto [first, last] = ranges[r];
                const uint64_t length = last - first;
                // Positions in scan order.
                auto at = [&](uint64_t s) { return _p.reverse ? last - 1 - s : first + s; };
                x.resize(length);
                g.resize(length);
                tail.resize(length);
                for (uint64_t s = 0; s < length; ++s) {
                    x[s] = loadElement<double>(input, _p.input.dtype, at(s));
                    g[s] = loadElement<double>(gradient, _p.gradient.dtype, at(s));
                }
                // tail[s]: sum over results t that include x_s of g_t * prod(x_u, s < u <= t or < t).
                double running = 0.0;
                for (uint64_t s = length; s-- > 0;) {
                    // An inclusive result s contains x_s itself, so its own g[s] counts; an
                    // exclusive one first sees x_s in result s + 1. For x = [2, 0, 3] and g = [1,
                    // 1, 1], the inclusive tails are [1, 4, 1] and the exclusive ones [1, 1, 0].
                    if (_p.inclusive) {
                        running = g[s] + (s + 1 < length ? x[s + 1] * running : 0.0);
                    } else {
                        running = s + 1 < length ? g[s + 1] + x[s + 1] * running : 0.0;
                    }
                    tail[s] = running;
                }
                double prefix = 1.0;
                for (uint64_t s = 0; s < length; ++s) {
                    // Used before x[s] is multiplied in, so the prefix covers strictly earlier
                    // inputs. In the inclusive example the prefixes are [1, 2, 0] and the
                    // gradients [1, 8, 0]: the zero input still gets its full gradient of 8.
                    out[at(s)] = prefix * tail[s];
                    prefix *= x[s];
                }
            }
        });
        // Stored after the parallel loop has finished, converting the double results to the output
        // type in one pass.
        storeLane<double>(context.buffers[_p.out.buffer], _p.out.dtype, out.data(), total);
    }

   private:
    ScanProductBackwardParameters _p;
};

}  // namespace

std::shared_ptr<PlanStage> makeStridedViewBackwardStage(StridedViewBackwardParameters parameters) {
    return std::make_shared<StridedViewBackwardStage>(std::move(parameters));
}

std::shared_ptr<PlanStage> makeScanProductBackwardStage(ScanProductBackwardParameters parameters) {
    return std::make_shared<ScanProductBackwardStage>(std::move(parameters));
}

}  // namespace KavoImplementation
