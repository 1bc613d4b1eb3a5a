#pragma once

// How layers that take a dense or a ragged feature input describe the ragged form in their
// architecture and rebuild it when a saved network is loaded.

#include <optional>

#include <nlohmann/json.hpp>

#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

class ArchitectureLoader;

// Adds "ragged_offsets" (and "ragged_max_values_per_row" when the partition declares one).
void describeRaggedInput(nlohmann::json &layer, const std::optional<RaggedTensor> &ragged);
// The ragged input over the loaded `values` when the description has one.
std::optional<RaggedTensor> loadRaggedInput(const nlohmann::json &layer, const ArchitectureLoader &loader, const Tensor &values);

// Hands `values` (or the ragged tensor over them) to a builder's featureInput setter.
template <typename Builder>
void setLoadedFeatureInput(Builder &builder, const Tensor &values, const std::optional<RaggedTensor> &ragged) {
    if (ragged.has_value())
        builder.featureInput(ragged.value());
    else
        builder.featureInput(values);
}

}  // namespace Kavo
