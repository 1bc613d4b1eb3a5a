/*
 * Implements a trainable 3-d convolution from configuration to execution, with saving and loading
 * of its architecture. build() fills in defaults, validates the settings against the feature
 * inputs, derives the output sizes, creates the parameters and connections, and adds the layer to
 * the network last. Stamping then copies the finished settings into a dimension-neutral
 * description that shared convolution code turns into an executable layer. The JSON writer and the
 * loader registered at the end form a pair: the loader replays the saved fields through the same
 * builder, so a loaded layer passes the same checks as a new one.
 */
#include "DeepLearning/Api/Layers/Learning/Convolution3d.h"

#include <stdexcept>

#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Layers/Activations/Gelu.h"
#include "DeepLearning/Api/Layers/Learning/ConvolutionStamping.h"
#include "Utilities/Common/CheckedArithmetic.h"
#include "DeepLearning/Api/Layers/Learning/LearningLayerSupport.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/WindowGeometry.h"

namespace Kavo {

using KavoImplementation::addChecked;
using KavoImplementation::multiplyChecked;

// Delegates to the shared rule for auxiliary names, passing this layer's kind. epilogueInput()
// calls it before the tensor is recorded.
void Convolution3d::validateEpilogueAuxInputName(const std::string &name) {
    validateLayerEpilogueAuxInputName(epilogueNames().kind, name);
}

uint32_t Convolution3d::computeOutputDimension(uint32_t inputSize, uint32_t stride, uint32_t filterSize, uint32_t padding) {
    // Widening before the sum keeps it from wrapping: an input near the 32-bit limit plus padding
    // on both sides still fits in 64 bits. An input of 10 with padding 1 gives 12.
    const uint64_t padded = uint64_t(inputSize) + 2 * uint64_t(padding);
    // The filter must fit at least once. An input of 1 with padding 1 gives 3, so a filter of 3
    // passes and a filter of 4 fails.
    KAVO_CHECK_TEXT(filterSize <= padded, "filterSize <= inputSize + 2 * padding");
    KAVO_CHECK(stride > 0);
    return static_cast<uint32_t>(KavoImplementation::WindowGeometry::outputSize(padded, filterSize, stride));
}

Convolution3d::Builder &Convolution3d::Builder::epilogue(KavoImplementation::Expression expression) {
    KAVO_CHECK(!this->_epilogue.has_value());
    // The expression is checked against the names of the auxiliary inputs registered so far, so
    // those it refers to should be added through epilogueInput() first, as the loader below does.
    validateEpilogueExpression(expression, Convolution3d::epilogueNames(), epilogueInputNames(_epilogueInputs));
    _epilogue = std::move(expression);
    return *this;
}

Convolution3d::Builder &Convolution3d::Builder::epilogueInput(const std::string &name, const Tensor &tensor) {
    Convolution3d::validateEpilogueAuxInputName(name);
    // The current epilogue is passed along as well, so the helper can take into account whether
    // one has already been set.
    addEpilogueInput(_epilogueInputs, name, tensor, _epilogue, Convolution3d::epilogueNames());
    return *this;
}

// The order matters: defaults come first so that each optional can be read, validation comes
// before parameters and connections are created, and the network is handed the layer at the very
// end.
Convolution3d Convolution3d::Builder::build() {
    // Network, feature inputs, output channels and the three filter sizes have no default; the
    // optional settings below do.
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(!_featureInputs.empty());
    KAVO_CHECK(_numOutputChannels.has_value());
    KAVO_CHECK(_filterDepth.has_value());
    KAVO_CHECK(_filterHeight.has_value());
    KAVO_CHECK(_filterWidth.has_value());

    // Defaults are written into the builder's own fields, so they stay there after build() returns
    // and a second build() finds them already set.
    if (!_depthStride.has_value())
        _depthStride = 1;
    if (!_verticalStride.has_value())
        _verticalStride = 1;
    if (!_horizontalStride.has_value())
        _horizontalStride = 1;
    if (!_groups.has_value())
        _groups = 1;
    if (!_depthPadding.has_value())
        _depthPadding = 0;
    if (!_verticalPadding.has_value())
        _verticalPadding = 0;
    if (!_horizontalPadding.has_value())
        _horizontalPadding = 0;
    if (!_hasBias.has_value())
        _hasBias = false;
    if (!_computeDataType.has_value())
        _computeDataType = DataType::FP32;
    // A null initializer means that none was chosen. Biases get the same default as weights, and
    // it is built even when the layer has no biases, because the clone further down is
    // unconditional.
    if (_weightsInitializer == nullptr)
        _weightsInitializer = Glorot::Builder().build();
    if (_biasesInitializer == nullptr)
        _biasesInitializer = Glorot::Builder().build();
    // Leaving the activation unset therefore yields Gelu. A linear convolution has to be requested
    // through the explicit removal flag.
    if (_activation == nullptr && !_activationExplicitlyRemoved)
        _activation = Gelu::Builder().build();

    // The number of feature inputs is passed because auxiliary tensors are tied to the first
    // output below, which cannot serve several connections.
    validateEpilogueAtBuild(_epilogue, _epilogueInputs, Convolution3d::epilogueNames(), _featureInputs.size());
    if (_activation)
        checkElementwiseActivation(_activation, "Convolution3d");
    // Every connection gets outputs of the first input's geometry.
    for (const Tensor &input : _featureInputs)
        if (input.getDataType() != _featureInputs.front().getDataType() ||
            input.getDimensions() != _featureInputs.front().getDimensions())
            throw std::invalid_argument("Convolution3d feature inputs must share one data type and dimensions.");

    Convolution3d convolution3d;
    convolution3d._numOutputChannels = _numOutputChannels.value();
    convolution3d._filterDepth = _filterDepth.value();
    convolution3d._filterHeight = _filterHeight.value();
    convolution3d._filterWidth = _filterWidth.value();
    convolution3d._depthStride = _depthStride.value();
    convolution3d._verticalStride = _verticalStride.value();
    convolution3d._horizontalStride = _horizontalStride.value();
    convolution3d._depthPadding = _depthPadding.value();
    convolution3d._verticalPadding = _verticalPadding.value();
    convolution3d._horizontalPadding = _horizontalPadding.value();
    convolution3d._groups = _groups.value();
    convolution3d._hasBias = _hasBias.value();
    convolution3d._computeDataType = _computeDataType.value();
    // Padding smaller than the filter guarantees that the first window reaches real input. With
    // filter 3 and padding 2 it covers two padded positions and one input element; with padding 3
    // it would see padding alone.
    KAVO_CHECK_TEXT(convolution3d._depthPadding < convolution3d._filterDepth, "convolution3d.depthPadding < convolution3d.filterDepth");
    KAVO_CHECK_TEXT(convolution3d._verticalPadding < convolution3d._filterHeight,
                    "convolution3d.verticalPadding < convolution3d.filterHeight");
    KAVO_CHECK_TEXT(convolution3d._horizontalPadding < convolution3d._filterWidth,
                    "convolution3d.horizontalPadding < convolution3d.filterWidth");

    // Laid out as channels, depth, height, width. The other inputs were just found equal to the
    // first, so one set of sizes serves them all.
    const std::vector<uint64_t> inputDimensions = _featureInputs.front().getDimensions();
    // Must precede the 32-bit casts below, which would otherwise silently cut off larger sizes.
    // The channel count is not cast and stays in 64 bits.
    KAVO_CHECK_TEXT(inputDimensions[1] <= UINT32_MAX && inputDimensions[2] <= UINT32_MAX && inputDimensions[3] <= UINT32_MAX,
                    "inputDimensions[1] <= UINT32_MAX && inputDimensions[2] <= UINT32_MAX && inputDimensions[3] <= UINT32_MAX");
    const uint64_t channels = inputDimensions[0];
    const uint32_t outputDepth = Convolution3d::computeOutputDimension(static_cast<uint32_t>(inputDimensions[1]), convolution3d._depthStride,
                                                                       convolution3d._filterDepth, convolution3d._depthPadding);
    const uint32_t outputHeight = Convolution3d::computeOutputDimension(
        static_cast<uint32_t>(inputDimensions[2]), convolution3d._verticalStride, convolution3d._filterHeight, convolution3d._verticalPadding);
    const uint32_t outputWidth = Convolution3d::computeOutputDimension(static_cast<uint32_t>(inputDimensions[3]),
                                                                       convolution3d._horizontalStride, convolution3d._filterWidth,
                                                                       convolution3d._horizontalPadding);

    // The layer gets clones of the initializers, while activation and optimizers are stored as
    // they are in the builder.
    convolution3d._weightsInitializer = _weightsInitializer->clone();
    convolution3d._biasInitializer = _biasesInitializer->clone();
    convolution3d._activation = _activation;
    convolution3d._weightsOptimizer = _weightsOptimizer;
    convolution3d._biasesOptimizer = _biasesOptimizer;
    convolution3d._epilogue = _epilogue;
    convolution3d._epilogueInputs = _epilogueInputs;

    const DataType convolutionDataType = _featureInputs.front().getDataType();
    // TF32 is a way of computing on FP32 values and not a storage type, so the stored tensors must
    // be FP32. The default compute type passes here with each storage type accepted below.
    if (convolution3d._computeDataType == DataType::TF32 && convolutionDataType != DataType::FP32)
        throw std::invalid_argument("Convolution3d TF32 compute requires FP32 input/weights/output storage.");
    if (convolutionDataType != DataType::FP32 && convolutionDataType != DataType::FP64 && convolutionDataType != DataType::FP16 &&
        convolutionDataType != DataType::BF16)
        throw std::invalid_argument("Convolution3d feature_input must be fp32, fp64, fp16 or bf16.");
    // Each group connects an equal share of input channels to an equal share of output channels.
    // With 32 inputs and 64 outputs, 4 groups work, while 3 fail because 32 % 3 is 2. The exact
    // division in the weight shape depends on this.
    if (channels % convolution3d._groups != 0 || convolution3d._numOutputChannels % convolution3d._groups != 0)
        throw std::invalid_argument("Convolution3d requires input and output channels divisible by groups.");
    // Needs its own test, since zero is divisible by any group count and passes the check above.
    if (convolution3d._numOutputChannels == 0)
        throw std::invalid_argument("Convolution3d numOutputChannels must be > 0.");

    // The second dimension counts the input channels one filter sees. With 32 inputs, 64 outputs,
    // 4 groups and a 3x3x3 filter the shape is {64, 8, 3, 3, 3}. Weights take the storage type of
    // the inputs.
    convolution3d.addParameter(makeLayerParameter("weights",
                                                  {convolution3d._numOutputChannels, channels / convolution3d._groups,
                                                   convolution3d._filterDepth, convolution3d._filterHeight, convolution3d._filterWidth},
                                                  convolutionDataType, convolution3d._weightsInitializer, convolution3d._weightsOptimizer));
    // One bias per output channel. Without biases the parameter does not exist at all, so code
    // that walks the parameters must not assume two entries.
    if (convolution3d._hasBias)
        convolution3d.addParameter(makeLayerParameter("biases", {convolution3d._numOutputChannels}, convolutionDataType,
                                                      convolution3d._biasInitializer, convolution3d._biasesOptimizer));
    convolution3d._initialized = true;
    // One new output tensor per feature input, in the order the inputs were added. The parameters
    // above were created once and are shared by these connections.
    for (const Tensor &input : _featureInputs)
        convolution3d.addConnection(input,
                                    Tensor(convolutionDataType, {convolution3d._numOutputChannels, outputDepth, outputHeight, outputWidth}));
    // Runs after the connections exist, because both the dimension check and the mapping use the
    // first output.
    for (const auto &[name, tensor] : convolution3d._epilogueInputs) {
        KAVO_CHECK_TEXT(tensor.getDataType() == convolutionDataType, "tensor.getDataType() == convolutionDataType");
        KAVO_CHECK_TEXT(tensor.getDimensions() == convolution3d._featureOutputs[0].getDimensions(),
                        "tensor.getDimensions() == convolution3d.featureOutputs[0].getDimensions()");
        // Registers the auxiliary tensor as leading to the same output as the feature input,
        // although it was not added through addConnection().
        convolution3d._outputTensorFromInputTensor[tensor] = convolution3d._featureOutputs[0];
    }
    // The network is first touched here, so a check that fails earlier leaves it without a
    // half-built layer.
    convolution3d.addToNetwork(_network.value());
    return convolution3d;
}

// Feature inputs come first, in connection order, followed by the epilogue's auxiliary tensors.
// The latter are kept outside _featureInputs, so they have to be appended here.
std::vector<Tensor> Convolution3d::getAllInputTensors() const {
    std::vector<Tensor> inputs = _featureInputs;
    for (const auto &[name, tensor] : _epilogueInputs)
        inputs.push_back(tensor);
    return inputs;
}

// Auxiliary tensors are answered here, since they are not connections known to the base class;
// other tensors fall through to it. There is one connection type, 0, for them.
int Convolution3d::getConnectionType(Tensor tensor) const {
    for (const auto &[name, input] : _epilogueInputs)
        if (input == tensor)
            return 0;
    return MultiConnectionLayer::getConnectionType(tensor);
}

// Adds up the outputs and parameters, the kept activation operand and the convolution workspace
// for a given batch size.
uint64_t Convolution3d::getMemRequirementInBytes(uint32_t batchSize) const {
    bool overflowed = false;
    const uint64_t outputBytes = getFeatureOutputMemRequirementInBytes(batchSize);
    uint64_t total = trainableLayerMemoryBytes(outputBytes, _parameters);
    total = addChecked(total, keptReluOperandBytes(outputBytes, _activation, _epilogue.has_value(), _featureInputs.front().getDataType()),
                       overflowed);
    // Every connection's stages have workspaces of their own.
    const uint64_t workspace = convolutionWorkspaceBytes(
        batchSize, _featureInputs.front().getDimensions(), {_filterDepth, _filterHeight, _filterWidth}, _featureOutputs.front().getDimensions(),
        {int64_t(_depthStride), int64_t(_verticalStride), int64_t(_horizontalStride)}, {1, 1, 1},
        {int64_t(_depthPadding), int64_t(_verticalPadding), int64_t(_horizontalPadding)}, _groups, _featureInputs.front().getDataType());
    // The workspace is computed for one connection and multiplied by their number: with three
    // feature inputs it counts three times. The parameters were counted once, as they are shared.
    total = addChecked(total, multiplyChecked(workspace, _featureInputs.size(), overflowed), overflowed);
    // Saturates on overflow, so a requirement too large for 64 bits reads as enormous and not as a
    // small wrapped number.
    return overflowed ? UINT64_MAX : total;
}

// The keys and the depth, height, width order of the arrays are what the loader below reads back,
// so a change here needs the matching change there and affects architectures already saved.
nlohmann::json Convolution3d::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["inputs"] = tensorsJson(_featureInputs);
    j["outputs"] = tensorsJson(_featureOutputs);
    j["num_output_channels"] = _numOutputChannels;
    j["filter"] = {_filterDepth, _filterHeight, _filterWidth};
    j["strides"] = {_depthStride, _verticalStride, _horizontalStride};
    j["padding"] = {_depthPadding, _verticalPadding, _horizontalPadding};
    j["groups"] = _groups;
    j["has_bias"] = _hasBias;
    j["compute_data_type"] = KavoImplementation::TensorDescriptor::getElementTypeName(_computeDataType);
    j["activation"] = activationJson(_activation);
    writeEpilogueJson(j, _epilogue, epilogueNames(), _epilogueInputs);
    j["parameters"] = parametersJson(_parameters);
    return j;
}

