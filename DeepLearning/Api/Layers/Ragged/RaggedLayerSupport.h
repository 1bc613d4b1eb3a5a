#pragma once

// What the ragged-tensor layers share: their refusal messages, new row partitions, descriptions
// and the pieces of their physical layers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace Kavo {

class ArchitectureLoader;

// A refused construction: std::invalid_argument "<layer> instance: <detail>".
[[noreturn]] void refuseRaggedLayer(const std::string &layer, const std::string &detail);

// A ragged tensor of new values over a new row partition of batchSize rows (fresh offsets).
RaggedTensor newRaggedTensor(DataType valuesDataType,
                             const std::vector<uint64_t> &trailingDimensions,
                             uint64_t batchSize,
                             uint64_t maxTotalValues,
                             DataType offsetsDataType,
                             std::optional<uint64_t> maxValuesPerRow);
std::optional<uint64_t> maxValuesPerRowOf(const RaggedTensor &tensor);
// [capacity, *trailing]
std::vector<uint64_t> packedDimensions(uint64_t capacity, const std::vector<uint64_t> &trailingDimensions);
// The element type's name, as messages spell it.
std::string dataTypeName(DataType dataType);
std::string dimensionsText(const std::vector<uint64_t> &dimensions);

// {"values", "offsets"[, "max_values_per_row"]}: what a saved layer keeps of a ragged tensor.
nlohmann::json raggedArchitectureJson(const RaggedTensor &tensor);
// The ragged tensor over the loaded values and offsets of such a description.
RaggedTensor loadedRaggedTensor(const nlohmann::json &description, const ArchitectureLoader &loader);
RaggedTensor loadedRaggedTensor(const nlohmann::json &layer, const std::string &field, const ArchitectureLoader &loader);
// Records that a rebuilt layer produced `tensor` (its values and its offsets) for the description.
void bindRaggedTensor(const nlohmann::json &description, const RaggedTensor &tensor, ArchitectureLoader &loader);

// Bytes of the output tensors of one stamp: ragged values and offsets are sized as declared
// (their dimensions include the rows), dense outputs once per example.
uint64_t raggedLayerOutputBytes(const std::vector<Tensor> &raggedParts, const std::vector<Tensor> &denseOutputs, uint32_t batchSize);

// ---------------------------------------------------------------- physical layer helpers

// Rows of the physical row partition of an offsets descriptor [B + 1].
uint64_t physicalRowCount(const KavoImplementation::TensorDescriptor &offsets);
// Refuses, when a stamp is made, a dense input whose batch differs from the partition's rows.
void checkDenseBatchMatchesPartition(const std::string &layer,
                                     const KavoImplementation::TensorDescriptor &dense,
                                     const KavoImplementation::TensorDescriptor &offsets);
// [rows, *logicalDimensions]
KavoImplementation::TensorDescriptor withBatchDimension(DataType dataType,
                                                        uint64_t rows,
                                                        const std::vector<uint64_t> &logicalDimensions);
// A tensor seen as tokens of `tokenDimensions` elements each: [elements / token, *tokenDimensions].
KavoImplementation::Tensor asTokens(const KavoImplementation::Tensor &tensor, const std::vector<uint64_t> &tokenDimensions);
void zeroFill(const KavoImplementation::Tensor &tensor);

}  // namespace Kavo
