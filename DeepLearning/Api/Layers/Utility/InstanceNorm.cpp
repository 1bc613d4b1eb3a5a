/*
 * Builds, stamps, saves and reloads a layer that normalizes the spatial region of each example and
 * channel. The builder collects equally shaped inputs, and build() checks them, creates one
 * weights and one biases parameter shared by all connections, and adds the finished layer to the
 * network. stamp() turns that description into a trainable expression, with the gradient paths
 * declared per connection. architectureJson() writes the keys that the loader registered at the
 * end reads back through the same builder, so the two must change together.
 */
#include "DeepLearning/Api/Layers/Utility/InstanceNorm.h"

#include <stdexcept>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Learning/ConvolutionStamping.h"
#include "DeepLearning/Api/Layers/Learning/LearningLayerSupport.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedLayerSupport.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Learning/TrainableExpressionLayer.h"

namespace Kavo {

using KavoImplementation::Expression;
using KavoImplementation::TrainableExpressionLayer;

// Each call adds one connection. Later inputs are compared with the first, because build() derives
// the channel count and the parameter shapes from the first input alone.
InstanceNorm::Builder &InstanceNorm::Builder::featureInput(const Tensor &featureInput) {
    KAVO_CHECK(featureInput.isInitialized());
    _featureInputs.push_back(featureInput);
    if (_featureInputs.size() > 1) {
        KAVO_CHECK(_featureInputs.back().getDataType() == _featureInputs.front().getDataType());
        KAVO_CHECK(_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions());
    }
    return *this;
}

InstanceNorm::Builder &InstanceNorm::Builder::epsilon(double epsilon) KAVO_SET_ONCE(_epsilon, epsilon)
InstanceNorm::Builder &InstanceNorm::Builder::parameterDataType(DataType dataType)
    KAVO_SET_ONCE(_parameterDataType, dataType)

InstanceNorm InstanceNorm::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(!_featureInputs.empty());
    const std::string label = "InstanceNorm instance: ";
    const Tensor &first = _featureInputs.front();
    const std::vector<uint64_t> dimensions = first.getDimensions();
    // A lone channel axis leaves nothing to average over: [16] is refused, while [16, 100] has 16
    // channels with one spatial axis of 100.
    if (dimensions.size() < 2)
        throw std::invalid_argument(label + "feature_input must have dimensions [C, spatial...] with at least one spatial dimension, but "
                                            "its dimensions are " + dimensionsText(dimensions) + ".");
    const double epsilon = _epsilon.value_or(1e-5);
    // The negated comparison also refuses NaN, which a plain epsilon <= 0.0 test would let
    // through.
    if (!(epsilon > 0.0))
        throw std::invalid_argument(label + "epsilon must be > 0.");
    const DataType parameterType = _parameterDataType.value_or(DataType::FP32);
    if (parameterType != DataType::FP32)
        throw std::invalid_argument(label + "parameter_data_type must be fp32, but it is " + Kavo::dataTypeName(parameterType) + ".");
    const DataType dataType = first.getDataType();
    if (dataType != DataType::FP32 && dataType != DataType::FP64 && dataType != DataType::FP16 && dataType != DataType::BF16)
        throw std::invalid_argument(label + "feature_input must be fp32, fp64, fp16 or bf16, but it is " + Kavo::dataTypeName(dataType) + ".");

    InstanceNorm layer;
    layer._channelCount = dimensions[0];
    layer._epsilon = epsilon;
    layer._parameterDataType = parameterType;
    // The parameters have one element per channel, so an input of [3, 32, 32] gives weights and
    // biases of shape [3]. Without custom initializers they start at 1 and 0, which leaves the
    // normalized values unchanged.
    layer.addParameter(makeLayerParameter("weights", {dimensions[0]}, parameterType,
                                          _weightsInitializer ? _weightsInitializer : constantInitializer(1.0f), _weightsOptimizer));
    layer.addParameter(makeLayerParameter("biases", {dimensions[0]}, parameterType,
                                          _biasesInitializer ? _biasesInitializer : constantInitializer(0.0f), _biasesOptimizer));
    layer._initialized = true;
    for (const Tensor &input : _featureInputs)
        layer.addConnection(input, Tensor(input.getDataType(), input.getDimensions()));
    // Adding to the network comes after every check and connection, so a build() that throws
    // earlier does not add the layer.
    layer.addToNetwork(_network.value());
    return layer;
}