// Translates the 3-d settings into the shared description, with each list in depth, height, width
// order. Fields read from the first input or output hold for all connections, as build() made them
// uniform.
std::shared_ptr<KavoImplementation::Layer> Convolution3d::stamp(StampContext &context) const {
    DenseConvolution convolution;
    convolution.layerType = getLayerType();
    convolution.spatialDims = 3;
    convolution.numFeatureInputs = static_cast<uint32_t>(_featureInputs.size());
    convolution.outputDimensions = _featureOutputs.front().getDimensions();
    convolution.outputChannels = _numOutputChannels;
    convolution.groups = _groups;
    convolution.strides = {static_cast<int32_t>(_depthStride), static_cast<int32_t>(_verticalStride),
                           static_cast<int32_t>(_horizontalStride)};
    // This layer has no dilation setting, so the neutral value is passed on each axis, as in the
    // memory estimate.
    convolution.dilations = {1, 1, 1};
    convolution.paddingBefore = {static_cast<int32_t>(_depthPadding), static_cast<int32_t>(_verticalPadding),
                                 static_cast<int32_t>(_horizontalPadding)};
    // Padding is symmetric here: one amount per axis serves both sides, matching the 2 * padding
    // in computeOutputDimension().
    convolution.paddingAfter = convolution.paddingBefore;
    convolution.hasBias = _hasBias;
    convolution.dataType = _featureInputs.front().getDataType();
    convolution.computeDataType = _computeDataType;
    convolution.activation = _activation;
    convolution.epilogue = _epilogue;
    convolution.epilogueNames = epilogueNames();
    convolution.epilogueInputNames = epilogueInputNames(_epilogueInputs);
    return stampDenseConvolution(convolution, _parameters, *this, context);
}

