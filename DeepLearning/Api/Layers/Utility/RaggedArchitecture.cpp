/*
 * Writes the ragged form of a layer's input into its JSON and reads it back. A dense input adds no
 * keys, and it is the absence of the offsets key that marks the input as dense on load.
 */
#include "DeepLearning/Api/Layers/Utility/RaggedArchitecture.h"

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {

void describeRaggedInput(nlohmann::json &layer, const std::optional<RaggedTensor> &ragged) {
    if (!ragged.has_value())
        return;
    layer["ragged_offsets"] = ragged->getOffsets().architectureJson();
    if (ragged->hasMaxValuesPerRow())
        layer["ragged_max_values_per_row"] = ragged->getMaxValuesPerRow();
}

std::optional<RaggedTensor> loadRaggedInput(const nlohmann::json &layer, const ArchitectureLoader &loader, const Tensor &values) {
    if (!layer.contains("ragged_offsets"))
        return std::nullopt;
    Tensor offsets = loader.tensor(layer.at("ragged_offsets"));
    // A partition saved without a maximum is rebuilt without one, so the round trip adds no limit.
    if (layer.contains("ragged_max_values_per_row"))
        return RaggedTensor(values, offsets, typedField<uint64_t>(layer, "ragged_max_values_per_row"));
    return RaggedTensor(values, offsets);
}

}  // namespace Kavo
