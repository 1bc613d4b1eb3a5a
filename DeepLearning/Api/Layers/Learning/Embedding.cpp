/*
 * Builds, saves, reloads and stamps a layer that turns integer token ids into rows of one weights
 * table. Builder::build() checks the whole description first, then creates the table and one
 * output per input and adds the layer to the network. architectureJson() and stamp() read the
 * fields that build() set, and the loader registered at the end passes saved fields through the
 * same builder, so the same checks apply. A ragged input takes part as its values tensor, with its
 * offsets as an additional input.
 */
#include "DeepLearning/Api/Layers/Learning/Embedding.h"

#include <stdexcept>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Learning/ConvolutionStamping.h"
#include "DeepLearning/Api/Layers/Learning/LearningLayerSupport.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedLayerSupport.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Learning/EmbeddingLayer.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {

namespace {

using KavoImplementation::multiplyChecked;

const char *const LABEL = "Embedding instance: ";

// An allow list: floating types, booleans and data types added later fall to the default and are
// refused as token ids.
bool isIndexType(DataType dataType) {
    switch (dataType) {
        case DataType::INT8:
        case DataType::INT16:
        case DataType::INT32:
        case DataType::INT64:
        case DataType::UINT8:
        case DataType::UINT16:
        case DataType::UINT32:
        case DataType::UINT64: return true;
        default: return false;
    }
}

}  // namespace

// Both featureInput overloads call this, the ragged one with its values tensor. The initialization
// check comes first because the data type and dimensions are read from the tensor afterwards.
void Embedding::validateIndexTensor(const Tensor &tensor, const std::string &what) {
    KAVO_CHECK(tensor.isInitialized());
    if (!isIndexType(tensor.getDataType()))
        throw std::invalid_argument("Embedding " + what + " must hold integer token ids (int8 to int64 or uint8 to uint64), but its data type is " +
                                    Kavo::dataTypeName(tensor.getDataType()) + ".");
    if (tensor.getDimensions().empty())
        throw std::invalid_argument("Embedding " + what + " must have at least one dimension.");
}

Embedding::Builder &Embedding::Builder::embeddingDimension(uint64_t embeddingDimension)
    KAVO_SET_ONCE(_embeddingDimension, embeddingDimension)
Embedding::Builder &Embedding::Builder::sparseGradients(bool sparseGradients)
    KAVO_SET_ONCE(_sparseGradients, sparseGradients)

Embedding Embedding::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(!_featureInputs.empty());
    KAVO_CHECK(_vocabularySize.has_value());
    KAVO_CHECK(_embeddingDimension.has_value());
    const uint64_t vocabulary = _vocabularySize.value(), dimension = _embeddingDimension.value();
    if (vocabulary == 0)
        throw std::invalid_argument(std::string(LABEL) + "vocabulary_size must be > 0.");
    if (dimension == 0)
        throw std::invalid_argument(std::string(LABEL) + "embedding_dim must be > 0.");
    // Valid indices are 0 to vocabulary - 1: with a vocabulary of 100, 99 passes and 100 throws.
    if (_paddingIndex.has_value() && _paddingIndex.value() >= vocabulary)
        throw std::invalid_argument(std::string(LABEL) + "padding_index " + std::to_string(_paddingIndex.value()) +
                                    " must be < vocabulary_size " + std::to_string(vocabulary) + ".");
    const DataType weightsType = _weightsDataType.value_or(DataType::FP32);
    if (weightsType != DataType::FP32 && weightsType != DataType::FP16 && weightsType != DataType::BF16)
        throw std::invalid_argument(std::string(LABEL) + "weights_data_type must be fp32, fp16 or bf16, but it is " +
                                    Kavo::dataTypeName(weightsType) + ".");
    // The product itself is discarded; just the overflow flag matters. 2^40 tokens of 2^30
    // elements would need 2^70, which does not fit in 64 bits.
    bool overflowed = false;
    multiplyChecked(vocabulary, dimension, overflowed);
    if (overflowed)
        throw std::invalid_argument(std::string(LABEL) + "the table of vocabulary_size x embedding_dim elements is too large.");

    Embedding layer;
    layer._vocabularySize = vocabulary;
    layer._embeddingDimension = dimension;
    layer._weightsDataType = weightsType;
    layer._paddingIndex = _paddingIndex;
    layer._sparseGradients = _sparseGradients.value_or(true);
    layer.addParameter(makeLayerParameter("weights", {vocabulary, dimension}, weightsType, _weightsInitializer, _weightsOptimizer));
    layer._initialized = true;
    const bool ragged = !_raggedFeatureInputs.empty();
    // An input of dimensions [128] with an embedding dimension of 512 gets an output of [128,
    // 512]. _raggedFeatureInputs[i] belongs to _featureInputs[i] because the builder appends to
    // both lists together and refuses a mix of dense and ragged inputs.
    for (size_t i = 0; i < _featureInputs.size(); ++i) {
        std::vector<uint64_t> dimensions = _featureInputs[i].getDimensions();
        dimensions.push_back(dimension);
        const Tensor output(weightsType, dimensions);
        layer.addConnection(_featureInputs[i], output);
        if (ragged) {
            layer._raggedFeatureInputs.push_back(_raggedFeatureInputs[i]);
            layer._raggedFeatureOutputs.push_back(_raggedFeatureInputs[i].withValues(output));
            // addConnection was given the values tensor, so the offsets need their own entry to
            // lead to this output.
            layer._outputTensorFromInputTensor[_raggedFeatureInputs[i].getOffsets()] = output;
        }
    }
    layer.addToNetwork(_network.value());
    return layer;
}