namespace {

// The initializer of this constant performs the registration during static initialization, before
// any architecture is loaded by name. The value itself is not used further.
const bool convolution3dLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "convolution3d", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        Convolution3d::Builder builder;
        builder.network(loader.network());
        // The saved order is kept, because the outputs are matched to the inputs by position at
        // the end.
        for (const nlohmann::json &input : requiredField(layer, "inputs"))
            builder.featureInput(loader.tensor(input));
        const std::vector<uint32_t> filter = requiredField(layer, "filter").get<std::vector<uint32_t>>();
        const std::vector<uint32_t> strides = requiredField(layer, "strides").get<std::vector<uint32_t>>();
        const std::vector<uint32_t> padding = requiredField(layer, "padding").get<std::vector<uint32_t>>();
        // Checked before indexing, since a shorter array in a damaged or hand-edited document
        // would be read out of bounds below.
        if (filter.size() != 3 || strides.size() != 3 || padding.size() != 3)
            throw std::runtime_error("Saved network architecture: a Convolution3d layer needs three filter sizes, strides and paddings.");
        builder.numOutputChannels(typedField<uint32_t>(layer, "num_output_channels"))
            .filterDepth(filter[0])
            .filterHeight(filter[1])
            .filterWidth(filter[2])
            .depthStride(strides[0])
            .verticalStride(strides[1])
            .horizontalStride(strides[2])
            .depthPadding(padding[0])
            .verticalPadding(padding[1])
            .horizontalPadding(padding[2])
            .groups(typedField<uint32_t>(layer, "groups"))
            .hasBias(typedField<bool>(layer, "has_bias"))
            .computeDataType(dataTypeField(layer, "compute_data_type"));
        // A missing activation must be passed on as noActivation(); simply skipping the call would
        // make build() install its Gelu default.
        std::shared_ptr<Activation> activation = activationFromJson(requiredField(layer, "activation"));
        if (activation)
            builder.activation(activation);
        else
            builder.noActivation();
        LoadedEpilogue epilogue = loadEpilogueJson(layer, loader, Convolution3d::epilogueNames());
        // Inputs go in before the expression, because epilogue() validates it against the names
        // already registered.
        for (const auto &[name, tensor] : epilogue.inputs)
            builder.epilogueInput(name, tensor);
        if (epilogue.epilogue.has_value())
            builder.epilogue(epilogue.epilogue.value());
        // Without a saved initializer the setter is skipped and build() uses its default. The same
        // applies to the biases, which may not exist.
        if (std::shared_ptr<Initializer> initializer = savedParameterInitializer(layer, "weights"))
            builder.weightsInitializer(initializer);
        if (std::shared_ptr<Initializer> initializer = savedParameterInitializer(layer, "biases"))
            builder.biasInitializer(initializer);
        Convolution3d convolution = builder.build();
        const nlohmann::json &outputs = requiredField(layer, "outputs");
        const std::vector<Tensor> built = convolution.getFeatureOutputs();
        // Guards the loop below, which indexes the saved outputs by the number of built ones.
        if (outputs.size() != built.size())
            throw std::runtime_error("Saved network architecture: a Convolution3d layer has a different number of outputs.");
        // Ties each saved output entry to the tensor just created, so that the saved identity
        // leads to the new tensor when the loader looks it up.
        for (size_t i = 0; i < built.size(); ++i)
            loader.bind(outputs[i], built[i]);
    });

}  // namespace
}  // namespace Kavo
