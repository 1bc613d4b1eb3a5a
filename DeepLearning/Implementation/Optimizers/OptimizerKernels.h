#pragma once

// The loops every optimizer update runs on: one fused pass over a parameter, its gradient and
// its state, in tiles that the compute pool shares out. Parameters and gradients may be stored
// as fp32, fp16 or bf16; each tile is seen as fp32 (converted into a small scratch buffer when
// stored narrower, and rounded back to nearest even once the tile is done), so the arithmetic of
// every optimizer is written once, in fp32.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation::OptimizerKernels {

constexpr uint64_t TILE_ELEMENTS = 2048;

// w and g are fp32 views of elements [offset, offset + count) of the parameter and the gradient
// (g is null when the pass has no gradient); sums is this tile's slot of partial sums.
using TileBody = std::function<void(float *w, const float *g, uint64_t offset, uint64_t count, double *sums)>;

enum class ParameterAccess { READ, READ_WRITE };

bool isSupportedParameterType(DataType dataType);

// One pass over every element. Returns numSums totals of the tiles' partial sums, added in tile
// order so that the result does not depend on how the pool scheduled the tiles.
std::vector<double> updateDense(Tensor &parameter,
                                const Tensor *gradient,
                                ParameterAccess access,
                                uint32_t numSums,
                                const TileBody &body);

// The touched rows of a sparse-row update: unique row numbers in ascending order, each with the
// sum of the gradient rows given for it, in fp32.
struct SparseRows {
    std::vector<uint64_t> rows;
    std::vector<float> gradients;
    uint64_t rowWidth = 0;
};

// Checks every row index against the parameter's first dimension and the gradient rows against
// its other dimensions, and merges repeated rows. `who` starts the messages ("Adam sparse-row step").
SparseRows gatherSparseRows(const std::string &who,
                            const Tensor &parameter,
                            const std::vector<uint64_t> &rowIndices,
                            const Tensor &rowGradients);

// One pass over the touched rows: body sees one row at a time, with offset = row * rowWidth.
std::vector<double> updateSparseRows(Tensor &parameter,
                                     const SparseRows &rows,
                                     ParameterAccess access,
                                     uint32_t numSums,
                                     const TileBody &body);

// Sets every element of an fp32 tensor to zero.
void zeroFill(Tensor &tensor);

// Copies fp32 values into a tensor of any supported parameter type (rounding to nearest even),
// and reads one back as fp32.
void storeFromFloat(Tensor &tensor, const float *values);
void loadAsFloat(const Tensor &tensor, float *values);

}  // namespace KavoImplementation::OptimizerKernels
