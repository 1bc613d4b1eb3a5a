#pragma once

// Architecture descriptions shared by the attention layers: dense or ragged inputs, the rotary
// settings, and optional tensors.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Api/Layers/Learning/AttentionNames.h"

namespace Kavo {

class ArchitectureLoader;

// {"values", "offsets", "max_values_per_row"} for a ragged tensor, else the dense tensor's own description.
nlohmann::json describeSideInput(const Tensor &values, const std::optional<RaggedTensor> &ragged);
// The description's "ragged" form when it has one.
struct LoadedSideInput {
    Tensor values;
    std::optional<RaggedTensor> ragged;
};
LoadedSideInput loadSideInput(const nlohmann::json &description, const ArchitectureLoader &loader);

nlohmann::json describeOptionalTensor(const std::optional<Tensor> &tensor);
std::optional<Tensor> loadOptionalTensor(const nlohmann::json &layer, const std::string &field, const ArchitectureLoader &loader);

nlohmann::json describeRopeOptions(const KavoImplementation::RotaryPositionEmbeddingOptions &options);
KavoImplementation::RotaryPositionEmbeddingOptions loadRopeOptions(const nlohmann::json &description);

}  // namespace Kavo
