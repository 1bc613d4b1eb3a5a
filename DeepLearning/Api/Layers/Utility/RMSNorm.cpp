/*
 * Builds, stamps, saves and reloads a root-mean-square normalization layer that can have several
 * connections, ragged inputs and an epilogue expression. The Builder gathers inputs and settings,
 * and build() validates them together before it creates the weights, one output per input and the
 * lookup from extra inputs to outputs. stamp() describes the layer as a TrailingNormalization and
 * leaves the computation to code shared through that description. The loader replays a saved layer
 * through the Builder, so a reloaded layer passes the same checks as a new one.
 */
#include "DeepLearning/Api/Layers/Utility/RMSNorm.h"

#include <stdexcept>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Learning/ConvolutionStamping.h"
#include "DeepLearning/Api/Layers/Learning/LearningLayerSupport.h"
#include "DeepLearning/Api/Layers/Learning/NormalizationStamping.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedLayerSupport.h"
#include "DeepLearning/Api/Layers/Utility/RaggedArchitecture.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

void RMSNorm::validateEpilogueAuxInputName(const std::string &name) {
    validateLayerEpilogueAuxInputName(epilogueNames().kind, name);
}

uint64_t RMSNorm::checkedFeatureCount(const std::vector<uint64_t> &shape, const std::string &label) {
    return checkedNormalizedFeatureCount("RMSNorm", shape, label);
}

RMSNorm::Builder &RMSNorm::Builder::epsilon(double epsilon) KAVO_SET_ONCE(_epsilon, epsilon)
RMSNorm::Builder &RMSNorm::Builder::parameterDataType(DataType dataType) KAVO_SET_ONCE(_parameterDataType, dataType)

RMSNorm::Builder &RMSNorm::Builder::epilogue(KavoImplementation::Expression expression) {
    // The expression is validated against the auxiliary names added so far, which is why the
    // loader adds its inputs before the epilogue.
    KAVO_CHECK(!this->_epilogue.has_value());
    validateEpilogueExpression(expression, RMSNorm::epilogueNames(), epilogueInputNames(_epilogueInputs));
    _epilogue = std::move(expression);
    return *this;
}

RMSNorm::Builder &RMSNorm::Builder::epilogueInput(const std::string &name, const Tensor &tensor) {
    // The name is validated before anything is stored. The current epilogue is passed along so
    // that the helper can take it into account.
    RMSNorm::validateEpilogueAuxInputName(name);
    addEpilogueInput(_epilogueInputs, name, tensor, _epilogue, RMSNorm::epilogueNames());
    return *this;
}

RMSNorm::Builder &RMSNorm::Builder::epilogueInput(const std::string &name, const RaggedTensor &tensor) {
    KAVO_CHECK(tensor.isInitialized());
    // Adds the values tensor through the plain overload first, so _epilogueInputs lists ragged
    // inputs as well. The ragged list grows only if that call succeeds.
    epilogueInput(name, tensor.getValues());
    _raggedEpilogueInputs.emplace_back(name, tensor);
    return *this;
}

