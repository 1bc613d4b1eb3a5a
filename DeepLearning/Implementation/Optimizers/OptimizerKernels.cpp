/*
 * Runs an optimizer's arithmetic over a parameter in parallel while hiding how the elements are
 * stored. A dense pass cuts the tensor into fixed tiles; a sparse pass takes one touched row at a
 * time from the merged list that gatherSparseRows builds. Either way the body gets float views,
 * may fill its own slot of partial sums, and the weights are stored back only for READ_WRITE.
 * Slots are added up after the parallel part, in a fixed order.
 */
#include "DeepLearning/Implementation/Optimizers/OptimizerKernels.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "DeepLearning/Implementation/Kernels/WorkSplit.h"

namespace KavoImplementation::OptimizerKernels {
namespace {

// What an update costs per element: the element arithmetic of the optimizer (a square root and a
// division in the Adam family) with the conversions of narrow parameters. Small parameters (biases)
// run on the calling thread; big ones are shared out in runs of tiles.
constexpr double kUpdateNanoseconds = ElementCost::kTranscendental;

// Everything but FP32 counts as two bytes, which holds for the types isSupportedParameterType
// accepts.
uint64_t elementBytes(DataType dataType) { return dataType == DataType::FP32 ? 4 : 2; }

// An fp32 view of `count` elements from `first`: the tensor's own memory when it holds fp32,
// otherwise the elements converted into scratch.
float *viewAsFloat(const Tensor &tensor, uint64_t first, uint64_t count, float *scratch) {
    DataType dataType = tensor.getDataType();
    char *base = tensor.getMemPtr<char>() + first * elementBytes(dataType);
    // For FP32 the view is the tensor itself, so anything a body writes through it lands at once,
    // even under READ. Bodies of READ passes must therefore not write w.
    if (dataType == DataType::FP32)
        return reinterpret_cast<float *>(base);
    convertElements(base, dataType, scratch, DataType::FP32, count, false);
    return scratch;
}

void writeBack(Tensor &tensor, uint64_t first, uint64_t count, const float *values) {
    DataType dataType = tensor.getDataType();
    // An FP32 view was the tensor's own memory, so the values are already in place.
    if (dataType == DataType::FP32)
        return;
    char *base = tensor.getMemPtr<char>() + first * elementBytes(dataType);
    convertElements(values, DataType::FP32, base, dataType, count, false);
}

std::vector<double> addInOrder(const std::vector<double> &partial, uint64_t slots, uint32_t numSums) {
    // Floating-point addition depends on order, so slots are added by index rather than as tasks
    // finish. With numSums of 0 the result is empty.
    std::vector<double> totals(numSums, 0.0);
    for (uint64_t slot = 0; slot < slots; ++slot)
        for (uint32_t k = 0; k < numSums; ++k)
            totals[k] += partial[slot * numSums + k];
    return totals;
}

std::string describeDimensions(const std::vector<uint64_t> &dimensions) {
    std::string text = "[";
    for (size_t i = 0; i < dimensions.size(); ++i)
        text += (i ? " " : "") + std::to_string(dimensions[i]);
    return text + "]";
}

}  // namespace

bool isSupportedParameterType(DataType dataType) {
    return dataType == DataType::FP32 || dataType == DataType::FP16 || dataType == DataType::BF16;
}

std::vector<double> updateDense(Tensor &parameter,
                                const Tensor *gradient,
                                ParameterAccess access,
                                uint32_t numSums,
                                const TileBody &body) {
    const uint64_t numElements = parameter.getTotalNumElements();
    // Rounds up: 5000 elements make tiles of 2048, 2048 and 904. The boundaries depend only on the
    // element count, never on the number of threads, which keeps the partial sums reproducible.
    const uint64_t numTiles = (numElements + TILE_ELEMENTS - 1) / TILE_ELEMENTS;
    std::vector<double> partial(numTiles * numSums, 0.0);
    parallelForWork(numTiles, kUpdateNanoseconds * static_cast<double>(TILE_ELEMENTS), [&](uint64_t firstTile, uint64_t endTile) {
        // Each task has its own scratch of 2048 floats, 8 KiB per buffer, so tasks share no
        // conversion memory.
        float parameterScratch[TILE_ELEMENTS];
        float gradientScratch[TILE_ELEMENTS];
        for (uint64_t tile = firstTile; tile < endTile; ++tile) {
            const uint64_t first = tile * TILE_ELEMENTS;
            const uint64_t count = std::min(TILE_ELEMENTS, numElements - first);
            float *w = viewAsFloat(parameter, first, count, parameterScratch);
            const float *g = gradient ? viewAsFloat(*gradient, first, count, gradientScratch) : nullptr;
            // With numSums of 0 there is no slot behind the last argument, and the body must leave
            // it alone.
            body(w, g, first, count, partial.data() + tile * numSums);
            if (access == ParameterAccess::READ_WRITE)
                writeBack(parameter, first, count, w);
        }
    });
    return addInOrder(partial, numTiles, numSums);
}

SparseRows gatherSparseRows(const std::string &who,
                            const Tensor &parameter,
                            const std::vector<uint64_t> &rowIndices,
                            const Tensor &rowGradients) {
    const std::vector<uint64_t> &dimensions = parameter.getDimensions();
    const uint64_t numRows = dimensions[0];
    SparseRows result;
    result.rowWidth = parameter.getTotalNumElements() / numRows;
    // Returns before looking at the gradients, so an empty update may come with an uninitialized
    // tensor. rowWidth is already set.
    if (rowIndices.empty())
        return result;
    std::vector<uint64_t> expected = dimensions;
    expected[0] = rowIndices.size();
    // The initialization test comes first so that dimensions are read only from an initialized
    // tensor.
    if (rowGradients.isInitialized() == false || rowGradients.getDimensions() != expected)
        throw std::invalid_argument(who + ": row gradient dimensions " +
                                    (rowGradients.isInitialized() ? describeDimensions(rowGradients.getDimensions())
                                                                  : std::string("<uninitialized>")) +
                                    " do not match " + std::to_string(rowIndices.size()) +
                                    " rows of a parameter of dimensions " + describeDimensions(dimensions));
    if (!isSupportedParameterType(rowGradients.getDataType()))
        throw std::invalid_argument(who + ": gradient data type " +
                                    TensorDescriptor::getElementTypeName(rowGradients.getDataType()) +
                                    " is not supported (fp32, fp16 or bf16)");
    // All indices are checked before merging, because the update passes turn them into memory
    // offsets without testing them again.
    for (uint64_t index : rowIndices)
        if (index >= numRows)
            throw std::invalid_argument(who + ": row index " + std::to_string(index) +
                                        " is out of range for a parameter of " + std::to_string(numRows) + " rows");

    // Repeated rows get one update with the sum of their gradients, added in the order given.
    std::vector<uint64_t> order(rowIndices.size());
    // Sorts positions, not row numbers, so that each still leads to its gradient row. Indices 5,
    // 2, 5 give the order 1, 0, 2, and so rows 2 and 5, the latter with gradient rows 0 and 2
    // added. A stable sort keeps equal rows in the given order, which fixes the rounding of their
    // sum.
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) { return rowIndices[x] < rowIndices[y]; });
    const uint64_t width = result.rowWidth;
    std::vector<float> given(rowIndices.size() * width);
    loadAsFloat(rowGradients, given.data());
    for (uint64_t position : order) {
        const float *source = given.data() + position * width;
        // Equal rows are adjacent after sorting, so comparing with the last one stored finds every
        // repeat.
        if (result.rows.empty() || result.rows.back() != rowIndices[position]) {
            result.rows.push_back(rowIndices[position]);
            result.gradients.insert(result.gradients.end(), source, source + width);
        } else {
            float *target = result.gradients.data() + (result.rows.size() - 1) * width;
            for (uint64_t i = 0; i < width; ++i)
                target[i] += source[i];
        }
    }
    return result;
}