// Offsets follow the feature inputs in the same order: two ragged connections give values 0,
// values 1, offsets 0, offsets 1. A dense layer returns its feature inputs alone.
std::vector<Tensor> Embedding::getAllInputTensors() const {
    std::vector<Tensor> inputs = _featureInputs;
    for (const RaggedTensor &ragged : _raggedFeatureInputs)
        inputs.push_back(ragged.getOffsets());
    return inputs;
}

// The offsets were not given to addConnection, so they are recognised here and reported as inputs
// (0).
int Embedding::getConnectionType(Tensor tensor) const {
    for (const RaggedTensor &ragged : _raggedFeatureInputs)
        if (ragged.getOffsets() == tensor)
            return 0;
    return MultiConnectionLayer::getConnectionType(tensor);
}

uint64_t Embedding::getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const {
    return isRagged() ? raggedLayerOutputBytes(_featureOutputs, {}, batchSize) : MultiConnectionLayer::getFeatureOutputMemRequirementInBytes(batchSize);
}

uint64_t Embedding::getMemRequirementInBytes(uint32_t batchSize) const {
    return trainableLayerMemoryBytes(getFeatureOutputMemRequirementInBytes(batchSize), _parameters);
}

nlohmann::json Embedding::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["connections"] = connectionsJson(_featureInputs, _featureOutputs, _raggedFeatureInputs);
    j["vocabulary_size"] = _vocabularySize;
    j["embedding_dim"] = _embeddingDimension;
    j["weights_data_type"] = KavoImplementation::TensorDescriptor::getElementTypeName(_weightsDataType);
    // Null stands for no padding index, which keeps it distinct from index 0; the loader requires
    // the key and tests it for null.
    j["padding_index"] = _paddingIndex.has_value() ? nlohmann::json(_paddingIndex.value()) : nlohmann::json();
    j["sparse_gradients"] = _sparseGradients;
    j["parameters"] = parametersJson(_parameters);
    return j;
}

std::shared_ptr<KavoImplementation::Layer> Embedding::stamp(StampContext &context) const {
    KavoImplementation::EmbeddingLayer::Settings settings;
    settings.vocabularySize = _vocabularySize;
    settings.embeddingDimension = _embeddingDimension;
    settings.paddingIndex = _paddingIndex;
    settings.sparseGradients = _sparseGradients;
    settings.ragged = isRagged();
    settings.numConnections = static_cast<uint32_t>(_featureInputs.size());
    // The first input stands for all connections here. The builder has made sure that their value
    // dimensions, batch sizes and offsets types agree.
    if (isRagged())
        settings.maxValuesPerRow = maxValuesPerRowOf(_raggedFeatureInputs.front());
    return std::make_shared<KavoImplementation::EmbeddingLayer>(settings, _parameters, trainableLayerSettings(*this, context));
}

namespace {

const bool embeddingLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "embedding", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        Embedding::Builder builder;
        builder.network(loader.network());
        for (const LoadedFeatureInput &input : loadConnectionInputs(layer, loader)) {
            if (input.ragged.has_value())
                builder.featureInput(input.ragged.value());
            else
                builder.featureInput(input.values);
        }
        builder.vocabularySize(typedField<uint64_t>(layer, "vocabulary_size"));
        builder.embeddingDimension(typedField<uint64_t>(layer, "embedding_dim"))
            .sparseGradients(typedField<bool>(layer, "sparse_gradients"));
        builder.weightsDataType(dataTypeField(layer, "weights_data_type"));
        const nlohmann::json &padding = requiredField(layer, "padding_index");
        if (!padding.is_null())
            builder.paddingIndex(typedField<uint64_t>(layer, "padding_index"));
        builder.weightsInitializer(savedParameterInitializer(layer, "weights"));
        // Without a saved optimizer the setter is not called and the builder's optimizer stays
        // null.
        if (std::shared_ptr<Optimizer> optimizer = savedParameterOptimizer(layer, "weights"))
            builder.weightsOptimizer(optimizer);
        // The built layer is a temporary that lives until the end of this statement, so its
        // outputs are bound within it.
        bindConnectionOutputs(layer, loader, builder.build().getFeatureOutputs());
    });

}  // namespace
}  // namespace Kavo
