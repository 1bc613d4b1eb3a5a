// Batch normalisation per channel over the kept examples: the statistics and the normalized value
// (or its per-channel affine image) in one stage, and the gradient through it, with the gradients
// of the affine scale and shift, in another. Each channel is one task; its examples' runs of
// contiguous cells are read in the lane type and worked on the SIMD layer (fp32) or in eight
// independent lanes (fp64), sums totalled in fp64.

#include <algorithm>
#include <cmath>

#include "DeepLearning/Implementation/Kernels/Rows/BatchNormRuns.h"
#include "DeepLearning/Implementation/Kernels/Elementwise/ElementAccess.h"
#include "DeepLearning/Implementation/Kernels/KernelSupport.h"
#include "DeepLearning/Implementation/Kernels/WorkSplit.h"

namespace KavoImplementation {

namespace {

constexpr uint64_t kLanes = 8;

// Runs of `length` cells: the buffer itself when it holds the lane type, else a converted copy.
template <typename T>
class RunReader {
   public:
    RunReader(const void *base, DataType dtype, uint64_t length)
        : _base(base), _dtype(dtype), _direct(dtype == (sizeof(T) == 8 ? DataType::FP64 : DataType::FP32)) {
        if (!_direct)
            _copy.resize(length);
    }
    const T *run(uint64_t index, uint64_t length) {
        if (_direct)
            return static_cast<const T *>(_base) + index;
        loadRun<T>(_base, _dtype, index, length, _copy.data());
        return _copy.data();
    }

   private:
    const void *_base;
    DataType _dtype;
    bool _direct;
    std::vector<T> _copy;
};

// Writes runs of the lane type into a buffer of any type.
template <typename T>
class RunWriter {
   public:
    RunWriter(void *base, DataType dtype, uint64_t length)
        : _base(base), _dtype(dtype), _direct(dtype == (sizeof(T) == 8 ? DataType::FP64 : DataType::FP32)) {
        if (!_direct)
            _copy.resize(length);
    }
    T *run(uint64_t index) { return _direct ? static_cast<T *>(_base) + index : _copy.data(); }
    void finish(uint64_t index, uint64_t length) {
        if (!_direct)
            storeRun<T>(_base, _dtype, index, length, _copy.data(), false);
    }

   private:
    void *_base;
    DataType _dtype;
    bool _direct;
    std::vector<T> _copy;
};

template <typename T, typename F>
inline double laneSum(uint64_t length, F term) {
    T lanes[kLanes] = {};
    uint64_t i = 0;
    for (; i + kLanes <= length; i += kLanes)
        for (uint64_t l = 0; l < kLanes; ++l)
            lanes[l] += term(i + l);
    double total = 0.0;
    for (; i < length; ++i)
        total += double(term(i));
    for (uint64_t l = 0; l < kLanes; ++l)
        total += double(lanes[l]);
    return total;
}

// Both sums of laneSum at once, over one read of the run.
template <typename T, typename F, typename G>
inline void laneSums(uint64_t length, F first, G second, double &firstTotal, double &secondTotal) {
    T a[kLanes] = {}, b[kLanes] = {};
    uint64_t i = 0;
    for (; i + kLanes <= length; i += kLanes)
        for (uint64_t l = 0; l < kLanes; ++l) {
            a[l] += first(i + l);
            b[l] += second(i + l);
        }
    firstTotal = secondTotal = 0.0;
    for (; i < length; ++i) {
        firstTotal += double(first(i));
        secondTotal += double(second(i));
    }
    for (uint64_t l = 0; l < kLanes; ++l) {
        firstTotal += double(a[l]);
        secondTotal += double(b[l]);
    }
}

// The runs' arithmetic: fp32 on the SIMD layer, fp64 in the lanes above.
inline double runSum(const float *x, uint64_t n) { return batchNormSumF32(x, n); }
inline double runSum(const double *x, uint64_t n) {
    return laneSum<double>(n, [&](uint64_t i) { return x[i]; });
}
inline double runCentredSquares(const float *x, uint64_t n, float m) { return batchNormCentredSquaresF32(x, n, m); }
inline double runCentredSquares(const double *x, uint64_t n, double m) {
    return laneSum<double>(n, [&](uint64_t i) { return (x[i] - m) * (x[i] - m); });
}
inline void runAffine(const float *x, float *y, uint64_t n, float m, float s, float b) { batchNormAffineF32(x, y, n, m, s, b); }
inline void runAffine(const double *x, double *y, uint64_t n, double m, double s, double b) {
    for (uint64_t i = 0; i < n; ++i)
        y[i] = (x[i] - m) * s + b;
}
inline void runGradientSums(const float *g, const float *y, uint64_t n, float m, double &sumG, double &sumGY) {
    batchNormGradientSumsF32(g, y, n, m, sumG, sumGY);
}
inline void runGradientSums(const double *g, const double *y, uint64_t n, double m, double &sumG, double &sumGY) {
    laneSums<double>(n, [&](uint64_t i) { return g[i]; }, [&](uint64_t i) { return g[i] * (y[i] - m); }, sumG, sumGY);
}
inline void runGradient(const float *g, const float *y, float *out, uint64_t n, float f, float meanG, float m, float k) {
    batchNormGradientF32(g, y, out, n, f, meanG, m, k);
}
inline void runGradient(const double *g, const double *y, double *out, uint64_t n, double f, double meanG, double m, double k) {
    for (uint64_t i = 0; i < n; ++i)
        out[i] = f * (g[i] - meanG - (y[i] - m) * k);
}

// A [examples, channels, cells...] batch and the examples its mask keeps (mask > 0.5); count is
// the number of values per channel over the kept examples.
struct KeptBatch {
    uint64_t examples, channels, cells;
    std::vector<char> kept;
    double count;

