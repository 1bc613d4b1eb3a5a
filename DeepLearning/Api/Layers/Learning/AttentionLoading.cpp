// The architecture description of Attention and the loader that rebuilds it through its builder.

#include "DeepLearning/Api/Layers/Learning/Attention.h"
#include "DeepLearning/Api/Layers/Learning/AttentionArchitecture.h"
#include "DeepLearning/Api/Layers/Learning/AttentionChecks.h"
#include "DeepLearning/Api/Layers/ExpressionSubstitution.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Parameters/ParameterLoading.h"
#include "DeepLearning/Api/Layers/Learning/LearningLayerSupport.h"

namespace Kavo {

using KavoImplementation::TensorDescriptor;

// The keys and value forms written here are a contract with loadAttention, which looks up the same
// strings. A renamed key or a new setting has to change in both functions, or the rebuilt layer
// differs from the saved one or fails to load.
nlohmann::json Attention::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    // Each side is described from its dense tensor and its optional ragged tensor together,
    // because the loader must later choose between the ragged and the dense setter of the builder.
    j["query_input"] = describeSideInput(_queryInput, _raggedQuery);
    j["key_input"] = describeSideInput(_keyInput, _raggedKey);
    j["value_input"] = describeSideInput(_valueInput, _raggedValue);
    j["output"] = _featureOutputs.at(0).architectureJson();
    j["num_heads"] = _heads.numHeads;
    j["num_key_value_heads"] = _heads.numKeyValueHeads;
    j["head_dim"] = _heads.headDim;
    j["value_dim"] = _heads.valueDim;
    j["output_features"] = _heads.outputFeatures;
    j["has_bias"] = _heads.hasBias;
    // The mask is stored as text, not as a number. Only texts that parseMaskKind accepts can be
    // loaded again, so "unknown" would be refused there.
    j["mask_kind"] = maskKindText(static_cast<int32_t>(_scores.maskKind));
    j["diagonal_left_bound"] = _scores.diagonalLeftBound;
    j["diagonal_right_bound"] = _scores.diagonalRightBound;
    j["use_alibi_mask"] = _scores.useAlibiMask;
    // An unset scale is written as an explicit null. The key is then present in either case, and
    // the loader takes null to mean that the builder's setter is not called.
    j["attention_scale"] = _scores.attentionScale.has_value() ? nlohmann::json(_scores.attentionScale.value()) : nlohmann::json();
    j["use_rope"] = _rope.enabled;
    j["rope"] = describeRopeOptions(_rope.options);
    j["rope_in_place"] = _ropeInPlace;
    // The rotation origins are written even when rotation is off; the loader reads them only when
    // use_rope is true.
    j["rope_query_position_offset"] = _rope.queryOrigin;
    j["rope_key_position_offset"] = _rope.keyOrigin;
    j["rope_query_position_offsets"] = describeOptionalTensor(_ropeQueryPositionOffsetsInput);
    j["rope_key_position_offsets"] = describeOptionalTensor(_ropeKeyPositionOffsetsInput);
    j["sdpa_dropout_probability"] = _scores.dropoutProbability;
    j["sdpa_dropout_seed"] = _sdpaDropoutSeed;
    j["sdpa_dropout_offset"] = _sdpaDropoutOffset;
    j["output_dropout_probability"] = _outputDropoutProbability;
    j["output_dropout_seed"] = _outputDropoutSeed;
    j["score_bias_input"] = describeOptionalTensor(_scoreBiasInput);
    j["query_sequence_lengths"] = describeOptionalTensor(_querySequenceLengthsInput);
    j["key_value_sequence_lengths"] = describeOptionalTensor(_keyValueSequenceLengthsInput);
    j["residual_input"] = describeOptionalTensor(_residualInput);
    // Both epilogue keys are written together or not at all. The loader tests for "epilogue" alone
    // and then requires "epilogue_inputs".
    if (_epilogueDefinition.has_value()) {
        j["epilogue"] = _epilogueDefinition->architectureJson();
        nlohmann::json inputs = nlohmann::json::array();
        for (const auto &[name, tensor] : _epilogueInputs)
            inputs.push_back({{"name", name}, {"tensor", tensor.architectureJson()}});
        j["epilogue_inputs"] = std::move(inputs);
    }
    j["weights_data_type"] = TensorDescriptor::getElementTypeName(_weightsDataType);
    j["compute_data_type"] = TensorDescriptor::getElementTypeName(_computeDataType);
    j["output_data_type"] = TensorDescriptor::getElementTypeName(_outputDataType);
    nlohmann::json parameters = nlohmann::json::array();
    for (const std::shared_ptr<ParameterSpecification> &parameter : _parameters)
        parameters.push_back(parameter->architectureJson(0));
    j["parameters"] = std::move(parameters);
    return j;
}