uint64_t InstanceNorm::getMemRequirementInBytes(uint32_t batchSize) const {
    return trainableLayerMemoryBytes(getFeatureOutputMemRequirementInBytes(batchSize), _parameters);
}

// Epsilon and the parameter type are written as resolved by build(), so a reloaded layer does not
// depend on the builder's defaults.
nlohmann::json InstanceNorm::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["connections"] = connectionsJson(_featureInputs, _featureOutputs, {});
    j["epsilon"] = _epsilon;
    j["parameter_data_type"] = KavoImplementation::TensorDescriptor::getElementTypeName(_parameterDataType);
    j["parameters"] = parametersJson(_parameters);
    return j;
}

std::shared_ptr<KavoImplementation::Layer> InstanceNorm::stamp(StampContext &context) const {
    TrainableExpressionLayer::Definition definition;
    definition.layerType = getLayerType();
    const uint32_t connections = static_cast<uint32_t>(_featureInputs.size());
    definition.numInputs = connections;
    definition.numOutputs = connections;
    definition.differentiableInputs.assign(connections, true);
    // Input i feeds output i and nothing else; the connections have only the parameters in common.
    for (uint32_t i = 0; i < connections; ++i)
        definition.connections.push_back({{i}, i});
    definition.outputDescriptor = [](const std::vector<KavoImplementation::TensorDescriptor> &inputs) { return inputs.at(0); };
    // The local copy lets the lambda below capture a plain value instead of this, so it does not
    // depend on the lifetime of this API object.
    const double epsilon = _epsilon;
    definition.build = [epsilon](const TrainableExpressionLayer::BuildContext &build) {
        const std::vector<uint64_t> shape = build.inputDescriptors[0].getDimensions();
        // The channel axis is at index 1 here because the stamped shape starts with the batch. For
        // [8, 3, 32, 32] the channel shape becomes [1, 3, 1, 1], which lines the three weights up
        // with axis 1 for broadcasting.
        std::vector<uint64_t> channelShape(shape.size(), 1);
        channelShape[1] = shape[1];
        // The rank minus two is the number of spatial axes, 2 for [8, 3, 32, 32], so batch and
        // channel stay outside the mean and variance. Scale and bias are passed as nullopt because
        // they are per channel and are applied in the next step.
        const Expression normalized = Expression::layerNorm(build.inputs[0], std::nullopt, std::nullopt, shape.size() - 2, epsilon);
        TrainableExpressionLayer::Forward forward;
        // The parameters are fp32 while the input may be fp16, bf16 or fp64, so the result is
        // given the input's type explicitly to match the declared output descriptor.
        forward.output = (normalized * build.parameter("weights").reshape(channelShape) + build.parameter("biases").reshape(channelShape))
                             .withOutputDType(build.inputDescriptors[0].getDataType());
        return forward;
    };
    return std::make_shared<TrainableExpressionLayer>(std::move(definition), _parameters, trainableLayerSettings(*this, context));
}

namespace {

// Initializing this constant performs the registration as a side effect; its value is not read
// here.
const bool instanceNormLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "instance_norm", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        InstanceNorm::Builder builder;
        builder.network(loader.network());
        for (const LoadedFeatureInput &input : loadConnectionInputs(layer, loader))
            builder.featureInput(input.values);
        builder.epsilon(typedField<double>(layer, "epsilon")).parameterDataType(dataTypeField(layer, "parameter_data_type"));
        builder.weightsInitializer(savedParameterInitializer(layer, "weights"));
        // A null result means no optimizer was saved for this parameter, and the builder's
        // optimizer is then left unset.
        if (std::shared_ptr<Optimizer> optimizer = savedParameterOptimizer(layer, "weights"))
            builder.weightsOptimizer(optimizer);
        builder.biasesInitializer(savedParameterInitializer(layer, "biases"));
        if (std::shared_ptr<Optimizer> optimizer = savedParameterOptimizer(layer, "biases"))
            builder.biasesOptimizer(optimizer);
        // The rebuilt outputs are bound to the saved connections in the order the inputs were
        // added.
        bindConnectionOutputs(layer, loader, builder.build().getFeatureOutputs());
    });

}  // namespace
}  // namespace Kavo
