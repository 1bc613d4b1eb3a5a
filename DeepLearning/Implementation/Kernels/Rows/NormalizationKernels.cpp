// Layer and RMS normalisation over trailing axes, and their gradient through the normalized value.

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <memory>
#include <vector>

#include "DeepLearning/Implementation/Kernels/Elementwise/FusedKernelOps.h"
#include "DeepLearning/Implementation/Kernels/KernelSupport.h"
#include "DeepLearning/Implementation/Kernels/Rows/RowKernels.h"
#include "DeepLearning/Implementation/Kernels/WorkSplit.h"

namespace KavoImplementation {

namespace {

// Normalizes rows of rowLength elements and computes the matching gradient from the normalized
// rows. NormalizationStage optionally centres each row, multiplies it by 1 / sqrt(mean square +
// epsilon), and stores that inverse per row next to the result. Its run picks one of three paths:
// double, fp32 with column sums of a gradient gathered in the same pass, or plain fp32 with
// optional scale and shift. NormalizationBackwardStage needs the normalized values and the
// inverses, not the input they came from. Both stages keep nothing but their parameters, and rows
// are independent, so threads split the work by rows or by chunks of rows.
class NormalizationStage : public PlanStage {
   public:
    explicit NormalizationStage(NormalizationParameters p) : _p(std::move(p)) {
        kind = _p.center ? CompiledStageKind::LayerNorm : CompiledStageKind::RmsNorm;
        // Lists the buffers this stage may write. The optional ones are appended below under the
        // same conditions that make their operands present, so a new output has to be added here
        // as well as in run.
        outputs = {_p.normalized.buffer, _p.inverse.buffer};
        if (_p.productSums)
            outputs.push_back(_p.productSums->buffer);
        if (_p.gradientSums)
            outputs.push_back(_p.gradientSums->buffer);
        if (_p.inputGradient)
            outputs.push_back(_p.inputGradient->buffer);
    }

    void run(const RunContext &context) const override {
        // The trailing axes are flattened into one row: an input of shape {8, 16, 512} with
        // rowLength 512 gives 65536 / 512 = 128 rows. rowLength must be non-zero and divide the
        // element count.
        const uint64_t length = _p.rowLength, rows = product(_p.input.shape) / length;
        const void *input = context.buffers[_p.input.buffer];
        void *normalized = context.buffers[_p.normalized.buffer];
        void *inverse = context.buffers[_p.inverse.buffer];
        const void *scaleValues = _p.scale ? context.buffers[_p.scale->buffer] : nullptr;
        const void *shiftValues = _p.shift ? context.buffers[_p.shift->buffer] : nullptr;
        // fp64 on the input or the result selects the double path, ahead of the other choices. An
        // fp64 scale or shift alone does not: it is narrowed to fp32 by columns below.
        if (_p.input.dtype == DataType::FP64 || _p.normalized.dtype == DataType::FP64) {
            runDouble(input, normalized, inverse, rows, scaleValues, shiftValues);
            return;
        }
        // This path takes neither scale nor shift, and it writes normalized through a float
        // pointer without converting, so a stored result has to be fp32 here.
        if (_p.sumGradient) {
            runWithColumnSums(context, input, static_cast<float *>(normalized), inverse, rows);
            return;
        }
        // The per-column (or per-channel) scale and shift, as fp32.
        const uint64_t affineLength = _p.scalePerRow ? _p.rowChannels : length;
        // Converted copies live outside the lambda because the pointers it returns may point into
        // them, and the row loop reads those pointers later.
        std::vector<float> scaleRow, shiftRow;
        // Yields null for an absent operand, the buffer itself for fp32, and otherwise a converted
        // copy. The conversion happens once, before the rows are split among threads.
        auto columns = [&](const std::optional<DenseOperand> &operand, const void *values, std::vector<float> &row) -> const float * {
            if (!operand)
                return nullptr;
            if (operand->dtype == DataType::FP32)
                return static_cast<const float *>(values);
            row.resize(affineLength);
            loadRun<float>(values, operand->dtype, 0, affineLength, row.data());
            return row.data();
        };
        const float *scale = columns(_p.scale, scaleValues, scaleRow), *shift = columns(_p.shift, shiftValues, shiftRow);
        const bool perRow = _p.scalePerRow;
        // An fp32 result far larger than the caches is normalized into a row in cache and written
        // past the caches (non-temporal stores), which saves reading each line before it is overwritten.
        const bool streamed = _p.normalized.dtype == DataType::FP32 && rows * length >= kStreamedElements && length <= UINT32_MAX;
        parallelForWork(rows, ElementCost::kArithmetic * static_cast<double>(length), [&](uint64_t begin, uint64_t end) {
            // fp32 rows are read and written in place; other types go through a converted row.
            const bool directIn = _p.input.dtype == DataType::FP32, directOut = _p.normalized.dtype == DataType::FP32 && !streamed;
            // One row of scratch per task, reused for its rows and left empty when both sides are
            // used in place. Streaming turns directOut off, so a streamed result gets the scratch
            // row too.
            std::vector<float> row(directIn && directOut ? 0 : length);
            for (uint64_t r = begin; r < end; ++r) {
                // When neither side is direct, x and y are the same scratch row and the kernel
                // normalizes it in place.
                const float *x = directIn ? static_cast<const float *>(input) + r * length : row.data();
                float *y = directOut ? static_cast<float *>(normalized) + r * length : row.data();
                if (!directIn)
                    loadRun<float>(input, _p.input.dtype, r * length, length, row.data());
                // Column-wise scale and shift go into the kernel. Per-row ones hold one value per
                // channel instead of one per column, so they are held back here and applied below.
                const float rowInverse = normalizeRowF32(x, y, length, _p.center, _p.epsilon, perRow ? nullptr : scale,
                                                         perRow ? nullptr : shift);
                // Channels repeat every rowChannels rows: with 4 channels, row 6 uses entry 6 % 4
                // = 2.
                if (perRow && scale != nullptr) {
                    // The row's channel's scale and shift while the row is in cache.
                    const float w = scale[r % _p.rowChannels], b = shift != nullptr ? shift[r % _p.rowChannels] : 0.0f;
                    if (shift != nullptr)
                        for (uint64_t i = 0; i < length; ++i)
                            y[i] = y[i] * w + b;
                    else
                        for (uint64_t i = 0; i < length; ++i)
                            y[i] *= w;
                }
                // A directly written row needs nothing more. The other two cases still have the
                // result in the scratch row and must move it out before the next row overwrites
                // it.
                if (streamed)
                    streamF32(static_cast<float *>(normalized) + r * length, y, static_cast<uint32_t>(length));
                else if (!directOut)
                    storeRun<float>(normalized, _p.normalized.dtype, r * length, length, y, false);
                // The inverse is the normalization factor alone, without the per-channel scale
                // applied above.
                storeElement<float>(inverse, _p.inverse.dtype, r, rowInverse);
            }
            // Non-temporal stores are weakly ordered, so each task flushes its own before it ends
            // and other threads read the result.
            if (streamed)
                flushStreams();
        });
    }