RMSNorm RMSNorm::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(!_featureInputs.empty());
    const std::string label = "RMSNorm instance: ";
    const Tensor &first = _featureInputs.front();
    // The ragged featureInput() fills both input lists in step and the setters refuse to mix
    // kinds, so a non-empty ragged list means that every input is ragged.
    const bool ragged = !_raggedFeatureInputs.empty();
    // For ragged inputs the first dimension of the values runs over tokens and is not a feature
    // dimension, so it is removed: values of [1000, 64] leave {64}.
    std::vector<uint64_t> featureDimensions = first.getDimensions();
    if (ragged)
        featureDimensions.erase(featureDimensions.begin());
    std::vector<uint64_t> shape = _normalizedShape;
    // Without a chosen shape only the last dimension is normalized: feature dimensions {16, 64}
    // give {64}.
    if (shape.empty()) {
        if (featureDimensions.empty())
            throw std::invalid_argument(label + "feature_input must have at least one feature dimension.");
        shape = {featureDimensions.back()};
    }
    const double epsilon = _epsilon.value_or(1e-5);
    // Written as a negated comparison so that NaN is rejected too. A positive epsilon keeps the
    // divisor above zero when all the values are zero.
    if (!(epsilon > 0.0))
        throw std::invalid_argument(label + "epsilon must be > 0.");
    // The weights' type is chosen independently of the input's, and fp64 is allowed for the input
    // but not for the weights.
    const DataType parameterType = _parameterDataType.value_or(DataType::FP32);
    if (parameterType != DataType::FP32 && parameterType != DataType::FP16 && parameterType != DataType::BF16)
        throw std::invalid_argument(label + "parameter_data_type must be fp32, fp16 or bf16, but it is " + Kavo::dataTypeName(parameterType) +
                                    ".");
    const DataType dataType = first.getDataType();
    if (dataType != DataType::FP32 && dataType != DataType::FP64 && dataType != DataType::FP16 && dataType != DataType::BF16)
        throw std::invalid_argument(label + "feature_input must be fp32, fp64, fp16 or bf16, but it is " + Kavo::dataTypeName(dataType) + ".");
    // Called for its checks; the returned count is not needed here.
    RMSNorm::checkedFeatureCount(shape, "normalizedShape");
    checkNormalizedShapeFits("RMSNorm", shape, featureDimensions);

    validateEpilogueAtBuild(_epilogue, _epilogueInputs, RMSNorm::epilogueNames(), _featureInputs.size());
    if (ragged) {
        // Each auxiliary input has an entry in _epilogueInputs, but only ragged ones are in the
        // second list. Unequal sizes therefore reveal a plain tensor among them, for example two
        // inputs of which one is ragged.
        if (_raggedEpilogueInputs.size() != _epilogueInputs.size())
            throw std::invalid_argument(label + "with a ragged feature_input every epilogue input must be a kavo.RaggedTensor.");
        // The epilogue combines values token by token, so the auxiliary rows must line up with the
        // feature rows. Comparing the offsets and the maximum total is possible at build time,
        // before there is any data.
        for (const auto &[name, tensor] : _raggedEpilogueInputs)
            if (tensor.getOffsets() != _raggedFeatureInputs.front().getOffsets() ||
                tensor.getMaxTotalValues() != _raggedFeatureInputs.front().getMaxTotalValues())
                throw std::invalid_argument(label + "epilogue input " + name +
                                            " must share the exact row partition of feature_input.");
    } else if (!_raggedEpilogueInputs.empty()) {
        throw std::invalid_argument(label + "ragged epilogue inputs require a ragged feature_input.");
    }

    RMSNorm layer;
    layer._epsilon = epsilon;
    layer._parameterDataType = parameterType;
    layer._normalizedShape = shape;
    layer._epilogue = _epilogue;
    layer._epilogueInputs = _epilogueInputs;
    layer._raggedEpilogueInputs = _raggedEpilogueInputs;
    // Weights default to 1, so an untrained layer leaves the normalized values unscaled.
    layer.addParameter(makeLayerParameter("weights", shape, parameterType, _weightsInitializer ? _weightsInitializer : constantInitializer(1.0f),
                                          _weightsOptimizer));
    layer._initialized = true;
    for (size_t i = 0; i < _featureInputs.size(); ++i) {
        // Normalization changes neither shape nor type, so each output mirrors its input.
        const Tensor output(_featureInputs[i].getDataType(), _featureInputs[i].getDimensions());
        layer.addConnection(_featureInputs[i], output);
        if (ragged) {
            layer._raggedFeatureInputs.push_back(_raggedFeatureInputs[i]);
            // withValues() pairs the new values with the input's row partition, so the ragged
            // output keeps the input's rows.
            layer._raggedFeatureOutputs.push_back(_raggedFeatureInputs[i].withValues(output));
            // The offsets are an input of their own, so they too need an entry that leads to an
            // output.
            layer._outputTensorFromInputTensor[_raggedFeatureInputs[i].getOffsets()] = output;
        }
    }
    // Epilogue tensors feed the single connection; they may be what the epilogue reads however
    // the framework sees them, so their shapes are the expression's to check when it is compiled.
    for (const auto &[name, tensor] : layer._epilogueInputs)
        layer._outputTensorFromInputTensor[tensor] = layer._featureOutputs.front();
    // Joins the network last, once the parameters, connections and lookup entries are complete.
    layer.addToNetwork(_network.value());
    return layer;
}

// Lists the feature values, then the ragged offsets, then the epilogue values. The offsets of
// ragged epilogue inputs are not added, because build() has made sure that they match those of the
// feature input.
std::vector<Tensor> RMSNorm::getAllInputTensors() const {
    std::vector<Tensor> inputs = _featureInputs;
    for (const RaggedTensor &ragged : _raggedFeatureInputs)
        inputs.push_back(ragged.getOffsets());
    for (const auto &[name, tensor] : _epilogueInputs)
        inputs.push_back(tensor);
    return inputs;
}

// Offsets and epilogue inputs are not feature inputs of a connection, so they are answered here,
// and the remaining tensors go to the base class.
int RMSNorm::getConnectionType(Tensor tensor) const {
    for (const RaggedTensor &ragged : _raggedFeatureInputs)
        if (ragged.getOffsets() == tensor)
            return 0;
    for (const auto &[name, input] : _epilogueInputs)
        if (input == tensor)
            return 0;
    return MultiConnectionLayer::getConnectionType(tensor);
}