    KeptBatch(const std::vector<uint64_t> &shape, const void *mask, DataType maskType)
        : examples(shape[0]), channels(shape[1]), cells(product(shape) / std::max<uint64_t>(shape[0] * shape[1], 1)),
          kept(examples) {
        uint64_t keptCount = 0;
        for (uint64_t n = 0; n < examples; ++n)
            keptCount += kept[n] = loadElement<double>(mask, maskType, n) > 0.5;
        count = double(keptCount) * double(cells);
    }
};

class BatchNormStage : public PlanStage {
   public:
    explicit BatchNormStage(BatchNormParameters p) : _p(std::move(p)) {
        kind = CompiledStageKind::LayerNorm;
        outputs = {_p.inverse.buffer, _p.mean.buffer, _p.variance.buffer};
        if (!_p.statisticsOnly)
            outputs.insert(outputs.begin(), _p.normalized.buffer);
    }

    void run(const RunContext &context) const override {
        if (_p.computeInDouble)
            compute<double>(context);
        else
            compute<float>(context);
    }

   private:
    template <typename T>
    void compute(const RunContext &context) const {
        const KeptBatch batch(_p.input.shape, context.buffers[_p.mask.buffer], _p.mask.dtype);
        const uint64_t examples = batch.examples, channels = batch.channels, cells = batch.cells;
        const std::vector<char> &kept = batch.kept;
        const double count = batch.count;
        parallelForWork(channels, ElementCost::kArithmetic * static_cast<double>(examples * cells), [&](uint64_t begin, uint64_t end) {
            RunReader<T> x(context.buffers[_p.input.buffer], _p.input.dtype, cells);
            RunWriter<T> y(_p.statisticsOnly ? nullptr : context.buffers[_p.normalized.buffer], _p.normalized.dtype,
                           _p.statisticsOnly ? 0 : cells);
            for (uint64_t c = begin; c < end; ++c) {
                double sum = 0.0;
                for (uint64_t n = 0; n < examples; ++n)
                    if (kept[n]) {
                        sum += runSum(x.run((n * channels + c) * cells, cells), cells);
                    }
                const double mean = sum / count;
                const T m = T(mean);
                double squares = 0.0;
                for (uint64_t n = 0; n < examples; ++n)
                    if (kept[n]) {
                        squares += runCentredSquares(x.run((n * channels + c) * cells, cells), cells, m);
                    }
                const double variance = squares / count, inverse = 1.0 / std::sqrt(variance + _p.epsilon);
                // (v - mean) * inverse * scale + shift, as (v - mean) * factor + shift.
                const T s = T(_p.scale ? inverse * loadElement<double>(context.buffers[_p.scale->buffer], _p.scale->dtype, c) : inverse);
                const T b = T(_p.shift ? loadElement<double>(context.buffers[_p.shift->buffer], _p.shift->dtype, c) : 0.0);
                for (uint64_t n = 0; n < examples && !_p.statisticsOnly; ++n) {
                    const uint64_t at = (n * channels + c) * cells;
                    T *out = y.run(at);
                    if (kept[n]) {
                        runAffine(x.run(at, cells), out, cells, m, s, b);
                    } else {
                        std::fill(out, out + cells, b);
                    }
                    y.finish(at, cells);
                }
                storeElement<double>(context.buffers[_p.inverse.buffer], _p.inverse.dtype, c, inverse);
                storeElement<double>(context.buffers[_p.mean.buffer], _p.mean.dtype, c, mean);
                storeElement<double>(context.buffers[_p.variance.buffer], _p.variance.dtype, c, variance);
            }
        });
    }

    BatchNormParameters _p;
};

class BatchNormBackwardStage : public PlanStage {
   public:
    explicit BatchNormBackwardStage(BatchNormBackwardParameters p) : _p(std::move(p)) {
        kind = CompiledStageKind::RmsNormBackward;
        outputs = {_p.out.buffer};
        if (_p.scaleGradient)
            outputs.push_back(_p.scaleGradient->buffer);
        if (_p.shiftGradient)
            outputs.push_back(_p.shiftGradient->buffer);
    }