   private:
    // 4,194,304 elements, which is 16 MiB of fp32: 8192 rows of 512 reach the threshold exactly.
    // The row length must also fit the 32-bit count that streamF32 is given.
    static constexpr uint64_t kStreamedElements = uint64_t(1) << 22;

    // Rows in chunks of kRowsPerChunk: each chunk sums its rows in fp32, and the chunks' sums are
    // added in double, in chunk order (so the result does not depend on the threads).
    static constexpr uint64_t kRowsPerChunk = 64;

    // Normalizes each row, adds its gradient terms into per-column sums and, if asked, computes
    // the input gradient, all while the row is in cache. The gradient and the input gradient are
    // accessed as fp32 without conversion.
    void runWithColumnSums(const RunContext &context, const void *input, float *normalized, void *inverse, uint64_t rows) const {
        const uint64_t length = _p.rowLength;
        const float *gradient = static_cast<const float *>(context.buffers[_p.sumGradient->buffer]);
        float *inputGradient = _p.inputGradient ? static_cast<float *>(context.buffers[_p.inputGradient->buffer]) : nullptr;
        const float *inputGradientScale =
            _p.inputGradientScale ? static_cast<const float *>(context.buffers[_p.inputGradientScale->buffer]) : nullptr;
        // Rounded up, so the last chunk may be short: 130 rows give 193 / 64 = 3 chunks of 64, 64
        // and 2 rows.
        const uint64_t chunks = (rows + kRowsPerChunk - 1) / kRowsPerChunk;
        // Every chunk writes its own slot of the partial sums whole.
        std::unique_ptr<double[]> products(new double[chunks * length]), sums(new double[_p.gradientSums ? chunks * length : 0]);
        // Here streaming concerns the input gradient, not the normalized rows, which go straight
        // to their buffer or to scratch.
        const bool streamed = inputGradient != nullptr && rows * length >= kStreamedElements && length <= UINT32_MAX;
        // Chunks are the partition of the sums; the split only chooses which thread runs which.
        parallelForWork(chunks, 2.0 * ElementCost::kArithmetic * static_cast<double>(kRowsPerChunk * length), [&](uint64_t begin, uint64_t end) {
            const bool directIn = _p.input.dtype == DataType::FP32;
            // The normalized row is materialized only if it is an output or the backward step
            // reads it. Otherwise y is null and the kernel just accumulates.
            const bool rowNeeded = _p.normalizedStored || inputGradient != nullptr;
            std::vector<float> row(directIn ? 0 : length), scratch(_p.normalizedStored || !rowNeeded ? 0 : length);
            // Holding these in fp32 is tolerable because at most kRowsPerChunk rows are added
            // before the totals move to double.
            std::vector<float> chunkProducts(length), chunkSums(_p.gradientSums ? length : 0);
            // A large input gradient is computed into a row in cache and written past the caches.
            std::vector<float> gradientRow(streamed ? length : 0);
            for (uint64_t c = begin; c < end; ++c) {
                // A task may run several chunks with the same vectors, so they restart from zero.
                // Without this, rows of an earlier chunk would be counted again.
                std::fill(chunkProducts.begin(), chunkProducts.end(), 0.0f);
                std::fill(chunkSums.begin(), chunkSums.end(), 0.0f);
                for (uint64_t r = c * kRowsPerChunk; r < std::min(rows, (c + 1) * kRowsPerChunk); ++r) {
                    const float *x = directIn ? static_cast<const float *>(input) + r * length : row.data();
                    if (!directIn)
                        loadRun<float>(input, _p.input.dtype, r * length, length, row.data());
                    // Stored rows go to the output, needed but unstored ones to scratch that the
                    // next row overwrites.
                    float *y = _p.normalizedStored ? normalized + r * length : rowNeeded ? scratch.data() : nullptr;
                    const float *g = gradient + r * length;
                    const float rowInverse = normalizeGradientColumnsRowF32(
                        x, g, y, chunkProducts.data(), _p.gradientSums ? chunkSums.data() : nullptr, length, _p.center, _p.epsilon);
                    storeElement<float>(inverse, _p.inverse.dtype, r, rowInverse);
                    // The backward step uses y and rowInverse of this very row, so it has to
                    // follow the normalizing call. y is not null here, since an input gradient
                    // makes rowNeeded true.
                    if (inputGradient != nullptr && streamed) {
                        normalizeBackwardRowF32(g, inputGradientScale, y, rowInverse, gradientRow.data(), length, _p.center);
                        streamF32(inputGradient + r * length, gradientRow.data(), static_cast<uint32_t>(length));
                    } else if (inputGradient != nullptr) {
                        normalizeBackwardRowF32(g, inputGradientScale, y, rowInverse, inputGradient + r * length, length, _p.center);
                    }
                }
                // The copy widens the fp32 totals to double and fills the chunk's slot, which was
                // allocated without initial values.
                std::copy(chunkProducts.begin(), chunkProducts.end(), products.get() + c * length);
                std::copy(chunkSums.begin(), chunkSums.end(), sums.get() + c * length);
            }
            if (streamed)
                flushStreams();
        });
        // Folds the later chunks into slot 0 and stores that, so the partial sums are consumed. It
        // runs on the calling thread after the parallel part.
        auto finish = [&](double *partial, const DenseOperand &out) {
            for (uint64_t c = 1; c < chunks; ++c)
                for (uint64_t k = 0; k < length; ++k)
                    partial[k] += partial[c * length + k];
            void *values = context.buffers[out.buffer];
            for (uint64_t k = 0; k < length; ++k)
                storeElement<double>(values, out.dtype, k, partial[k]);
        };
        // productSums is dereferenced without a test: parameters that set sumGradient must set
        // productSums too, while gradientSums stays optional.
        finish(products.get(), *_p.productSums);
        if (_p.gradientSums)
            finish(sums.get(), *_p.gradientSums);
    }

