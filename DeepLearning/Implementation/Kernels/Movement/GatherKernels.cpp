// Embedding lookups, take_along_axis, and their scatter-add gradients. Every index read from data
// is checked against its bound before any element is read through it.

#include <cstring>
#include <stdexcept>
#include <string>

#include "DeepLearning/Implementation/Kernels/KernelSupport.h"
#include "DeepLearning/Implementation/Kernels/WorkSplit.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

namespace KavoImplementation {

namespace {

// Widens one index to 64 bits without a sign. A type other than the three narrow ones is read as
// 64-bit words, so the buffer must really hold elements of that width.
uint64_t readIndex(const void *data, DataType type, uint64_t i) {
    switch (type) {
        case DataType::UINT8: return static_cast<const uint8_t *>(data)[i];
        case DataType::UINT16: return static_cast<const uint16_t *>(data)[i];
        case DataType::UINT32: return static_cast<const uint32_t *>(data)[i];
        default: return static_cast<const uint64_t *>(data)[i];
    }
}

// Copies table rows in the forward direction and sums gradient rows in the backward one. Both
// directions first run the same index check, so the loops after it can form row offsets without
// testing the range again.
class EmbeddingStage : public PlanStage {
   public:
    explicit EmbeddingStage(EmbeddingParameters p) : _p(std::move(p)) {
        kind = CompiledStageKind::EmbeddingLookup;
        // Reads _p rather than p, which has already been moved from.
        outputs = {_p.out.buffer};
    }

    void run(const RunContext &context) const override {
        const uint64_t count = product(_p.indices.shape);
        const void *indices = context.buffers[_p.indices.buffer];
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t index = readIndex(indices, _p.indices.dtype, i);
            // The padding index is accepted even past the table's end, because its row is never
            // read. With 10 rows and padding index 10, an index of 10 passes and an index of 11
            // throws.
            if (index >= _p.vocabulary && !(_p.paddingIndex && index == *_p.paddingIndex))
                throw std::runtime_error("embedding_lookup: index " + std::to_string(index) + " at position " + std::to_string(i) +
                                         " is out of range for a table of " + std::to_string(_p.vocabulary) + " rows.");
        }
        const uint64_t width = _p.width;
        const void *table = context.buffers[_p.table.buffer];
        void *out = context.buffers[_p.out.buffer];
        if (!_p.backward && _p.table.dtype == _p.out.dtype && _p.table.dtype != DataType::BOOLEAN) {
            // Rows of the table's own type are copied as they are stored, bit for bit (through
            // double lanes a 64-bit integer past 2^53 was rounded), at the cost of a copy.
            const uint64_t rowBytes = width * TensorDescriptor::getElementSizeInBytes(_p.table.dtype);
            parallelForWork(count, ElementCost::kMove * static_cast<double>(width), [&](uint64_t begin, uint64_t end) {
                // Output row i depends on index i alone, so threads share nothing they write, and
                // repeated indices just copy the same table row again.
                for (uint64_t i = begin; i < end; ++i) {
                    const uint64_t index = readIndex(indices, _p.indices.dtype, i);
                    char *target = static_cast<char *>(out) + i * rowBytes;
                    if (_p.paddingIndex && index == *_p.paddingIndex)
                        std::memset(target, 0, rowBytes);
                    else
                        std::memcpy(target, static_cast<const char *>(table) + index * rowBytes, rowBytes);
                }
            });
            return;
        }
        if (!_p.backward) {
            // Rows go through double lanes: a scalar load and store per element.
            parallelForWork(count, ElementCost::kScalar * static_cast<double>(width), [&](uint64_t begin, uint64_t end) {
                // One scratch row per chunk of work, allocated inside the lambda so that threads
                // do not overwrite each other's values.
                std::vector<double> row(width);
                for (uint64_t i = begin; i < end; ++i) {
                    uint64_t index = readIndex(indices, _p.indices.dtype, i);
                    if (_p.paddingIndex && index == *_p.paddingIndex)
                        std::fill(row.begin(), row.end(), 0.0);
                    else
                        loadRun<double>(table, _p.table.dtype, index * width, width, row.data());
                    storeRun<double>(out, _p.out.dtype, i * width, width, row.data(), false);
                }
            });
            return;
        }
        // Gradient: rows of the upstream gradient summed into the rows they were read from.
        std::vector<double> sum(_p.vocabulary * width, 0.0), row(width);
        // Runs on one thread because repeated indices add into the same row of `sum`. For indices
        // [2, 0, 2], row 2 receives gradient rows 0 and 2, row 0 receives gradient row 1, and row
        // 1 stays zero.
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t index = readIndex(indices, _p.indices.dtype, i);
            // The forward lookup wrote zeros for the padding index instead of reading the table,
            // so those positions contribute no gradient, even when the padding index names a real
            // row.
            if ((_p.paddingIndex && index == *_p.paddingIndex) || index >= _p.vocabulary)
                continue;
            // Here `table` holds the upstream gradient, which has one row per looked-up position,
            // so it is addressed by i and not by index.
            loadRun<double>(table, _p.table.dtype, i * width, width, row.data());
            for (uint64_t j = 0; j < width; ++j)
                sum[index * width + j] += row[j];
        }
        // Writes the whole output, including the zero rows that no index named, so the buffer's
        // earlier contents do not matter. Rounding to the output type happens once, after the sums
        // are complete.
        storeLane<double>(out, _p.out.dtype, sum.data(), sum.size());
    }