    void run(const RunContext &context) const override {
        if (_p.computeInDouble)
            compute<double>(context);
        else
            compute<float>(context);
    }

   private:
    // Per channel over the kept examples, with g the upstream gradient times the scale:
    // dx = inverse * (g - mean(g) - normalized * mean(g * normalized)), that is
    // inverse * scale * (gradient - mean(gradient) - normalized * mean(gradient * normalized)).
    template <typename T>
    void compute(const RunContext &context) const {
        const KeptBatch batch(_p.normalized.shape, context.buffers[_p.mask.buffer], _p.mask.dtype);
        const uint64_t examples = batch.examples, channels = batch.channels, cells = batch.cells;
        const std::vector<char> &kept = batch.kept;
        const double count = batch.count;
        // The parameter gradients sum over every example, the normalisation's over the kept ones.
        const bool allExamples = _p.scaleGradient || _p.shiftGradient;
        parallelForWork(channels, ElementCost::kArithmetic * static_cast<double>(examples * cells), [&](uint64_t begin, uint64_t end) {
            RunReader<T> g(context.buffers[_p.gradient.buffer], _p.gradient.dtype, cells);
            // The normalized value, or the input it is recomputed from: (x - mean) * inverse.
            const bool fromInput = _p.input.has_value();
            const DenseOperand &source = fromInput ? *_p.input : _p.normalized;
            RunReader<T> y(context.buffers[source.buffer], source.dtype, cells);
            RunWriter<T> dx(context.buffers[_p.out.buffer], _p.out.dtype, cells);
            for (uint64_t c = begin; c < end; ++c) {
                const double inverseValue = loadElement<double>(context.buffers[_p.inverse.buffer], _p.inverse.dtype, c);
                const T m = fromInput ? T(loadElement<double>(context.buffers[_p.mean->buffer], _p.mean->dtype, c)) : T(0);
                // Sums of g and of g * (y - m): with the input, times the inverse, the sum of g * normalized.
                double sumG = 0.0, sumGY = 0.0, allG = 0.0, allGY = 0.0;
                for (uint64_t n = 0; n < examples; ++n)
                    if (kept[n] || allExamples) {
                        const uint64_t at = (n * channels + c) * cells;
                        const T *gv = g.run(at, cells);
                        double exampleG = 0.0, exampleGY = 0.0;
                        if (kept[n] || !fromInput) {
                            runGradientSums(gv, y.run(at, cells), cells, m, exampleG, exampleGY);
                            if (fromInput)
                                exampleGY *= double(T(inverseValue));
                        } else {
                            // The normalized value of an example not kept is 0.
                            laneSums<T>(cells, [&](uint64_t i) { return gv[i]; }, [&](uint64_t i) { return gv[i] * T(0); }, exampleG,
                                        exampleGY);
                        }
                        allG += exampleG;
                        allGY += exampleGY;
                        if (kept[n]) {
                            sumG += exampleG;
                            sumGY += exampleGY;
                        }
                    }
                if (_p.scaleGradient)
                    storeElement<double>(context.buffers[_p.scaleGradient->buffer], _p.scaleGradient->dtype, c, allGY);
                if (_p.shiftGradient)
                    storeElement<double>(context.buffers[_p.shiftGradient->buffer], _p.shiftGradient->dtype, c, allG);
                double factor = inverseValue;
                if (_p.scale)
                    factor *= loadElement<double>(context.buffers[_p.scale->buffer], _p.scale->dtype, c);
                const T inverse = T(factor);
                const T meanG = T(sumG / count);
                // normalized * mean(g * normalized) as (y - m) * k.
                const T k = T(sumGY / count * (fromInput ? double(T(inverseValue)) : 1.0));
                for (uint64_t n = 0; n < examples; ++n) {
                    const uint64_t at = (n * channels + c) * cells;
                    T *out = dx.run(at);
                    if (kept[n]) {
                        const T *yv = y.run(at, cells);
                        runGradient(g.run(at, cells), yv, out, cells, inverse, meanG, m, k);
                    } else {
                        std::fill(out, out + cells, T(0));
                    }
                    dx.finish(at, cells);
                }
            }
        });
    }

    BatchNormBackwardParameters _p;
};

}  // namespace

std::shared_ptr<PlanStage> makeBatchNormStage(BatchNormParameters parameters) {
    return std::make_shared<BatchNormStage>(std::move(parameters));
}

std::shared_ptr<PlanStage> makeBatchNormBackwardStage(BatchNormBackwardParameters parameters) {
    return std::make_shared<BatchNormBackwardStage>(std::move(parameters));
}

}  // namespace KavoImplementation
