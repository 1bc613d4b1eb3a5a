#pragma once

// What the physical layers that run dynamic expressions (custom layers and custom losses) share:
// choosing the tensors an expression is prepared with, refusing builds that a layer cannot serve,
// and the small device fills around them (validity masks, zeroed buffers, packed ragged values).

#include <cstdint>
#include <string>

#include "DeepLearning/Implementation/Expression/DynamicExpression.h"

namespace KavoImplementation {

// A data type and dimensions, which may be none: the per-example part of a batched tensor.
struct TensorShape {
    DataType dataType = DataType::FP32;
    std::vector<uint64_t> dimensions;

    bool operator==(const TensorShape &other) const { return dataType == other.dataType && dimensions == other.dimensions; }
    bool operator!=(const TensorShape &other) const { return !(*this == other); }
    // "fp32 [2, 3]"
    std::string toString() const;
};

// The tensors of `available` that the expression reads: all of them when it declares no input
// names, else exactly the declared ones (a declared name missing from `available` throws
// std::invalid_argument naming `owner`).
NamedTensors selectExpectedInputs(const DynamicExpression &expression, const NamedTensors &available, const std::string &owner);

// A layer runs the primary equation of a build on its own: a build with a pre-forward callback,
// runtime or tensor-backed scalars, pre-forward-only inputs or execution variants is refused
// (std::invalid_argument naming `owner`).
void requireDeclarativeBuild(const PreparedDynamicExpression &prepared, const std::string &owner);

// The dimensions of a batch-validity mask for tensors of `rank` dimensions: [rows, 1, ..., 1].
std::vector<uint64_t> validityMaskDimensions(uint64_t rows, size_t rank);

// Enqueues: every byte of the tensor becomes 0 (0 of every element type).
void enqueueZeroFill(const Tensor &tensor, Stream stream);
// Enqueues: rows [0, validRows) of an fp32 tensor hold 1, the others 0.
void enqueueValidityFill(const Tensor &mask, uint64_t validRows, Stream stream);
// The number of packed values a ragged partition uses: the last offset, refused (std::runtime_error
// naming `owner`) when it lies beyond the capacity. Called on the stream's worker.
uint64_t activePackedValues(const Tensor &offsets, uint64_t capacity, const std::string &owner);
// Enqueues: `destination` receives the active packed values of `source` and zeros after them.
// With source equal to destination only the tail is cleared.
void enqueuePackedCopy(const Tensor &source, const Tensor &destination, const Tensor &offsets, const std::string &owner,
                       Stream stream);

}  // namespace KavoImplementation
