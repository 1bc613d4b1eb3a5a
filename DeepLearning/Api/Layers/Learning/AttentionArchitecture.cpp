/*
 * Converts attention inputs and rotary settings to JSON and back, in pairs of describe and load
 * functions. Tensors are written as their own descriptions and turned back into tensors by the
 * ArchitectureLoader passed in. Each pair must agree on key names, value types and the use of null
 * for "not set", so a change to one half needs the same change in the other.
 */
#include "DeepLearning/Api/Layers/Learning/AttentionArchitecture.h"

#include <stdexcept>

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {

// The values passed in must be the ragged tensor's own packed values, because loading rebuilds the
// ragged tensor from the "values" entry and the offsets.
nlohmann::json describeSideInput(const Tensor &values, const std::optional<RaggedTensor> &ragged) {
    if (!ragged.has_value())
        return values.architectureJson();
    nlohmann::json j;
    j["values"] = values.architectureJson();
    j["offsets"] = ragged->getOffsets().architectureJson();
    // The key is written even when there is no maximum, with null as its value, because
    // loadSideInput requires it to be present.
    j["max_values_per_row"] = ragged->hasMaxValuesPerRow() ? nlohmann::json(ragged->getMaxValuesPerRow()) : nlohmann::json();
    return j;
}

LoadedSideInput loadSideInput(const nlohmann::json &description, const ArchitectureLoader &loader) {
    // The "offsets" key alone marks the ragged form; everything else goes to the loader as a dense
    // tensor. A dense tensor's description must therefore never gain a key of that name.
    if (!description.is_object() || !description.contains("offsets"))
        return {loader.tensor(description), std::nullopt};
    Tensor values = loader.tensor(requiredField(description, "values"));
    Tensor offsets = loader.tensor(requiredField(description, "offsets"));
    const nlohmann::json &maximum = requiredField(description, "max_values_per_row");
    // Null selects the constructor without a maximum, so a tensor saved without one does not come
    // back with an invented bound.
    if (maximum.is_null())
        return {values, RaggedTensor(values, offsets)};
    return {values, RaggedTensor(values, offsets, typedField<uint64_t>(description, "max_values_per_row"))};
}

nlohmann::json describeOptionalTensor(const std::optional<Tensor> &tensor) {
    return tensor.has_value() ? tensor->architectureJson() : nlohmann::json();
}

// The field itself must exist; only a null value means "no tensor". An absent key is thus not
// silently read as an input that was left out.
std::optional<Tensor> loadOptionalTensor(const nlohmann::json &layer, const std::string &field, const ArchitectureLoader &loader) {
    const nlohmann::json &description = requiredField(layer, field);
    if (description.is_null())
        return std::nullopt;
    return loader.tensor(description);
}

// Writes every key that loadRopeOptions reads, including those of scalings not in use; their
// factor lists are simply stored as they are, empty ones included.
nlohmann::json describeRopeOptions(const KavoImplementation::RotaryPositionEmbeddingOptions &options) {
    nlohmann::json j;
    j["sequence_axis"] = options.sequenceAxis;
    j["head_dim_axis"] = options.headDimAxis;
    j["rotary_dim"] = options.rotaryDim;
    j["base"] = options.base;
    j["position_offset"] = options.positionOffset;
    j["interleaved"] = options.interleaved;
    j["inverse"] = options.inverse;
    // Stored as text rather than as the enum's number; parseRotaryScalingKind must recognise each
    // text written here.
    j["scaling_kind"] = rotaryScalingKindText(static_cast<uint8_t>(options.scalingKind));
    j["scaling_factor"] = options.scalingFactor;
    j["original_max_position_embeddings"] = options.originalMaxPositionEmbeddings;
    j["attention_factor"] = options.attentionFactor.has_value() ? nlohmann::json(options.attentionFactor.value()) : nlohmann::json();
    j["yarn_beta_fast"] = options.yarnBetaFast;
    j["yarn_beta_slow"] = options.yarnBetaSlow;
    j["llama3_low_freq_factor"] = options.llama3LowFreqFactor;
    j["llama3_high_freq_factor"] = options.llama3HighFreqFactor;
    j["long_rope_short_factors"] = options.longRopeShortFactors;
    j["long_rope_long_factors"] = options.longRopeLongFactors;
    j["allow_in_place_materialization"] = options.allowInPlaceMaterialization;
    return j;
}

// Restores values and types only. The ranges that make a usable set of options are the subject of
// AttentionChecks::checkRope.
KavoImplementation::RotaryPositionEmbeddingOptions loadRopeOptions(const nlohmann::json &description) {
    KavoImplementation::RotaryPositionEmbeddingOptions options;
    options.sequenceAxis = typedField<uint32_t>(description, "sequence_axis");
    options.headDimAxis = typedField<uint32_t>(description, "head_dim_axis");
    options.rotaryDim = typedField<uint64_t>(description, "rotary_dim");
    options.base = typedField<double>(description, "base");
    options.positionOffset = typedField<int64_t>(description, "position_offset");
    options.interleaved = typedField<bool>(description, "interleaved");
    options.inverse = typedField<bool>(description, "inverse");
    const std::string kind = requiredField(description, "scaling_kind").get<std::string>();
    std::optional<KavoImplementation::RotaryScalingKind> scaling = parseRotaryScalingKind(kind);
    // An unrecognised text ends the load with an error that quotes it, instead of falling back to
    // no scaling, which would change the positions the model sees.
    if (!scaling.has_value())
        throw std::runtime_error("Saved network architecture: unknown rotary scaling kind \"" + kind + "\".");
    options.scalingKind = scaling.value();
    options.scalingFactor = typedField<double>(description, "scaling_factor");
    options.originalMaxPositionEmbeddings = typedField<uint64_t>(description, "original_max_position_embeddings");
    const nlohmann::json &attentionFactor = requiredField(description, "attention_factor");
    // Null leaves the optional as default-constructed, mirroring how describeRopeOptions writes an
    // unset factor.
    if (!attentionFactor.is_null())
        options.attentionFactor = attentionFactor.get<double>();
    options.yarnBetaFast = typedField<double>(description, "yarn_beta_fast");
    options.yarnBetaSlow = typedField<double>(description, "yarn_beta_slow");
    options.llama3LowFreqFactor = typedField<double>(description, "llama3_low_freq_factor");
    options.llama3HighFreqFactor = typedField<double>(description, "llama3_high_freq_factor");
    options.longRopeShortFactors = requiredField(description, "long_rope_short_factors").get<std::vector<double>>();
    options.longRopeLongFactors = requiredField(description, "long_rope_long_factors").get<std::vector<double>>();
    options.allowInPlaceMaterialization = typedField<bool>(description, "allow_in_place_materialization");
    return options;
}

}  // namespace Kavo
