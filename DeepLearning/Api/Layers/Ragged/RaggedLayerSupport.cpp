/*
 * Supplies the shared plumbing of the ragged layers: creating and describing ragged tensors,
 * saving and loading them, sizing outputs, and checking or reshaping physical tensors. A ragged
 * tensor is a packed values tensor plus an offsets tensor with one entry more than it has rows,
 * and the helpers here keep that layout consistent. Logical helpers serve the builders and
 * loaders, while the descriptor and tensor helpers serve stamped layers. Size arithmetic that
 * could exceed 64 bits goes through checked operations with an overflow flag.
 */
#include "DeepLearning/Api/Layers/Ragged/RaggedLayerSupport.h"

#include <cstring>
#include <stdexcept>

#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {

using KavoImplementation::addChecked;
using KavoImplementation::multiplyChecked;
using KavoImplementation::productChecked;

void refuseRaggedLayer(const std::string &layer, const std::string &detail) {
    throw std::invalid_argument(layer + " instance: " + detail);
}

RaggedTensor newRaggedTensor(DataType valuesDataType,
                             const std::vector<uint64_t> &trailingDimensions,
                             uint64_t batchSize,
                             uint64_t maxTotalValues,
                             DataType offsetsDataType,
                             std::optional<uint64_t> maxValuesPerRow) {
    Tensor values(valuesDataType, packedDimensions(maxTotalValues, trailingDimensions));
    // Row b spans offsets[b] to offsets[b + 1], hence the extra entry: 4 rows need 5 offsets.
    Tensor offsets(offsetsDataType, {batchSize + 1});
    if (maxValuesPerRow.has_value())
        return RaggedTensor(values, offsets, maxValuesPerRow.value());
    return RaggedTensor(values, offsets);
}

// Turns the optional row bound into the form newRaggedTensor() takes, asking whether it exists
// before reading it.
std::optional<uint64_t> maxValuesPerRowOf(const RaggedTensor &tensor) {
    if (!tensor.hasMaxValuesPerRow())
        return std::nullopt;
    return tensor.getMaxValuesPerRow();
}

// For example, capacity 100 with trailing dimensions [8, 2] gives [100, 8, 2]; empty trailing
// dimensions give [100], one scalar per token.
std::vector<uint64_t> packedDimensions(uint64_t capacity, const std::vector<uint64_t> &trailingDimensions) {
    std::vector<uint64_t> dimensions{capacity};
    dimensions.insert(dimensions.end(), trailingDimensions.begin(), trailingDimensions.end());
    return dimensions;
}

std::string dataTypeName(DataType dataType) { return KavoImplementation::TensorDescriptor::getElementTypeName(dataType); }

// Entries are separated by spaces, so {3, 4} reads "[3 4]" and an empty list reads "[]".
std::string dimensionsText(const std::vector<uint64_t> &dimensions) {
    std::string text = "[";
    for (size_t i = 0; i < dimensions.size(); ++i)
        text += (i ? " " : "") + std::to_string(dimensions[i]);
    return text + "]";
}

nlohmann::json raggedArchitectureJson(const RaggedTensor &tensor) {
    nlohmann::json j;
    j["values"] = tensor.getValues().architectureJson();
    j["offsets"] = tensor.getOffsets().architectureJson();
    // The key is left out when there is no bound, and loadedRaggedTensor() treats its absence the
    // same way, so the distinction survives saving and loading.
    if (tensor.hasMaxValuesPerRow())
        j["max_values_per_row"] = tensor.getMaxValuesPerRow();
    return j;
}

RaggedTensor loadedRaggedTensor(const nlohmann::json &description, const ArchitectureLoader &loader) {
    for (const char *part : {"values", "offsets"})
        if (!description.is_object() || !description.contains(part))
            throw std::runtime_error(std::string("Saved network architecture: a ragged tensor description lacks its \"") + part +
                                     "\": " + description.dump());
    const Tensor values = loader.tensor(description.at("values"));
    const Tensor offsets = loader.tensor(description.at("offsets"));
    if (description.contains("max_values_per_row"))
        return RaggedTensor(values, offsets, typedField<uint64_t>(description, "max_values_per_row"));
    return RaggedTensor(values, offsets);
}

