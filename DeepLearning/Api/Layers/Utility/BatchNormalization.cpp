/*
 * Builds batch normalization layers, turns them into executable layers and restores them from
 * saved architectures. build() creates four per-channel parameters and adds the layer to the
 * network; stamp() then describes the computation as expressions that look those parameters up by
 * name, so the names in both places must agree. A training pass normalises with batch statistics
 * and emits updates for the running ones, which the other passes read. One set of parameters
 * serves all input connections. The loader goes through the same Builder, so a restored layer
 * meets the same checks.
 */
#include "DeepLearning/Api/Layers/Utility/BatchNormalization.h"

#include <stdexcept>

#include "DeepLearning/Api/Layers/Learning/ConvolutionStamping.h"
#include "DeepLearning/Api/Layers/Learning/LearningLayerSupport.h"
#include "DeepLearning/Api/Layers/Learning/NormalizationStamping.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

using KavoImplementation::Expression;
using KavoImplementation::TrainableExpressionLayer;

// Only the first input is examined here, because featureInput() has already required every later
// one to match its data type and dimensions.
BatchNormalization BatchNormalization::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(!_featureInputs.empty());
    BatchNormalization layer;
    const std::vector<Tensor> inputs = _featureInputs;
    // The defaults are resolved now, so a built layer holds actual numbers and architectureJson()
    // writes them instead of null.
    layer._exponentialRunningAverageFactor = _exponentialRunningAverageFactor.value_or(0.05);
    layer._epsilon = _epsilon.value_or(0.0001);
    const std::vector<uint64_t> inputDims = inputs.front().getDimensions();
    KAVO_CHECK(!inputDims.empty());
    const DataType dataType = inputs.front().getDataType();
    if (dataType != DataType::FP32 && dataType != DataType::FP16 && dataType != DataType::BF16 && dataType != DataType::FP64)
        throw std::invalid_argument("BatchNormalization feature_input must be fp32, fp64, fp16 or bf16.");

    struct Row {
        const char *name;
        float value;
        bool trainable;
    };
    // These starting values make an untrained layer nearly the identity at inference: with the
    // default epsilon, y = (x - 0) / sqrt(1 + 0.0001) * 1 + 0.
    for (const Row &row : {Row{"weights", 1.0f, true}, Row{"biases", 0.0f, true}, Row{"running_mean", 0.0f, false},
                           Row{"running_variance", 1.0f, false}}) {
        // The running statistics get no optimizer: they change through the parameter updates of
        // the training pass, not through gradients.
        std::shared_ptr<Optimizer> optimizer = row.trainable ? _layerOptimizer : nullptr;
        // API dimensions leave out the batch, so entry 0 is the channel count: an input of
        // [8,32,32] gives four parameters of shape [8].
        layer.addParameter(makeLayerParameter(row.name, {inputDims[0]}, DataType::FP32, constantInitializer(row.value), optimizer,
                                              row.trainable));
    }
    layer._initialized = true;
    // Each input gets a fresh output tensor of its own with the same type and dimensions, in input
    // order; the loader relies on that order when it binds saved outputs.
    for (const Tensor &input : inputs)
        layer.addConnection(input, Tensor(input.getDataType(), input.getDimensions()));
    layer.addToNetwork(_network.value());
    return layer;
}

uint64_t BatchNormalization::getMemRequirementInBytes(uint32_t batchSize) const {
    return trainableLayerMemoryBytes(getFeatureOutputMemRequirementInBytes(batchSize), _parameters);
}

nlohmann::json BatchNormalization::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["inputs"] = tensorsJson(_featureInputs);
    j["outputs"] = tensorsJson(_featureOutputs);
    j["exponential_running_average_factor"] = _exponentialRunningAverageFactor.has_value()
                                                  ? nlohmann::json(_exponentialRunningAverageFactor.value())
                                                  : nlohmann::json();
    j["epsilon"] = _epsilon.has_value() ? nlohmann::json(_epsilon.value()) : nlohmann::json();
    j["parameters"] = parametersJson(_parameters);
    return j;
}