    // fp64 work stays in double.
    void runDouble(const void *input, void *normalized, void *inverse, uint64_t rows, const void *scaleValues,
                   const void *shiftValues) const {
        const uint64_t length = _p.rowLength, affineLength = _p.scalePerRow ? _p.rowChannels : length;
        // An absent operand leaves its vector empty, and the code below relies on that emptiness
        // instead of testing the parameters again.
        std::vector<double> scale, shift;
        if (_p.scale) {
            scale.resize(affineLength);
            loadRun<double>(scaleValues, _p.scale->dtype, 0, affineLength, scale.data());
        }
        if (_p.shift) {
            shift.resize(affineLength);
            loadRun<double>(shiftValues, _p.shift->dtype, 0, affineLength, shift.data());
        }
        parallelForWork(rows, ElementCost::kScalar * static_cast<double>(length), [&](uint64_t begin, uint64_t end) {
            std::vector<double> row(length);
            for (uint64_t r = begin; r < end; ++r) {
                loadRun<double>(input, _p.input.dtype, r * length, length, row.data());
                double mean = 0.0;
                // Without centring the mean stays 0, so squares becomes the plain sum of squares
                // and the result is RMS normalization.
                if (_p.center) {
                    for (double v : row)
                        mean += v;
                    mean /= static_cast<double>(length);
                }
                double squares = 0.0;
                for (double v : row)
                    squares += (v - mean) * (v - mean);
                // With centring and a negligible epsilon, the row {1, 5} has mean 3 and squares 8,
                // so the inverse is 1 / sqrt(4) = 0.5 and the row becomes {-1, 1}. A positive
                // epsilon keeps the inverse finite for a constant row, whose squares are 0.
                const double rowInverse = 1.0 / std::sqrt(squares / static_cast<double>(length) + _p.epsilon);
                for (double &v : row)
                    v = (v - mean) * rowInverse;
                if (_p.scalePerRow) {
                    const uint64_t c = r % _p.rowChannels;
                    for (double &v : row)
                        v = v * (scale.empty() ? 1.0 : scale[c]) + (shift.empty() ? 0.0 : shift[c]);
                } else {
                    // The loops are bounded by the vectors' sizes, so a missing scale or shift
                    // costs no iterations. The scale goes first, because the shift must not be
                    // scaled.
                    for (uint64_t i = 0; i < scale.size(); ++i)
                        row[i] *= scale[i];
                    for (uint64_t i = 0; i < shift.size(); ++i)
                        row[i] += shift[i];
                }
                storeRun<double>(normalized, _p.normalized.dtype, r * length, length, row.data(), false);
                storeElement<double>(inverse, _p.inverse.dtype, r, rowInverse);
            }
        });
    }

