/*
 * Builds, stamps, saves and reloads layer normalization for dense and ragged inputs. build()
 * resolves the normalized shape, checks it against the feature dimensions, and creates parameters
 * of that shape shared by all connections. Ragged inputs travel as two tensors: the values go
 * through the ordinary connections, while the offsets are tracked separately and reported by the
 * input and connection queries. stamp() only fills in a description and leaves the computation to
 * the shared trailing-normalization code.
 */
#include "DeepLearning/Api/Layers/Utility/LayerNorm.h"

#include <cmath>
#include <stdexcept>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Learning/ConvolutionStamping.h"
#include "DeepLearning/Api/Layers/Learning/LearningLayerSupport.h"
#include "DeepLearning/Api/Layers/Learning/NormalizationStamping.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedLayerSupport.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

namespace {

// The accepted input types; integer types, for example, are refused by build().
bool isNormalizableType(DataType dataType) {
    return dataType == DataType::FP32 || dataType == DataType::FP64 || dataType == DataType::FP16 || dataType == DataType::BF16;
}

}  // namespace

uint64_t LayerNorm::checkedFeatureCount(const std::vector<uint64_t> &shape, const std::string &label) {
    return checkedNormalizedFeatureCount("LayerNorm", shape, label);
}

LayerNorm::Builder &LayerNorm::Builder::epsilon(double epsilon) KAVO_SET_ONCE(_epsilon, epsilon)
LayerNorm::Builder &LayerNorm::Builder::parameterDataType(DataType dataType) KAVO_SET_ONCE(_parameterDataType, dataType)

LayerNorm LayerNorm::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(!_featureInputs.empty());
    const Tensor &first = _featureInputs.front();
    // The builder refuses to mix dense and ragged inputs, so one non-empty list decides for all
    // connections.
    const bool ragged = !_raggedFeatureInputs.empty();
    // The values of a ragged input start with the packed row axis, which is not a feature
    // dimension. Values of [1000, 64] leave [64], so the default shape and the fit check below see
    // only the per-token dimensions.
    std::vector<uint64_t> featureDimensions = first.getDimensions();
    if (ragged)
        featureDimensions.erase(featureDimensions.begin());
    std::vector<uint64_t> shape = _normalizedShape;
    // An empty shape means that none was set, and the last feature dimension is used: [10, 64]
    // gives {64}. Ragged values with only the row axis have no feature dimension left and are
    // refused.
    if (shape.empty()) {
        if (featureDimensions.empty())
            throw std::invalid_argument("LayerNorm instance: feature_input must have at least one feature dimension.");
        shape = {featureDimensions.back()};
    }
    const double epsilon = _epsilon.value_or(1e-5);
    // Written as a negation so that NaN is refused too.
    if (!(epsilon > 0.0))
        throw std::invalid_argument("LayerNorm instance: epsilon must be > 0.");
    const DataType parameterType = _parameterDataType.value_or(DataType::FP32);
    if (parameterType != DataType::FP32)
        throw std::invalid_argument("LayerNorm instance: parameter_data_type must be fp32, but it is " + Kavo::dataTypeName(parameterType) + ".");
    if (!isNormalizableType(first.getDataType()))
        throw std::invalid_argument("LayerNorm instance: feature_input must be fp32, fp64, fp16 or bf16, but it is " +
                                    Kavo::dataTypeName(first.getDataType()) + ".");
    // The setter has already checked an explicit shape, but the default derived above has not been
    // through it; this catches a last dimension of 0, for instance.
    LayerNorm::checkedFeatureCount(shape, "normalizedShape");
    checkNormalizedShapeFits("LayerNorm", shape, featureDimensions);

    LayerNorm layer;
    layer._normalizedShape = shape;
    layer._epsilon = epsilon;
    layer._parameterDataType = parameterType;
    // Weights and biases have one element per normalized position, not per channel: a shape of
    // [10, 64] gives 640 of each.
    layer.addParameter(makeLayerParameter("weights", shape, parameterType, _weightsInitializer ? _weightsInitializer : constantInitializer(1.0f),
                                          _weightsOptimizer));
    layer.addParameter(makeLayerParameter("biases", shape, parameterType, _biasesInitializer ? _biasesInitializer : constantInitializer(0.0f),
                                          _biasesOptimizer));
    layer._initialized = true;
    for (size_t i = 0; i < _featureInputs.size(); ++i) {
        const Tensor output(_featureInputs[i].getDataType(), _featureInputs[i].getDimensions());
        layer.addConnection(_featureInputs[i], output);
        if (ragged) {
            // Pushed in the same loop as the connections, so index i means the same input in the
            // dense and ragged lists.
            layer._raggedFeatureInputs.push_back(_raggedFeatureInputs[i]);
            // The output takes over the input's row partition and replaces only the values,
            // because normalization does not change the row lengths.
            layer._raggedFeatureOutputs.push_back(_raggedFeatureInputs[i].withValues(output));
            // Maps the offsets to this connection's output as well, so a lookup that starts from
            // the offsets tensor finds it.
            layer._outputTensorFromInputTensor[_raggedFeatureInputs[i].getOffsets()] = output;
        }
    }
    layer.addToNetwork(_network.value());
    return layer;
}

