// The architecture description of ScaledDotProductAttention and the loader that rebuilds it.

#include "DeepLearning/Api/Layers/Learning/AttentionArchitecture.h"
#include "DeepLearning/Api/Layers/Learning/ScaledDotProductAttention.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

// Writes the fields that loadScaledDotProductAttention() reads back. The key names are a contract
// between the two functions: a key renamed here but not there makes its lookup miss. The base
// description comes first and the layer's own fields are added to it.
nlohmann::json ScaledDotProductAttention::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["query_input"] = describeSideInput(_queryInput, _queryRaggedInput);
    j["key_input"] = describeSideInput(_keyInput, _keyRaggedInput);
    j["value_input"] = describeSideInput(_valueInput, _valueRaggedInput);
    // at(0) throws if the layer has no output, instead of reading past the end. On loading, this
    // entry is what the rebuilt output is bound to.
    j["output"] = _featureOutputs.at(0).architectureJson();
    // Layout and mask kind are saved as text, which must stay readable by parseTensorLayout() and
    // parseMaskKind().
    j["tensor_layout"] = tensorLayoutText(_tensorLayout);
    j["mask_kind"] = maskKindText(static_cast<int32_t>(_scores.maskKind));
    j["diagonal_left_bound"] = _scores.diagonalLeftBound;
    j["diagonal_right_bound"] = _scores.diagonalRightBound;
    j["use_alibi_mask"] = _scores.useAlibiMask;
    // A missing scale is written as JSON null rather than as a number, so the loader can leave the
    // builder's scale unset and the distinction survives a round trip.
    j["attention_scale"] = _scores.attentionScale.has_value() ? nlohmann::json(_scores.attentionScale.value()) : nlohmann::json();
    j["dropout_probability"] = _scores.dropoutProbability;
    j["dropout_seed"] = _dropoutSeed;
    j["dropout_offset"] = _dropoutOffset;
    j["bias_input"] = describeOptionalTensor(_biasInput);
    j["query_sequence_lengths"] = describeOptionalTensor(_querySequenceLengthsInput);
    j["key_value_sequence_lengths"] = describeOptionalTensor(_keyValueSequenceLengthsInput);
    // The array has eight entries whether or not FP8 scaling is used, because _fp8Inputs has a
    // fixed size; the loader refuses any other length.
    nlohmann::json fp8 = nlohmann::json::array();
    for (const std::optional<Tensor> &tensor : _fp8Inputs)
        fp8.push_back(describeOptionalTensor(tensor));
    j["fp8_inputs"] = std::move(fp8);
    j["compute_data_type"] = KavoImplementation::TensorDescriptor::getElementTypeName(_computeDataType);
    j["output_data_type"] = KavoImplementation::TensorDescriptor::getElementTypeName(_outputDataType);
    return j;
}

namespace {

// Rebuilds the layer through the public builder, so a saved description passes the same checks as
// one written in code. Dense and ragged inputs are told apart by whether the loaded side has a
// ragged part.
void loadScaledDotProductAttention(const nlohmann::json &layer, ArchitectureLoader &loader) {
    ScaledDotProductAttention::Builder builder;
    builder.network(loader.network());
    const LoadedSideInput query = loadSideInput(requiredField(layer, "query_input"), loader);
    const LoadedSideInput key = loadSideInput(requiredField(layer, "key_input"), loader);
    const LoadedSideInput value = loadSideInput(requiredField(layer, "value_input"), loader);
    if (query.ragged.has_value())
        builder.queryInput(query.ragged.value());
    else
        builder.queryInput(query.values);
    // The key decides the form for the value as well. If the key is ragged and the value is not,
    // value() throws std::bad_optional_access.
    if (key.ragged.has_value()) {
        builder.keyInput(key.ragged.value());
        builder.valueInput(value.ragged.value());
    } else {
        builder.keyInput(key.values);
        builder.valueInput(value.values);
    }
    const std::string layout = requiredField(layer, "tensor_layout").get<std::string>();
    const std::string maskKind = requiredField(layer, "mask_kind").get<std::string>();
    std::optional<KavoImplementation::AttentionTensorLayout> parsedLayout = parseTensorLayout(layout);
    std::optional<KavoImplementation::AttentionMaskKind> parsedMask = parseMaskKind(maskKind);
    // Either parser returns an empty optional for text it does not know. One test covers both,
    // which is why the message quotes both texts.
    if (!parsedLayout.has_value() || !parsedMask.has_value())
        throw std::runtime_error("Saved network architecture: a scaled_dot_product_attention layer has the unknown layout \"" + layout +
                                 "\" or mask kind \"" + maskKind + "\".");
    builder.tensorLayout(parsedLayout.value());
    builder.maskKind(parsedMask.value());
    builder.diagonalLeftBound(typedField<int64_t>(layer, "diagonal_left_bound"));
    builder.diagonalRightBound(typedField<int64_t>(layer, "diagonal_right_bound"));
    if (typedField<bool>(layer, "use_alibi_mask"))
        builder.useAlibiMask();
    // null has to be tested before the typed read, since it stands for a scale that was never set.
    if (!requiredField(layer, "attention_scale").is_null())
        builder.attentionScale(typedField<double>(layer, "attention_scale"));
    builder.dropoutProbability(typedField<float>(layer, "dropout_probability"));
    builder.dropoutSeed(typedField<int64_t>(layer, "dropout_seed"));
    builder.dropoutOffset(typedField<int64_t>(layer, "dropout_offset"));
    if (std::optional<Tensor> bias = loadOptionalTensor(layer, "bias_input", loader))
        builder.biasInput(bias.value());
    // The two sides are restored separately because they may have different lengths, or only one
    // may have any.
    if (std::optional<Tensor> lengths = loadOptionalTensor(layer, "query_sequence_lengths", loader))
        builder.querySequenceLengthsInput(lengths.value());
    if (std::optional<Tensor> lengths = loadOptionalTensor(layer, "key_value_sequence_lengths", loader))
        builder.keyValueSequenceLengthsInput(lengths.value());
    const nlohmann::json &fp8 = requiredField(layer, "fp8_inputs");
    // The size is checked before fp8[0] is read, because indexing a const JSON array out of range
    // is not a checked access.
    if (!fp8.is_array() || fp8.size() != 8)
        throw std::runtime_error("Saved network architecture: a scaled_dot_product_attention layer needs eight fp8_inputs entries.");
    // The first entry speaks for all eight, as the builder takes them only together. The loop
    // keeps the saved order, so scales[0] is descale q and scales[7] is amax o.
    if (!fp8[0].is_null()) {
        std::vector<Tensor> scales;
        for (const nlohmann::json &description : fp8)
            scales.push_back(loader.tensor(description));
        builder.fp8ForwardScalingInputs(scales[0], scales[1], scales[2], scales[3], scales[4], scales[5], scales[6], scales[7]);
    }
    builder.computeDataType(dataTypeField(layer, "compute_data_type"));
    builder.outputDataType(dataTypeField(layer, "output_data_type"));
    ScaledDotProductAttention built = builder.build();
    // Binding must follow build(), since the output tensor exists only then. It ties the saved
    // output description to the tensor of the rebuilt layer.
    loader.bind(requiredField(layer, "output"), built.getOutput("feature_output", 0));
}

// The variable exists for its initializer, which registers the loader during static
// initialization. The string is the lookup key for saved layers of this kind. In a static library,
// a linker may drop an object file that nothing references, and the registration with it.
const bool sdpaLoaderRegistered = ArchitectureLoader::registerLayerLoader("scaled_dot_product_attention", loadScaledDotProductAttention);

}  // namespace
}  // namespace Kavo
