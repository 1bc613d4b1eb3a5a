/*
 * Scales a gradient by a running second moment, limits the root mean square of the result and
 * applies it with weight decay. Each of the three variants first brings its statistics up to date
 * and sums the squares of the scaled update, then derives one clipping divisor from that sum, and
 * only then changes the parameter in a second pass. The update is not stored between passes: it is
 * recomputed from the same gradient and statistics, so nothing may modify either in between. The
 * moment buffers belong to the caller and are updated in place.
 */
#include "DeepLearning/Implementation/Optimizers/AdafactorUpdates.h"
#include "DeepLearning/Implementation/Kernels/WorkSplit.h"

#include <algorithm>
#include <cmath>
#include <vector>


namespace KavoImplementation::OptimizerKernels {

namespace {

// Columns summed together per task of the column statistics, so that each row is read in runs.
constexpr uint64_t COLUMN_BLOCK = 64;

}  // namespace

void adafactorUnfactored(Tensor &parameter, const Tensor &gradient, const AdafactorStep &step, float *secondBase) {
    const float b2 = step.beta2, eps = step.epsilon, correction = step.correction, lr = step.learningRate,
                decayStep = step.decayStep;
    const uint64_t numElements = parameter.getTotalNumElements();
    // READ concerns the parameter only: this pass leaves the weights alone but does advance the
    // second moment through the captured pointer. It must run exactly once per step, or the moment
    // would decay twice.
    std::vector<double> squares = updateDense(
        parameter, &gradient, ParameterAccess::READ, 1,
        [=](float *, const float *g, uint64_t offset, uint64_t count, double *sums) {
            // Tiles cover disjoint ranges, so each one writes its own part of the moment without
            // locking.
            float *second = secondBase + offset;
            double total = 0.0;
            for (uint64_t i = 0; i < count; ++i) {
                // A positive epsilon keeps the moment above zero where the gradient is zero, so
                // the division below does not become 0 / 0.
                second[i] = b2 * second[i] + (1.0f - b2) * (g[i] * g[i] + eps);
                const float u = g[i] / std::sqrt(second[i] / correction);
                total += static_cast<double>(u) * u;
            }
            sums[0] = total;
        });
    // The divisor is the root mean square of u, but never below 1, so updates are shrunk and never
    // enlarged: an RMS of 4 divides u by 4, an RMS of 0.5 leaves it as it is. It needs the total
    // over all tiles, which is why the weights wait for a second pass.
    const float clip = static_cast<float>(std::max(1.0, std::sqrt(squares[0] / static_cast<double>(numElements))));
    updateDense(parameter, &gradient, ParameterAccess::READ_WRITE, 0,
                [=](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
                    const float *second = secondBase + offset;
                    for (uint64_t i = 0; i < count; ++i) {
                        const float u = g[i] / std::sqrt(second[i] / correction) / clip;
                        // The decay term and the step are both taken from the weight as it was
                        // before this line.
                        w[i] = w[i] - decayStep * w[i] - lr * u;
                    }
                });
}

void adafactorFactored(Tensor &parameter, const Tensor &gradient, const AdafactorStep &step, float *rowMoment, float *columnMoment) {
    const float b2 = step.beta2, eps = step.epsilon, correction = step.correction, lr = step.learningRate,
                decayStep = step.decayStep;
    const uint64_t numElements = parameter.getTotalNumElements();
    // Factored: matrices of the last two dimensions, numMatrices of them.
    const std::vector<uint64_t> &dimensions = parameter.getDimensions();
    // The parameter needs at least two dimensions. For [2, 3, 4] there are 3 rows, 4 columns and
    // 24 / 12 = 2 matrices, hence 6 row statistics and 8 column statistics.
    const uint64_t numRows = dimensions[dimensions.size() - 2];
    const uint64_t numColumns = dimensions.back();
    const uint64_t numMatrices = numElements / (numRows * numColumns);
    std::vector<float> converted;
    const float *g = gradient.getMemPtr<float>();
    // The statistics run along whole rows and columns rather than tiles, so a narrow gradient is
    // widened in full here. The updateDense passes below still take the original tensor and
    // convert it tile by tile.
    if (gradient.getDataType() != DataType::FP32) {
        converted.resize(numElements);
        loadAsFloat(gradient, converted.data());
        g = converted.data();
    }

    // Row means and column means of g * g + epsilon, folded into the decayed statistics.
    parallelForWork(numMatrices * numRows, ElementCost::kArithmetic * static_cast<double>(numColumns), [&](uint64_t first, uint64_t end) {
        // Rows are numbered across all matrices, and each has one entry in rowMoment, so tasks
        // never write the same element.
        for (uint64_t row = first; row < end; ++row) {
            const float *gradientRow = g + row * numColumns;
            double total = 0.0;
            for (uint64_t j = 0; j < numColumns; ++j)
                total += static_cast<double>(gradientRow[j] * gradientRow[j] + eps);
            const float mean = static_cast<float>(total / static_cast<double>(numColumns));
            rowMoment[row] = b2 * rowMoment[row] + (1.0f - b2) * mean;
        }
    });
    // Rounds up so that a last, narrower block is kept: 150 columns make 3 blocks of 64, 64 and
    // 22. Task 4 is then matrix 1, first column 64.
    const uint64_t blocksPerMatrix = (numColumns + COLUMN_BLOCK - 1) / COLUMN_BLOCK;
    parallelForWork(numMatrices * blocksPerMatrix, ElementCost::kArithmetic * static_cast<double>(numRows * COLUMN_BLOCK), [&](uint64_t first, uint64_t end) {
        double totals[COLUMN_BLOCK];
        for (uint64_t task = first; task < end; ++task) {
            const uint64_t matrix = task / blocksPerMatrix;
            const uint64_t firstColumn = (task % blocksPerMatrix) * COLUMN_BLOCK;
            const uint64_t width = std::min(COLUMN_BLOCK, numColumns - firstColumn);
            std::fill(totals, totals + width, 0.0);
            for (uint64_t i = 0; i < numRows; ++i) {
                const float *gradientRow = g + (matrix * numRows + i) * numColumns + firstColumn;
                for (uint64_t j = 0; j < width; ++j)
                    totals[j] += static_cast<double>(gradientRow[j] * gradientRow[j] + eps);
            }
            float *column = columnMoment + matrix * numColumns + firstColumn;
            for (uint64_t j = 0; j < width; ++j)
                column[j] = b2 * column[j] + (1.0f - b2) * static_cast<float>(totals[j] / static_cast<double>(numRows));
        }
    });
    // V_ij = R_i C_j / mean(R) / correction: one scale per row.
    std::vector<float> rowScale(numMatrices * numRows);
    // Runs after the row statistics are final. Row statistics 1 and 3 have mean 2, so with a
    // correction of 1 their scales are 0.5 and 1.5; multiplying by a column statistic gives the
    // estimate for one element.
    for (uint64_t matrix = 0; matrix < numMatrices; ++matrix) {
        double total = 0.0;
        for (uint64_t i = 0; i < numRows; ++i)
            total += rowMoment[matrix * numRows + i];
        const double meanRow = total / static_cast<double>(numRows);
        for (uint64_t i = 0; i < numRows; ++i)
            rowScale[matrix * numRows + i] =
                static_cast<float>(static_cast<double>(rowMoment[matrix * numRows + i]) / meanRow / correction);
    }
    const float *scale = rowScale.data();
    // Visits elements [offset, offset + count) with their row and the column statistic they use.
    auto forEachElement = [numColumns, numRows, scale, columnMoment](uint64_t offset, uint64_t count, auto &&visit) {
        // A tile may begin in the middle of a row or matrix. With 3 columns and 2 rows per matrix,
        // offset 7 is row 2, column 1, and row 2 / 2 selects the column statistics of matrix 1.
        uint64_t row = offset / numColumns;
        uint64_t column = offset % numColumns;
        const float *columns = columnMoment + (row / numRows) * numColumns;
        for (uint64_t i = 0; i < count; ++i) {
            visit(i, scale[row] * columns[column]);
            if (++column == numColumns) {
                column = 0;
                ++row;
                // After the very last element this points one past the end of the column
                // statistics, which is harmless because the loop stops before reading it.
                columns = columnMoment + (row / numRows) * numColumns;
            }
        }
    };

    std::vector<double> squares = updateDense(
        parameter, &gradient, ParameterAccess::READ, 1,
        [&](float *, const float *gTile, uint64_t offset, uint64_t count, double *sums) {
            double total = 0.0;
            forEachElement(offset, count, [&](uint64_t i, float second) {
                const float u = gTile[i] / std::sqrt(second);
                total += static_cast<double>(u) * u;
            });
            sums[0] = total;
        });
    const float clip = static_cast<float>(std::max(1.0, std::sqrt(squares[0] / static_cast<double>(numElements))));
    updateDense(parameter, &gradient, ParameterAccess::READ_WRITE, 0,
                [&](float *w, const float *gTile, uint64_t offset, uint64_t count, double *) {
                    forEachElement(offset, count, [&](uint64_t i, float second) {
                        const float u = gTile[i] / std::sqrt(second) / clip;
                        w[i] = w[i] - decayStep * w[i] - lr * u;
                    });
                });
}

void adafactorSparseRows(Tensor &parameter, const SparseRows &rows, const AdafactorStep &step, float *secondBase) {
    const float b2 = step.beta2, eps = step.epsilon, correction = step.correction, lr = step.learningRate,
                decayStep = step.decayStep;
    // Counts only elements of touched rows, since the clipping mean is taken over them. Returning
    // on zero also keeps the division by this count below valid.
    const uint64_t touched = rows.rows.size() * rows.rowWidth;
    if (touched == 0)
        return;
    std::vector<double> squares = updateSparseRows(
        parameter, rows, ParameterAccess::READ, 1,
        [=](float *, const float *g, uint64_t offset, uint64_t count, double *sums) {
            // The offset is the position in the full parameter, so the moment has the parameter's
            // shape, and rows that are not listed keep theirs without decay. Rows must be unique,
            // as gatherSparseRows leaves them; a repeated row would be decayed twice.
            float *second = secondBase + offset;
            double total = 0.0;
            for (uint64_t i = 0; i < count; ++i) {
                second[i] = b2 * second[i] + (1.0f - b2) * (g[i] * g[i] + eps);
                const float u = g[i] / std::sqrt(second[i] / correction);
                total += static_cast<double>(u) * u;
            }
            sums[0] = total;
        });
    const float clip = static_cast<float>(std::max(1.0, std::sqrt(squares[0] / static_cast<double>(touched))));
    // The moment is only read now, so u matches the values that went into clip.
    updateSparseRows(parameter, rows, ParameterAccess::READ_WRITE, 0,
                     [=](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
                         const float *second = secondBase + offset;
                         for (uint64_t i = 0; i < count; ++i) {
                             const float u = g[i] / std::sqrt(second[i] / correction) / clip;
                             w[i] = w[i] - decayStep * w[i] - lr * u;
                         }
                     });
}

}  // namespace KavoImplementation::OptimizerKernels