RaggedTensor loadedRaggedTensor(const nlohmann::json &layer, const std::string &field, const ArchitectureLoader &loader) {
    return loadedRaggedTensor(requiredField(layer, field), loader);
}

void bindRaggedTensor(const nlohmann::json &description, const RaggedTensor &tensor, ArchitectureLoader &loader) {
    loader.bind(requiredField(description, "values"), tensor.getValues());
    // Offsets are bound even when the layer made none of its own; for RaggedGather they are the
    // offsets of its indices.
    loader.bind(requiredField(description, "offsets"), tensor.getOffsets());
}

// Ragged parts of 800 and 40 bytes plus a dense output of 4 bytes per example at batch size 10
// give 880.
uint64_t raggedLayerOutputBytes(const std::vector<Tensor> &raggedParts, const std::vector<Tensor> &denseOutputs, uint32_t batchSize) {
    bool overflowed = false;
    uint64_t bytes = 0;
    for (const Tensor &part : raggedParts)
        bytes = addChecked(bytes, part.getTotalSizeInBytes(), overflowed);
    for (const Tensor &output : denseOutputs)
        bytes = addChecked(bytes, multiplyChecked(batchSize, output.getTotalSizeInBytes(), overflowed), overflowed);
    // Overflow saturates to the largest value, so an impossible size cannot wrap round to a small,
    // plausible one.
    return overflowed ? UINT64_MAX : bytes;
}

uint64_t physicalRowCount(const KavoImplementation::TensorDescriptor &offsets) {
    // At least two entries are required, meaning at least one row, which also keeps the
    // subtraction below from wrapping.
    KAVO_CHECK(offsets.getDimensions().size() == 1 && offsets.getDimensions()[0] >= 2);
    return offsets.getDimensions()[0] - 1;
}

void checkDenseBatchMatchesPartition(const std::string &layer,
                                     const KavoImplementation::TensorDescriptor &dense,
                                     const KavoImplementation::TensorDescriptor &offsets) {
    const uint64_t rows = physicalRowCount(offsets);
    // A dense tensor needs a leading dimension before its batch can be compared.
    KAVO_CHECK(!dense.getDimensions().empty());
    if (dense.getDimensions()[0] != rows)
        throw std::invalid_argument(layer + ": the dense feature input has a batch of " + std::to_string(dense.getDimensions()[0]) +
                                    " examples, but the row partition has " + std::to_string(rows) +
                                    " rows; place the network with batch_size=" + std::to_string(rows) + ".");
}

KavoImplementation::TensorDescriptor withBatchDimension(DataType dataType, uint64_t rows, const std::vector<uint64_t> &logicalDimensions) {
    return KavoImplementation::TensorDescriptor(dataType, packedDimensions(rows, logicalDimensions));
}

KavoImplementation::Tensor asTokens(const KavoImplementation::Tensor &tensor, const std::vector<uint64_t> &tokenDimensions) {
    bool overflowed = false;
    const uint64_t perToken = productChecked(tokenDimensions, overflowed);
    // The order matters: perToken is known to be nonzero before it is used as a divisor. 24
    // elements seen as tokens of [3, 2] give 6 per token and the shape [4, 3, 2]; 25 elements
    // would fail the check.
    KAVO_CHECK(!overflowed && perToken > 0 && tensor.getTotalNumElements() % perToken == 0);
    return tensor.aliasAs(KavoImplementation::TensorDescriptor(
        tensor.getDataType(), packedDimensions(tensor.getTotalNumElements() / perToken, tokenDimensions)));
}

// Clears the whole array, including capacity beyond the active tokens. All-zero bytes represent
// zero for integers and IEEE floating-point values alike.
void zeroFill(const KavoImplementation::Tensor &tensor) { std::memset(tensor.getMemPtr<char>(), 0, tensor.getArraySizeInBytes()); }

}  // namespace Kavo