    NormalizationParameters _p;
};

// Computes inverse * (g - mean(g) - n * mean(g * n)) per row, where g is the incoming gradient
// times the scale and n the normalized row. Without centring the mean(g) term drops out. The
// formula holds for n as it was before any scale and shift.
class NormalizationBackwardStage : public PlanStage {
   public:
    explicit NormalizationBackwardStage(NormalizationBackwardParameters p) : _p(std::move(p)) {
        // The same kind is reported with and without centring; _p.center alone decides the
        // arithmetic.
        kind = CompiledStageKind::RmsNormBackward;
        outputs = {_p.out.buffer};
    }

    void run(const RunContext &context) const override {
        const uint64_t length = _p.rowLength, rows = product(_p.normalized.shape) / length;
        const void *gradient = context.buffers[_p.gradient.buffer];
        const void *normalized = context.buffers[_p.normalized.buffer];
        const void *inverse = context.buffers[_p.inverse.buffer];
        void *out = context.buffers[_p.out.buffer];
        const void *scaleValues = _p.scale ? context.buffers[_p.scale->buffer] : nullptr;
        // An fp64 scale does select the double path here, unlike in the forward stage. The type of
        // the inverse plays no part, as it is converted element by element.
        if (_p.gradient.dtype == DataType::FP64 || _p.normalized.dtype == DataType::FP64 || _p.out.dtype == DataType::FP64 ||
            (_p.scale && _p.scale->dtype == DataType::FP64)) {
            runDouble(gradient, scaleValues, normalized, inverse, out, rows);
            return;
        }
        // The per-column (or per-channel) scale, as fp32.
        const uint64_t affineLength = _p.scalePerRow ? _p.rowChannels : length;
        std::vector<float> scaleRow;
        // Stays null without a scale. A converted copy is owned by scaleRow, which must outlive
        // the parallel loop that reads through this pointer.
        const float *scale = nullptr;
        if (_p.scale) {
            if (_p.scale->dtype == DataType::FP32) {
                scale = static_cast<const float *>(scaleValues);
            } else {
                scaleRow.resize(affineLength);
                loadRun<float>(scaleValues, _p.scale->dtype, 0, affineLength, scaleRow.data());
                scale = scaleRow.data();
            }
        }
        const bool perRow = _p.scalePerRow;
        parallelForWork(rows, ElementCost::kArithmetic * static_cast<double>(length), [&](uint64_t begin, uint64_t end) {
            const bool directG = _p.gradient.dtype == DataType::FP32, directN = _p.normalized.dtype == DataType::FP32;
            const bool directOut = _p.out.dtype == DataType::FP32;
            // Each of the three buffers is converted or used in place independently, so scratch
            // exists just for the types that are not fp32.
            std::vector<float> gRow(directG ? 0 : length), nRow(directN ? 0 : length), outRow(directOut ? 0 : length);
            for (uint64_t r = begin; r < end; ++r) {
                const float *g = directG ? static_cast<const float *>(gradient) + r * length : gRow.data();
                const float *n = directN ? static_cast<const float *>(normalized) + r * length : nRow.data();
                float *o = directOut ? static_cast<float *>(out) + r * length : outRow.data();
                if (!directG)
                    loadRun<float>(gradient, _p.gradient.dtype, r * length, length, gRow.data());
                if (!directN)
                    loadRun<float>(normalized, _p.normalized.dtype, r * length, length, nRow.data());
                // A per-channel scale is constant along the row: it scales the row's inverse.
                float rowInverse = loadElement<float>(inverse, _p.inverse.dtype, r);
                if (perRow && scale != nullptr)
                    rowInverse *= scale[r % _p.rowChannels];
                // A column-wise scale multiplies the gradient element by element and goes to the
                // kernel; the per-channel one is already inside rowInverse.
                normalizeBackwardRowF32(g, perRow ? nullptr : scale, n, rowInverse, o, length, _p.center);
                if (!directOut)
                    storeRun<float>(out, _p.out.dtype, r * length, length, o, false);
            }
        });
    }