   private:
    EmbeddingParameters _p;
};

// Walks the index tensor in row-major order and pairs element i with one element on the data side:
// gather reads that element into output i, and scatter adds gradient element i into it.
class AxisGatherStage : public PlanStage {
   public:
    explicit AxisGatherStage(AxisGatherParameters p) : _p(std::move(p)) {
        kind = CompiledStageKind::FusedKernel;
        outputs = {_p.out.buffer};
    }

    void run(const RunContext &context) const override {
        // Index tensor shape I; the data side (gather source / scatter target) has shape D, equal
        // to I except along the axis.
        const std::vector<uint64_t> &indexShape = _p.indices.shape;
        // The axis extent that bounds the indices comes from x's shape, which is the input when
        // gathering and the output when scattering.
        const std::vector<uint64_t> &dataShape = _p.scatter ? _p.out.shape : _p.values.shape;
        const uint64_t axis = _p.axis, extent = dataShape[axis];
        const uint64_t count = product(indexShape);
        const void *indices = context.buffers[_p.indices.buffer];
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t index = readIndex(indices, _p.indices.dtype, i);
            // Checked for the whole tensor before the output is written. An index past the extent
            // could otherwise still yield an offset inside the buffer, but in a neighbouring row.
            if (index >= extent)
                throw std::runtime_error("take_along_axis: index " + std::to_string(index) + " at position " + std::to_string(i) +
                                         " is out of range for axis " + std::to_string(axis) + " of extent " +
                                         std::to_string(extent) + ".");
        }
        std::vector<uint64_t> indexStrides = rowMajorStrides(indexShape), dataStrides = rowMajorStrides(dataShape);
        // Splits i into coordinates with the index strides, then rebuilds the offset with the data
        // strides, replacing the axis coordinate by the index. With index shape [2, 2], data shape
        // [2, 3] and axis 1, i = 3 has coordinates (1, 1); index 2 turns them into (1, 2), so the
        // offset is 1 * 3 + 2 = 5.
        auto dataOffset = [&](uint64_t i, uint64_t index) {
            uint64_t offset = 0, rest = i;
            for (size_t d = 0; d < indexShape.size(); ++d) {
                uint64_t coordinate = rest / indexStrides[d];
                rest -= coordinate * indexStrides[d];
                offset += (d == axis ? index : coordinate) * dataStrides[d];
            }
            return offset;
        };
        const void *values = context.buffers[_p.values.buffer];
        void *out = context.buffers[_p.out.buffer];
        if (!_p.scatter) {
            // An offset computed axis by axis, a scalar load and store per element.
            parallelForWork(count, 2.0 * ElementCost::kScalar, [&](uint64_t begin, uint64_t end) {
                for (uint64_t i = begin; i < end; ++i)
                    storeElement<double>(out, _p.out.dtype, i,
                                         loadElement<double>(values, _p.values.dtype, dataOffset(i, readIndex(indices, _p.indices.dtype, i))));
            });
            return;
        }
        std::vector<double> sum(product(dataShape), 0.0);
        // Different positions can name the same target, so the additions stay on one thread and
        // accumulate in double. Targets that no index names are stored as zero.
        for (uint64_t i = 0; i < count; ++i)
            sum[dataOffset(i, readIndex(indices, _p.indices.dtype, i))] += loadElement<double>(values, _p.values.dtype, i);
        storeLane<double>(out, _p.out.dtype, sum.data(), sum.size());
    }

   private:
    AxisGatherParameters _p;
};

}  // namespace

// The stage classes are local to this file, so callers build them through these factories and hold
// them as PlanStage.
std::shared_ptr<PlanStage> makeEmbeddingStage(EmbeddingParameters parameters) {
    return std::make_shared<EmbeddingStage>(std::move(parameters));
}

std::shared_ptr<PlanStage> makeAxisGatherStage(AxisGatherParameters parameters) {
    return std::make_shared<AxisGatherStage>(std::move(parameters));
}

}  // namespace KavoImplementation