uint64_t RMSNorm::getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const {
    return isRagged() ? raggedLayerOutputBytes(_featureOutputs, {}, batchSize) : MultiConnectionLayer::getFeatureOutputMemRequirementInBytes(batchSize);
}

// The output size comes from the virtual method above, so ragged layers are counted by their own
// rule here too.
uint64_t RMSNorm::getMemRequirementInBytes(uint32_t batchSize) const {
    return trainableLayerMemoryBytes(getFeatureOutputMemRequirementInBytes(batchSize), _parameters);
}

nlohmann::json RMSNorm::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["connections"] = connectionsJson(_featureInputs, _featureOutputs, _raggedFeatureInputs);
    j["normalized_shape"] = _normalizedShape;
    j["epsilon"] = _epsilon;
    j["parameter_data_type"] = KavoImplementation::TensorDescriptor::getElementTypeName(_parameterDataType);
    writeEpilogueJson(j, _epilogue, epilogueNames(), _epilogueInputs);
    // writeEpilogueJson() is given just the values tensors, so the row partitions are stored
    // separately, keyed by name. The key is left out when there are none, and the loader accepts
    // its absence.
    if (!_raggedEpilogueInputs.empty()) {
        nlohmann::json partitions = nlohmann::json::array();
        for (const auto &[name, tensor] : _raggedEpilogueInputs) {
            nlohmann::json partition{{"name", name}};
            describeRaggedInput(partition, tensor);
            partitions.push_back(std::move(partition));
        }
        j["ragged_epilogue_inputs"] = std::move(partitions);
    }
    j["parameters"] = parametersJson(_parameters);
    return j;
}

std::shared_ptr<KavoImplementation::Layer> RMSNorm::stamp(StampContext &context) const {
    TrailingNormalization normalization;
    normalization.layerType = getLayerType();
    // Not centered and without biases: the values are divided by their root mean square without
    // subtracting the mean. For {3, 4} the mean square is 12.5, so with weights of 1 the result is
    // about {0.85, 1.13}.
    normalization.centered = false;
    normalization.hasBiases = false;
    // Only the number of trailing dimensions is passed on, so a shape of {16, 64} becomes rank 2.
    normalization.normalizedRank = _normalizedShape.size();
    normalization.epsilon = _epsilon;
    normalization.ragged = isRagged();
    normalization.numConnections = static_cast<uint32_t>(_featureInputs.size());
    normalization.epilogue = _epilogue;
    normalization.epilogueNames = epilogueNames();
    normalization.epilogueInputNames = epilogueInputNames(_epilogueInputs);
    return stampTrailingNormalization(normalization, _parameters, *this, context);
}

namespace {

// Registers the loader during static initialization. The calls inside follow the Builder's order:
// feature inputs, then settings, then epilogue inputs, and the expression after them.
const bool rmsNormLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "r_m_s_norm", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        RMSNorm::Builder builder;
        builder.network(loader.network());
        for (const LoadedFeatureInput &input : loadConnectionInputs(layer, loader)) {
            if (input.ragged.has_value())
                builder.featureInput(input.ragged.value());
            else
                builder.featureInput(input.values);
        }
        // The saved shape is the one build() resolved, so the last-dimension default does not come
        // into play on reload.
        builder.normalizedShape(dimensionsField(layer, "normalized_shape"));
        builder.epsilon(typedField<double>(layer, "epsilon")).parameterDataType(dataTypeField(layer, "parameter_data_type"));
        LoadedEpilogue epilogue = loadEpilogueJson(layer, loader, RMSNorm::epilogueNames());
        // Indexed by input name, because the partitions are stored apart from the epilogue inputs
        // they belong to.
        std::map<std::string, nlohmann::json> partitions;
        if (layer.contains("ragged_epilogue_inputs"))
            for (const nlohmann::json &partition : layer.at("ragged_epilogue_inputs"))
                partitions[requiredField(partition, "name").get<std::string>()] = partition;
        // An input with a saved partition is rebuilt as a ragged tensor around its loaded values;
        // the others use the plain overload.
        for (const auto &[name, tensor] : epilogue.inputs) {
            auto partition = partitions.find(name);
            if (partition == partitions.end())
                builder.epilogueInput(name, tensor);
            else
                builder.epilogueInput(name, loadRaggedInput(partition->second, loader, tensor).value());
        }
        if (epilogue.epilogue.has_value())
            builder.epilogue(epilogue.epilogue.value());
        builder.weightsInitializer(savedParameterInitializer(layer, "weights"));
        // A null result means that no optimizer was saved for the weights, and the builder's is
        // then left unset.
        if (std::shared_ptr<Optimizer> optimizer = savedParameterOptimizer(layer, "weights"))
            builder.weightsOptimizer(optimizer);
        bindConnectionOutputs(layer, loader, builder.build().getFeatureOutputs());
    });

}  // namespace
}  // namespace Kavo
