/*
 * Turns a description of a 1-d, 2-d or 3-d convolution into an executable layer and estimates the
 * memory such layers need. Stamping fills a definition with the input and output wiring plus two
 * callbacks, one deriving the output shape and one building the expression in the order
 * convolution, biases, activation, epilogue, output type. Parameters are looked up by the names
 * "weights" and "biases", so the specifications passed in must carry exactly those. The estimates
 * are separate from stamping, and those that do checked arithmetic report UINT64_MAX on overflow.
 */
#include "DeepLearning/Api/Layers/Learning/ConvolutionStamping.h"

#include "DeepLearning/Api/Layers/Activations/Relu.h"
#include "DeepLearning/Api/Layers/Learning/LearningLayerSupport.h"
#include "DeepLearning/Api/Layers/TrainableLayer.h"
#include "DeepLearning/Api/Network/StampContext.h"
#include "DeepLearning/Implementation/Layers/Learning/TrainableExpressionLayer.h"
#include "DeepLearning/Implementation/Kernels/LibraryKernels.h"
#include "Utilities/Common/CheckedArithmetic.h"
#include "Utilities/Common/ThreadPool.h"

namespace Kavo {

using KavoImplementation::Expression;
using KavoImplementation::TensorDescriptor;
using KavoImplementation::TrainableExpressionLayer;
using KavoImplementation::addChecked;
using KavoImplementation::multiplyChecked;
using KavoImplementation::productChecked;

// Combines two sources: the shared training state belongs to the layer, so each stamp of that
// layer is handed the same one, while the seed, default optimizer and network belong to the
// particular stamping.
KavoImplementation::TrainableLayerSettings trainableLayerSettings(const TrainableLayer &layer, const StampContext &context) {
    KavoImplementation::TrainableLayerSettings settings;
    settings.sharedTrainingState = layer.getSharedTrainingState();
    settings.parameterSeed = context.parameterSeed;
    settings.defaultOptimizer = context.defaultOptimizer;
    settings.stampedNetwork = context.stampedNetwork;
    return settings;
}

namespace {

// [1, K, 1, ...]: a per-channel vector broadcast over the batch and the spatial axes.
std::vector<uint64_t> channelShape(uint64_t channels, size_t rank) {
    // With 64 channels and rank 5 this yields [1, 64, 1, 1, 1]. The rank must be at least 2,
    // because index 1 is written unconditionally.
    std::vector<uint64_t> shape(rank, 1);
    shape[1] = channels;
    return shape;
}

Expression convolutionExpression(const DenseConvolution &c, const Expression &x, const Expression &weights,
                                 const TensorDescriptor &input, const TensorDescriptor &weightsDescriptor) {
    // Only TF32 is passed on as an explicit compute type; any other setting becomes nullopt and
    // leaves the choice to the expression.
    const std::optional<DataType> compute =
        c.computeDataType == DataType::TF32 ? std::optional<DataType>(DataType::TF32) : std::nullopt;
    // One padding value per axis is handed over here, in the order depth, height, width, so 3-d
    // padding is symmetric. The 2-d case below passes separate leading and trailing values.
    if (c.spatialDims == 3)
        return Expression::conv3d(x, weights, c.strides[0], c.strides[1], c.strides[2], c.paddingBefore[0], c.paddingBefore[1],
                                  c.paddingBefore[2], compute, std::nullopt, c.groups);
    KavoImplementation::ConvolutionSpatial2d spatial;
    if (c.spatialDims == 2) {
        spatial.strideH = c.strides[0];
        spatial.strideW = c.strides[1];
        spatial.dilationH = c.dilations[0];
        spatial.dilationW = c.dilations[1];
        spatial.padTop = c.paddingBefore[0];
        spatial.padBottom = c.paddingAfter[0];
        spatial.padLeft = c.paddingBefore[1];
        spatial.padRight = c.paddingAfter[1];
        return Expression::conv2d(x, weights, spatial, compute, std::nullopt, c.groups);
    }
    // 1-d: [N, C, W] as [N, C, 1, W] with filters [K, C / groups, 1, S].
    spatial.strideW = c.strides[0];
    // Only the width settings are filled in; the height ones keep their defaults, as the inserted
    // height axis has size 1.
    spatial.dilationW = c.dilations[0];
    spatial.padLeft = c.paddingBefore[0];
    spatial.padRight = c.paddingAfter[0];
    // For example, input [8, 16, 100] becomes [8, 16, 1, 100] and weights [32, 16, 5] become [32,
    // 16, 1, 5]. With stride 1, dilation 1 and padding 2 on each side the width stays 100, and the
    // last reshape drops the extra axis to give [8, 32, 100].
    const std::vector<uint64_t> in = input.getDimensions(), w = weightsDescriptor.getDimensions();
    Expression y = Expression::conv2d(x.reshape({in[0], in[1], 1, in[2]}), weights.reshape({w[0], w[1], 1, w[2]}), spatial, compute,
                                      std::nullopt, c.groups);
    return y.reshape({in[0], c.outputDimensions[0], c.outputDimensions[1]});
}

}  // namespace

std::shared_ptr<KavoImplementation::Layer> stampDenseConvolution(const DenseConvolution &convolution,
                                                                 const std::vector<std::shared_ptr<ParameterSpecification>> &parameters,
                                                                 const TrainableLayer &layer,
                                                                 const StampContext &context) {
    TrainableExpressionLayer::Definition definition;
    definition.layerType = convolution.layerType;
    const uint32_t auxiliaries = static_cast<uint32_t>(convolution.epilogueInputNames.size());
    // Feature inputs occupy the first indices and auxiliaries follow. One feature with two
    // auxiliaries gives 3 inputs, 1 output and a connection {0, 1, 2} to output 0; three features
    // without auxiliaries give three connections, each from input i to output i.
    definition.numInputs = convolution.numFeatureInputs + auxiliaries;
    definition.numOutputs = convolution.numFeatureInputs;
    definition.differentiableInputs.assign(definition.numInputs, true);
    for (uint32_t i = 0; i < convolution.numFeatureInputs; ++i) {
        TrainableExpressionLayer::Connection connection{{i}, i};
        // Auxiliary epilogue inputs exist only with a single feature input.
        if (i == 0)
            for (uint32_t a = 0; a < auxiliaries; ++a)
                connection.inputs.push_back(convolution.numFeatureInputs + a);
        definition.connections.push_back(connection);
    }
    // Copied into locals so the callback owns its data: it is stored in the layer and may run
    // after the convolution reference is gone.
    const std::vector<uint64_t> outputDimensions = convolution.outputDimensions;
    const DataType dataType = convolution.dataType;
    definition.outputDescriptor = [outputDimensions, dataType](const std::vector<TensorDescriptor> &inputs) {
        // Only the batch size comes from the actual input; the rest was fixed beforehand. Batch 8
        // with output dimensions [32, 4, 14, 14] gives [8, 32, 4, 14, 14].
        std::vector<uint64_t> dimensions{inputs.at(0).getDimensions().at(0)};
        dimensions.insert(dimensions.end(), outputDimensions.begin(), outputDimensions.end());
        return TensorDescriptor(dataType, dimensions);
    };
    // Captures the whole description by value, for the same lifetime reason as the shape callback.
    definition.build = [convolution](const TrainableExpressionLayer::BuildContext &build) {
        // Inputs are numbered within the connection, so the feature tensor is at index 0 for every
        // connection and auxiliaries start at index 1.
        const Expression &x = build.inputs[0];
        Expression y = convolutionExpression(convolution, x, build.parameter("weights"), build.inputDescriptors[0],
                                             build.parameterDescriptors.at("weights"));
        const size_t rank = build.inputDescriptors[0].getDimensions().size();
        // "biases" is requested only when enabled, so a layer without them needs no such
        // parameter.
        if (convolution.hasBias)
            y = y + build.parameter("biases").reshape(channelShape(convolution.outputChannels, rank));
        std::map<std::string, Expression> auxiliaries;
        for (size_t a = 0; a < convolution.epilogueInputNames.size() && build.inputs.size() > 1; ++a)
            auxiliaries.emplace(convolution.epilogueInputNames[a], build.inputs[1 + a]);
        y = activationThenEpilogue(y, convolution.activation, convolution.epilogue, convolution.epilogueNames, auxiliaries);
        TrainableExpressionLayer::Forward forward;
        // The epilogue may end in another type; setting it here keeps the result consistent with
        // the type announced by the output descriptor.
        forward.output = y.withOutputDType(convolution.dataType);
        return forward;
    };
    return std::make_shared<TrainableExpressionLayer>(std::move(definition), parameters, trainableLayerSettings(layer, context));
}

uint64_t convolutionWorkspaceBytes(uint32_t batchSize, const std::vector<uint64_t> &inputDimensions, const std::vector<uint64_t> &filter,
                                   const std::vector<uint64_t> &outputDimensions, const std::vector<int64_t> &strides,
                                   const std::vector<int64_t> &dilations, const std::vector<int64_t> &paddingBefore, uint64_t groups,
                                   DataType dataType) {
    // Dimensions arrive without a batch axis, channels first, so element 0 is the channel count
    // and the remainder are spatial sizes. The length of the filter vector decides the rank.
    KavoImplementation::ConvolutionGeometry g;
    g.spatialDims = static_cast<int>(filter.size());
    g.batch = batchSize;
    g.inChannels = inputDimensions.at(0);
    g.outChannels = outputDimensions.at(0);
    g.groups = groups;
    g.inSize.assign(inputDimensions.begin() + 1, inputDimensions.end());
    g.outSize.assign(outputDimensions.begin() + 1, outputDimensions.end());
    g.filterSize = filter;
    g.stride = strides;
    g.dilation = dilations;
    g.padBefore = paddingBefore;
    g.padAfter.assign(filter.size(), 0);
    const uint64_t threads = KavoImplementation::getComputeThreadCount();
    bool overflowed = false;
    uint64_t elements = 0;
    // Adds up the needs of the forward, data-gradient and filter-gradient operations instead of
    // taking the largest. The thread count enters too, so the estimate depends on the machine's
    // configuration.
    for (KavoImplementation::ExprOp op : {KavoImplementation::ExprOp::CONV3D, KavoImplementation::ExprOp::CONV_BACKWARD_DATA,
                                          KavoImplementation::ExprOp::CONV_BACKWARD_FILTER})
        elements = addChecked(elements, KavoImplementation::convolutionWorkspaceElements(op, g, threads), overflowed);
    // FP64 counts 8 bytes per element and every other type 4, so 1000 elements come to 8000 or
    // 4000 bytes.
    const uint64_t bytes = multiplyChecked(elements, dataType == DataType::FP64 ? 8 : 4, overflowed);
    return overflowed ? UINT64_MAX : bytes;
}

uint64_t keptReluOperandBytes(uint64_t outputBytes, const std::shared_ptr<Activation> &activation, bool hasEpilogue, DataType dataType) {
    // A null activation makes the cast yield null, so a layer without activation adds nothing;
    // neither does a ReLU combined with an epilogue.
    const bool relu = std::dynamic_pointer_cast<Relu>(activation) != nullptr && !hasEpilogue;
    return relu && (dataType == DataType::FP32 || dataType == DataType::FP64) ? outputBytes : 0;
}

uint64_t trainableLayerMemoryBytes(uint64_t outputBytes, const std::vector<std::shared_ptr<ParameterSpecification>> &parameters) {
    bool overflowed = false;
    uint64_t bytes = outputBytes;
    for (const std::shared_ptr<ParameterSpecification> &parameter : parameters) {
        uint64_t elements = productChecked(parameter->getShape(), overflowed);
        // The values, their gradient and room for optimizer state.
        const uint64_t parameterBytes = TensorDescriptor::getArraySizeInBytes(elements, parameter->getDataType());
        // Trainable parameters count four times, frozen ones once. FP32 weights of shape [64, 32,
        // 3, 3, 3] have 55296 elements or 221184 bytes, adding 884736 bytes when trainable.
        bytes = addChecked(bytes, multiplyChecked(parameterBytes, parameter->isTrainable() ? 4 : 1, overflowed), overflowed);
    }
    // One flag collects overflow from all parameters, so a wrapped sum is never returned as a
    // plausible small number.
    return overflowed ? UINT64_MAX : bytes;
}

}  // namespace Kavo