// The build function captures the factor and epsilon by value, so the stamped layer does not refer
// back to this object for them.
std::shared_ptr<KavoImplementation::Layer> BatchNormalization::stamp(StampContext &context) const {
    TrainableExpressionLayer::Definition definition;
    definition.layerType = getLayerType();
    const uint32_t connections = static_cast<uint32_t>(_featureInputs.size());
    definition.numInputs = connections;
    definition.numOutputs = connections;
    definition.differentiableInputs.assign(connections, true);
    // Connection i reads input i and writes output i. The build function below describes one such
    // pair, which is why it looks only at inputs[0].
    for (uint32_t i = 0; i < connections; ++i)
        definition.connections.push_back({{i}, i});
    definition.outputDescriptor = [](const std::vector<KavoImplementation::TensorDescriptor> &inputs) { return inputs.at(0); };
    definition.trainingDiffers = true;
    definition.auxiliaries = {exampleValidityMask()};
    const double factor = _exponentialRunningAverageFactor.value_or(0.05);
    const double epsilon = _epsilon.value_or(0.0001);
    definition.build = [factor, epsilon](const TrainableExpressionLayer::BuildContext &build) {
        const Expression &x = build.inputs[0];
        const std::vector<uint64_t> shape = build.inputDescriptors[0].getDimensions();
        const DataType dataType = build.inputDescriptors[0].getDataType();
        const DataType compute = reductionComputeType(dataType);
        // Size 1 on every axis but the channel lets a [C] parameter broadcast over the data:
        // [N,8,32,32] gives [1,8,1,1].
        std::vector<uint64_t> channelShape(shape.size(), 1);
        channelShape[1] = shape.size() > 1 ? shape[1] : 1;
        if (shape.size() == 1)
            channelShape = {shape[0]};
        // [N, C] inputs reduce over the batch only; [N] (no channel axis) cannot occur.
        auto perChannel = [&](const std::string &name) { return build.parameter(name).reshape(channelShape); };
        Expression normalized;
        TrainableExpressionLayer::Forward forward;
        if (build.training) {
            // The statistics over the examples the mask keeps and the normalized value, in one stage.
            const Expression &mask = build.auxiliaries.at("__validity");
            normalized = Expression::batchNormalization(x, mask, epsilon);
            // Outputs 2 and 3 of the same node are the batch mean and the biased variance, so the
            // running updates reuse the statistics that normalised the data.
            const Expression mean(normalized.node(), 2), variance(normalized.node(), 3);
            // Values each example contributes per channel: 32 * 32 = 1024 for [N,8,32,32], and 1
            // for [N,C], where the loop does not run.
            uint64_t cells = 1;
            for (uint64_t axis = 2; axis < shape.size(); ++axis)
                cells *= shape[axis];
            std::vector<uint64_t> allAxes(shape.size());
            for (uint64_t axis = 0; axis < shape.size(); ++axis)
                allAxes[axis] = axis;
            // Masked-out examples do not count: 3 valid examples of 25 cells each give 75,
            // whatever the physical batch size.
            const Expression count = mask.reduce_sum(allAxes, {}, compute) * static_cast<double>(cells);
            // Turns the biased variance into the unbiased one, here by 75 / 74. With a count of 1
            // or less the divisor would be zero or negative, so the biased value is kept.
            const Expression unbiased = Expression::where(count.greaterThan(1.0), variance * count / (count - 1.0), variance);
            // The statistics go back from the broadcast shape to the stored one, [1,8,1,1] to [8].
            const std::vector<uint64_t> flat{channelShape.size() == 1 ? channelShape[0] : channelShape[1]};
            const DataType statisticsType = build.parameterDescriptors.at("running_mean").getDataType();
            // With factor 0.05, a running mean of 0 and a batch mean of 2 give 0 * 0.95 + 2 * 0.05
            // = 0.1. The result is converted to the parameter's own type, since the arithmetic may
            // use another one.
            forward.parameterUpdates = {
                {"running_mean",
                 (build.parameter("running_mean") * (1.0 - factor) + mean.reshape(flat) * factor).withOutputDType(statisticsType)},
                {"running_variance", (build.parameter("running_variance") * (1.0 - factor) + unbiased.reshape(flat) * factor)
                                         .withOutputDType(statisticsType)}};
        } else {
            // The statistics in the compute type: fp64 data is normalised in fp64 throughout (its
            // square root too), fp32 statistics widening exactly.
            auto statistic = [&](const std::string &name) {
                const Expression value = perChannel(name);
                return build.parameterDescriptors.at(name).getDataType() == compute ? value : value.cast(compute);
            };
            // Epsilon keeps the divisor above zero for a constant channel: variance 0 with epsilon
            // 0.0001 divides by 0.01.
            normalized = (x - statistic("running_mean")) / (statistic("running_variance") + epsilon).sqrt();
        }
        // Both modes share this scale and shift. The conversion restores the input's type, which
        // the output descriptor promises.
        forward.output = (normalized * perChannel("weights") + perChannel("biases")).withOutputDType(dataType);
        return forward;
    };
    return std::make_shared<TrainableExpressionLayer>(std::move(definition), _parameters, trainableLayerSettings(*this, context));
}

namespace {

// Initialising this constant registers the loader as a side effect, under the key
// "batch_normalization".
const bool batchNormalizationLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "batch_normalization", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        BatchNormalization::Builder builder;
        builder.network(loader.network());
        for (const nlohmann::json &input : requiredField(layer, "inputs"))
            builder.featureInput(loader.tensor(input));
        // The field must be present but may be null; then the setter is not called and build()
        // applies its default.
        const nlohmann::json &factor = requiredField(layer, "exponential_running_average_factor");
        if (!factor.is_null())
            builder.exponentialRunningAverageFactor(factor.get<double>());
        const nlohmann::json &epsilon = requiredField(layer, "epsilon");
        if (!epsilon.is_null())
            builder.epsilon(epsilon.get<double>());
        BatchNormalization built = builder.build();
        const nlohmann::json &outputs = requiredField(layer, "outputs");
        const std::vector<Tensor> tensors = built.getFeatureOutputs();
        // Outputs are matched by position, so a differing count would leave some saved output
        // unbound or index past the end.
        if (outputs.size() != tensors.size())
            throw std::runtime_error("Saved network architecture: a BatchNormalization layer has a different number of outputs.");
        for (size_t i = 0; i < tensors.size(); ++i)
            loader.bind(outputs[i], tensors[i]);
    });

}  // namespace
}  // namespace Kavo