// Values come first and offsets after them: two ragged inputs give values 0, values 1, offsets 0,
// offsets 1. Dense layers return just the feature inputs.
std::vector<Tensor> LayerNorm::getAllInputTensors() const {
    std::vector<Tensor> inputs = _featureInputs;
    for (const RaggedTensor &ragged : _raggedFeatureInputs)
        inputs.push_back(ragged.getOffsets());
    return inputs;
}

// Offsets are not among the feature inputs, so they are recognized here before the base class is
// asked about any other tensor.
int LayerNorm::getConnectionType(Tensor tensor) const {
    for (const RaggedTensor &ragged : _raggedFeatureInputs)
        if (ragged.getOffsets() == tensor)
            return 0;
    return MultiConnectionLayer::getConnectionType(tensor);
}

// Ragged values already include the packed row axis in their dimensions, so their size is computed
// by the ragged helper rather than by the base class.
uint64_t LayerNorm::getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const {
    return isRagged() ? raggedLayerOutputBytes(_featureOutputs, {}, batchSize) : MultiConnectionLayer::getFeatureOutputMemRequirementInBytes(batchSize);
}

uint64_t LayerNorm::getMemRequirementInBytes(uint32_t batchSize) const {
    return trainableLayerMemoryBytes(getFeatureOutputMemRequirementInBytes(batchSize), _parameters);
}

// The normalized shape is saved as resolved, so it is present even when the caller relied on the
// default.
nlohmann::json LayerNorm::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["connections"] = connectionsJson(_featureInputs, _featureOutputs, _raggedFeatureInputs);
    j["normalized_shape"] = _normalizedShape;
    j["epsilon"] = _epsilon;
    j["parameter_data_type"] = KavoImplementation::TensorDescriptor::getElementTypeName(_parameterDataType);
    j["parameters"] = parametersJson(_parameters);
    return j;
}

std::shared_ptr<KavoImplementation::Layer> LayerNorm::stamp(StampContext &context) const {
    TrailingNormalization normalization;
    normalization.layerType = getLayerType();
    normalization.centered = true;
    normalization.hasBiases = true;
    // Only the number of trailing axes is passed on: a normalized shape of [10, 64] gives 2.
    normalization.normalizedRank = _normalizedShape.size();
    normalization.epsilon = _epsilon;
    normalization.ragged = isRagged();
    normalization.numConnections = static_cast<uint32_t>(_featureInputs.size());
    return stampTrailingNormalization(normalization, _parameters, *this, context);
}

namespace {

// The registration runs as this constant is initialized. The loader replays the saved settings
// through the builder, so a loaded layer passes the same checks as a new one.
const bool layerNormLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "layer_norm", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        LayerNorm::Builder builder;
        builder.network(loader.network());
        for (const LoadedFeatureInput &input : loadConnectionInputs(layer, loader)) {
            // The overload chosen here decides whether the layer is ragged; passing only the
            // values of a ragged input would lose its offsets.
            if (input.ragged.has_value())
                builder.featureInput(input.ragged.value());
            else
                builder.featureInput(input.values);
        }
        builder.normalizedShape(dimensionsField(layer, "normalized_shape"));
        builder.epsilon(typedField<double>(layer, "epsilon")).parameterDataType(dataTypeField(layer, "parameter_data_type"));
        builder.weightsInitializer(savedParameterInitializer(layer, "weights"));
        // The optimizer setter is called only when one was saved for the parameter.
        if (std::shared_ptr<Optimizer> optimizer = savedParameterOptimizer(layer, "weights"))
            builder.weightsOptimizer(optimizer);
        builder.biasesInitializer(savedParameterInitializer(layer, "biases"));
        if (std::shared_ptr<Optimizer> optimizer = savedParameterOptimizer(layer, "biases"))
            builder.biasesOptimizer(optimizer);
        bindConnectionOutputs(layer, loader, builder.build().getFeatureOutputs());
    });

}  // namespace
}  // namespace Kavo