   private:
    void runDouble(const void *gradient, const void *scaleValues, const void *normalized, const void *inverse, void *out,
                   uint64_t rows) const {
        const uint64_t length = _p.rowLength, affineLength = _p.scalePerRow ? _p.rowChannels : length;
        std::vector<double> scale;
        if (_p.scale) {
            scale.resize(affineLength);
            loadRun<double>(scaleValues, _p.scale->dtype, 0, affineLength, scale.data());
        }
        parallelForWork(rows, ElementCost::kScalar * static_cast<double>(length), [&](uint64_t begin, uint64_t end) {
            std::vector<double> g(length), n(length);
            for (uint64_t r = begin; r < end; ++r) {
                loadRun<double>(gradient, _p.gradient.dtype, r * length, length, g.data());
                // The scale has to be applied before the means are taken, because both means are
                // of the scaled gradient. g then serves as working row and result.
                if (_p.scalePerRow) {
                    for (uint64_t i = 0; i < length && !scale.empty(); ++i)
                        g[i] *= scale[r % _p.rowChannels];
                } else {
                    for (uint64_t i = 0; i < scale.size(); ++i)
                        g[i] *= scale[i];
                }
                loadRun<double>(normalized, _p.normalized.dtype, r * length, length, n.data());
                // This local is the row's inverse and hides the scale vector of the enclosing
                // method, which has already been multiplied into g above.
                const double scale = loadElement<double>(inverse, _p.inverse.dtype, r);
                double meanG = 0.0, meanGN = 0.0;
                for (uint64_t i = 0; i < length; ++i) {
                    meanG += g[i];
                    meanGN += g[i] * n[i];
                }
                meanG = _p.center ? meanG / static_cast<double>(length) : 0.0;
                meanGN /= static_cast<double>(length);
                // Both means must be complete before g is overwritten. Without centring, inverse
                // 0.5, n = {1, -1} and g = {2, 4} give meanGN = (2 - 4) / 2 = -1, so the results
                // are 0.5 * (2 + 1) = 1.5 and 0.5 * (4 - 1) = 1.5.
                for (uint64_t i = 0; i < length; ++i)
                    g[i] = scale * (g[i] - meanG - n[i] * meanGN);
                storeRun<double>(out, _p.out.dtype, r * length, length, g.data(), false);
            }
        });
    }

    NormalizationBackwardParameters _p;
};

}  // namespace

// The stage classes are local to this file, so callers build them through these functions and hold
// them as PlanStage.
std::shared_ptr<PlanStage> makeNormalizationStage(NormalizationParameters parameters) {
    return std::make_shared<NormalizationStage>(std::move(parameters));
}

std::shared_ptr<PlanStage> makeNormalizationBackwardStage(NormalizationBackwardParameters parameters) {
    return std::make_shared<NormalizationBackwardStage>(std::move(parameters));
}

}  // namespace KavoImplementation