namespace {

// Replays the saved settings on a fresh builder, so a loaded layer goes through the same build()
// as one made in code. The inputs are resolved through the loader first, and the output is bound
// last, once the layer exists.
void loadAttention(const nlohmann::json &layer, ArchitectureLoader &loader) {
    Attention::Builder builder;
    builder.network(loader.network());
    const LoadedSideInput query = loadSideInput(requiredField(layer, "query_input"), loader);
    const LoadedSideInput key = loadSideInput(requiredField(layer, "key_input"), loader);
    const LoadedSideInput value = loadSideInput(requiredField(layer, "value_input"), loader);
    using RaggedSetter = Attention::Builder &(Attention::Builder::*)(const RaggedTensor &);
    using DenseSetter = Attention::Builder &(Attention::Builder::*)(const Tensor &);
    // Each setter name is overloaded for ragged and dense tensors. The two pointer types in the
    // parameter list select the overload, which is why the calls below can pass the same name
    // twice.
    auto set = [&](const LoadedSideInput &side, RaggedSetter ragged, DenseSetter dense) {
        if (side.ragged.has_value())
            (builder.*ragged)(side.ragged.value());
        else
            (builder.*dense)(side.values);
    };
    set(query, &Attention::Builder::queryInput, &Attention::Builder::queryInput);
    set(key, &Attention::Builder::keyInput, &Attention::Builder::keyInput);
    set(value, &Attention::Builder::valueInput, &Attention::Builder::valueInput);
    builder.numHeads(typedField<uint32_t>(layer, "num_heads"));
    builder.numKeyValueHeads(typedField<uint32_t>(layer, "num_key_value_heads"));
    builder.headDim(typedField<uint32_t>(layer, "head_dim"));
    builder.valueDim(typedField<uint32_t>(layer, "value_dim"));
    builder.outputFeatures(typedField<uint32_t>(layer, "output_features"));
    builder.hasBias(typedField<bool>(layer, "has_bias"));
    const std::string maskKind = requiredField(layer, "mask_kind").get<std::string>();
    // A text outside the table, such as "causal", gives no value. Loading then stops with an error
    // that quotes the text, as falling back to another mask would silently change what the layer
    // computes.
    std::optional<KavoImplementation::AttentionMaskKind> mask = parseMaskKind(maskKind);
    if (!mask.has_value())
        throw std::runtime_error("Saved network architecture: unknown attention mask kind \"" + maskKind + "\".");
    builder.maskKind(mask.value());
    builder.diagonalLeftBound(typedField<int64_t>(layer, "diagonal_left_bound"));
    builder.diagonalRightBound(typedField<int64_t>(layer, "diagonal_right_bound"));
    // The setter is called without an argument and only switches the mask on, so a saved false is
    // restored by leaving it alone.
    if (typedField<bool>(layer, "use_alibi_mask"))
        builder.useAlibiMask();
    if (!requiredField(layer, "attention_scale").is_null())
        builder.attentionScale(typedField<double>(layer, "attention_scale"));
    // With rotation off, none of the rotation options, origins or origin tensors reach the
    // builder, even if the description holds them.
    if (typedField<bool>(layer, "use_rope")) {
        builder.ropeOptions(loadRopeOptions(requiredField(layer, "rope")));
        builder.queryRopePositionOffset(typedField<int64_t>(layer, "rope_query_position_offset"));
        builder.keyRopePositionOffset(typedField<int64_t>(layer, "rope_key_position_offset"));
        if (std::optional<Tensor> offsets = loadOptionalTensor(layer, "rope_query_position_offsets", loader))
            builder.queryRopePositionOffsetsInput(offsets.value());
        if (std::optional<Tensor> offsets = loadOptionalTensor(layer, "rope_key_position_offsets", loader))
            builder.keyRopePositionOffsetsInput(offsets.value());
    }
    // Restored outside the branch above, so the flag survives a round trip whether or not rotation
    // is on.
    if (typedField<bool>(layer, "rope_in_place"))
        builder.ropeInPlace();
    const float sdpaDropout = typedField<float>(layer, "sdpa_dropout_probability");
    builder.sdpaDropoutProbability(sdpaDropout);
    builder.sdpaDropoutSeed(typedField<int64_t>(layer, "sdpa_dropout_seed"));
    builder.sdpaDropoutOffset(typedField<int64_t>(layer, "sdpa_dropout_offset"));
    builder.outputDropoutProbability(typedField<float>(layer, "output_dropout_probability"));
    builder.outputDropoutSeed(typedField<int64_t>(layer, "output_dropout_seed"));
    if (std::optional<Tensor> bias = loadOptionalTensor(layer, "score_bias_input", loader))
        builder.scoreBiasInput(bias.value());
    std::optional<Tensor> queryLengths = loadOptionalTensor(layer, "query_sequence_lengths", loader);
    std::optional<Tensor> keyValueLengths = loadOptionalTensor(layer, "key_value_sequence_lengths", loader);
    if (queryLengths.has_value())
        builder.querySequenceLengthsInput(queryLengths.value());
    if (keyValueLengths.has_value())
        builder.keyValueSequenceLengthsInput(keyValueLengths.value());
    // The residual is saved as a plain tensor without its row offsets. For a ragged query it is
    // wrapped again with the query's own row structure, so that the ragged overload of the setter
    // is called; for a dense query the tensor is passed as it is.
    if (std::optional<Tensor> residual = loadOptionalTensor(layer, "residual_input", loader)) {
        if (query.ragged.has_value())
            builder.residualInput(query.ragged->withValues(residual.value()));
        else
            builder.residualInput(residual.value());
    }
    // The key is missing for a layer saved without an epilogue, so its absence is a normal case
    // and not an error.
    if (layer.contains("epilogue")) {
        for (const nlohmann::json &entry : requiredField(layer, "epilogue_inputs"))
            builder.epilogueInput(requiredField(entry, "name").get<std::string>(), loader.tensor(requiredField(entry, "tensor")));
        // The rules for accepting kernel source come from the loader, that is, from the caller who
        // loads the network, and not from the description being read.
        const ArchitectureLoader::CudaKernelTrust &trust = loader.cudaKernelTrust();
        KavoImplementation::ExpressionDefinition definition = KavoImplementation::ExpressionDefinition::deserialize(
            layer.at("epilogue"), trust.allowUnsafeLoadedSource, trust.publicKey, trust.sourceDecryptionKey);
        // The builder takes an expression, not a definition, so the output is picked out by the
        // name in epilogueNames(). Attention::makeGraphSettings takes the primary input's name
        // from the same place.
        builder.epilogue(expressionOfDefinitionOutput(definition, Attention::epilogueNames().outputName));
    }
    builder.weightsDataType(dataTypeField(layer, "weights_data_type"));
    builder.computeDataType(dataTypeField(layer, "compute_data_type"));
    builder.outputDataType(dataTypeField(layer, "output_data_type"));
    // The builder has one weights initializer and one bias initializer for the whole layer, so the
    // query projection's entries supply both and other entries are passed over. Without a
    // "query_biases" entry the bias initializer stays at the builder's default.
    for (const nlohmann::json &parameter : requiredField(layer, "parameters")) {
        const std::string name = requiredField(parameter, "name").get<std::string>();
        if (name == "query_weights")
            builder.weightsInitializer(initializerFromArchitectureJson(requiredField(parameter, "initializer")));
        else if (name == "query_biases")
            builder.biasInitializer(initializerFromArchitectureJson(requiredField(parameter, "initializer")));
    }
    // One optimizer serves every projection, so the query weights' saved optimizer stands for all of them.
    if (std::shared_ptr<Optimizer> optimizer = savedParameterOptimizer(layer, "query_weights"))
        builder.optimizer(optimizer);
    // Building creates a new output tensor. Binding it to the saved output description lets layers
    // loaded later find it when they name that output as their input.
    Attention built = builder.build();
    loader.bind(requiredField(layer, "output"), built.getOutput("feature_output", 0));
}

// The initializer of this constant runs during static initialization and registers the loader
// without a call from elsewhere. The value itself is never read; the constant exists for the side
// effect.
const bool attentionLoaderRegistered = ArchitectureLoader::registerLayerLoader("attention", loadAttention);

}  // namespace
}  // namespace Kavo