std::vector<double> updateSparseRows(Tensor &parameter,
                                     const SparseRows &rows,
                                     ParameterAccess access,
                                     uint32_t numSums,
                                     const TileBody &body) {
    const uint64_t numTouched = rows.rows.size();
    const uint64_t width = rows.rowWidth;
    // Slots follow the position in the touched list, not the row number, so their count stays
    // small for a large parameter.
    std::vector<double> partial(numTouched * numSums, 0.0);
    parallelForWork(numTouched, kUpdateNanoseconds * static_cast<double>(width), [&](uint64_t firstRow, uint64_t endRow) {
        // FP32 rows are viewed in place and need no scratch. Otherwise one row is held, and its
        // width is not bounded by TILE_ELEMENTS, hence a vector.
        std::vector<float> scratch(parameter.getDataType() == DataType::FP32 ? 0 : width);
        for (uint64_t i = firstRow; i < endRow; ++i) {
            const uint64_t first = rows.rows[i] * width;
            float *w = viewAsFloat(parameter, first, width, scratch.data());
            // Gradients are packed by list position while the weights sit at their row in the full
            // parameter, so the two offsets differ. Unique rows keep parallel tasks from writing
            // the same weights.
            body(w, rows.gradients.data() + i * width, first, width, partial.data() + i * numSums);
            if (access == ParameterAccess::READ_WRITE)
                writeBack(parameter, first, width, w);
        }
    });
    return addInOrder(partial, numTouched, numSums);
}

// Works on bytes: all bits clear is 0.0 in fp32.
void zeroFill(Tensor &tensor) { std::memset(tensor.getMemPtr(), 0, tensor.getArraySizeInBytes()); }

void storeFromFloat(Tensor &tensor, const float *values) {
    convertElements(values, DataType::FP32, tensor.getMemPtr(), tensor.getDataType(), tensor.getTotalNumElements());
}

// The caller provides room for every element of the tensor; nothing here checks the size.
void loadAsFloat(const Tensor &tensor, float *values) {
    convertElements(tensor.getMemPtr(), tensor.getDataType(), values, DataType::FP32, tensor.getTotalNumElements());
}

}  // namespace KavoImplementation::OptimizerKernels
