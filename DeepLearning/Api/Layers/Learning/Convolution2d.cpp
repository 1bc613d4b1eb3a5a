/*
 * Builds, saves, sizes and stamps a two-dimensional convolution that can apply one set of weights
 * to several feature inputs, with one output for each. build() fills in defaults, resolves
 * padding, checks the description and creates the parameters. It then either connects the inputs
 * and adds the layer itself, or hands over to a support path that also appends batch normalization
 * and dropout layers behind each output. The saved form describes the convolution with its
 * resolved padding, and a registered loader replays it through the builder and matches outputs by
 * position. The output size function here also serves Convolution1d.
 */
#include "DeepLearning/Api/Layers/Learning/Convolution2d.h"

#include <stdexcept>

#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Layers/Activations/Gelu.h"
#include "DeepLearning/Api/Layers/Learning/ConvolutionStamping.h"
#include "Utilities/Common/CheckedArithmetic.h"
#include "DeepLearning/Api/Layers/Learning/LearningLayerSupport.h"
#include "DeepLearning/Api/Layers/Utility/BatchNormalization.h"
#include "DeepLearning/Api/Layers/Utility/DropOut.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/WindowGeometry.h"

namespace Kavo {

using KavoImplementation::addChecked;
using KavoImplementation::multiplyChecked;

// Static, so the builder can check a name before there is a layer; the kind name tells the shared
// check which layer is asking.
void Convolution2d::validateEpilogueAuxInputName(const std::string &name) {
    validateLayerEpilogueAuxInputName(epilogueNames().kind, name);
}

// Computes the output size along one axis. Input 7 with padding 1 on both sides, filter 3, stride
// 2 and dilation 1 gives a padded size of 9 and (9 - 3) / 2 + 1 = 4. Convolution1d::build() uses
// it for its width.
uint32_t Convolution2d::computeOutputDimension(uint32_t inputSize, uint32_t stride, uint32_t filterSize, uint32_t paddingBefore,
                                               uint32_t paddingAfter, uint32_t dilation) {
    KAVO_CHECK(stride > 0);
    KAVO_CHECK(dilation > 0);
    // Widened before adding, because the sum of three 32-bit values may not fit 32 bits.
    const uint64_t paddedInput = uint64_t(inputSize) + paddingBefore + paddingAfter;
    const uint64_t effectiveFilter = KavoImplementation::WindowGeometry::span(filterSize, dilation);
    // Must hold before the size is computed: the sizes are unsigned, so a filter wider than the
    // padded input would make their difference wrap to a huge number.
    KAVO_CHECK(effectiveFilter <= paddedInput);
    return static_cast<uint32_t>(KavoImplementation::WindowGeometry::outputSize(paddedInput, effectiveFilter, stride));
}

std::pair<uint32_t, uint32_t> Convolution2d::computeSamePadding(uint32_t inputSize, uint32_t stride, uint32_t filterSize,
                                                                uint32_t dilation) {
    return KavoImplementation::WindowGeometry::computeSamePadding(inputSize, stride, filterSize, dilation);
}

// Comes after the epilogueInput() calls, because the expression is validated against the names
// registered so far. It is stored only once it has passed, and only once per builder.
Convolution2d::Builder &Convolution2d::Builder::epilogue(KavoImplementation::Expression expression) {
    KAVO_CHECK(!this->_epilogue.has_value());
    validateEpilogueExpression(expression, Convolution2d::epilogueNames(), epilogueInputNames(_epilogueInputs));
    _epilogue = std::move(expression);
    return *this;
}

// The name is checked first, so a refused one adds nothing to the list.
Convolution2d::Builder &Convolution2d::Builder::epilogueInput(const std::string &name, const Tensor &tensor) {
    Convolution2d::validateEpilogueAuxInputName(name);
    addEpilogueInput(_epilogueInputs, name, tensor, _epilogue, Convolution2d::epilogueNames());
    return *this;
}

// Everything is validated before the layer is added, so a refused description leaves the
// network as it was.
Convolution2d Convolution2d::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(!_featureInputs.empty());
    KAVO_CHECK(_numOutputChannels.has_value());
    KAVO_CHECK(_filterHeight.has_value());
    KAVO_CHECK(_filterWidth.has_value());

    // Unlike Convolution1d::build(), this one writes the defaults into the builder itself, so
    // after a call the builder holds them as if they had been set.
    if (!_verticalStride.has_value())
        _verticalStride = 1;
    if (!_horizontalStride.has_value())
        _horizontalStride = 1;
    if (!_verticalDilation.has_value())
        _verticalDilation = 1;
    if (!_horizontalDilation.has_value())
        _horizontalDilation = 1;
    if (!_groups.has_value())
        _groups = 1;
    if (!_paddingMode.has_value())
        _paddingMode = PaddingMode::VALID;
    if (!_hasBias.has_value())
        _hasBias = false;
    if (!_computeDataType.has_value())
        _computeDataType = DataType::FP32;
    if (_weightsInitializer == nullptr)
        _weightsInitializer = Glorot::Builder().build();
    if (_biasesInitializer == nullptr)
        _biasesInitializer = Glorot::Builder().build();
    // Gelu is the default, and a null activation survives only if its removal was asked for
    // explicitly.
    if (_activation == nullptr && !_activationExplicitlyRemoved)
        _activation = Gelu::Builder().build();
    // A proportion of 0 and no batch normalization are the values that keep build() on its plain
    // path, without support layers.
    if (!_dropProportion.has_value())
        _dropProportion = 0.0f;
    if (!_useBatchNormalization.has_value())
        _useBatchNormalization = false;

    // The number of feature inputs is passed along because this layer can have several, while the
    // one-dimensional version has exactly one.
    validateEpilogueAtBuild(_epilogue, _epilogueInputs, Convolution2d::epilogueNames(), _featureInputs.size());
    if (_activation)
        checkElementwiseActivation(_activation, "Convolution2d");

    Convolution2d convolution2d;
    convolution2d._numOutputChannels = _numOutputChannels.value();
    convolution2d._filterHeight = _filterHeight.value();
    convolution2d._filterWidth = _filterWidth.value();
    convolution2d._groups = _groups.value();
    convolution2d._verticalStride = _verticalStride.value();
    convolution2d._horizontalStride = _horizontalStride.value();
    convolution2d._verticalDilation = _verticalDilation.value();
    convolution2d._horizontalDilation = _horizontalDilation.value();
    convolution2d._paddingMode = _paddingMode.value();

    // The first input, laid out as [channels, height, width], determines the geometry for the
    // whole layer.
    const std::vector<uint64_t> inputDimensions = _featureInputs.front().getDimensions();
    const uint64_t channels = inputDimensions[0];
    // Geometry arithmetic is 32-bit.
    KAVO_CHECK_TEXT(inputDimensions[1] <= UINT32_MAX && inputDimensions[2] <= UINT32_MAX,
                    "inputDimensions[1] <= UINT32_MAX && inputDimensions[2] <= UINT32_MAX");
    const uint32_t height = static_cast<uint32_t>(inputDimensions[1]);
    const uint32_t width = static_cast<uint32_t>(inputDimensions[2]);
    // VALID assigns nothing and relies on the padding values a new layer starts with.
    if (convolution2d._paddingMode == PaddingMode::SAME) {
        std::tie(convolution2d._topPadding, convolution2d._bottomPadding) = Convolution2d::computeSamePadding(
            height, convolution2d._verticalStride, convolution2d._filterHeight, convolution2d._verticalDilation);
        std::tie(convolution2d._leftPadding, convolution2d._rightPadding) = Convolution2d::computeSamePadding(
            width, convolution2d._horizontalStride, convolution2d._filterWidth, convolution2d._horizontalDilation);
    } else if (convolution2d._paddingMode == PaddingMode::EXPLICIT) {
        convolution2d._topPadding = _topPadding.value();
        convolution2d._bottomPadding = _bottomPadding.value();
        convolution2d._leftPadding = _leftPadding.value();
        convolution2d._rightPadding = _rightPadding.value();
    }
    // Both sizes are computed before the layer is connected, so a filter that does not fit its
    // padded input is refused here, also when the support path later computes them again.
    const uint32_t outputHeight =
        Convolution2d::computeOutputDimension(height, convolution2d._verticalStride, convolution2d._filterHeight,
                                              convolution2d._topPadding, convolution2d._bottomPadding, convolution2d._verticalDilation);
    const uint32_t outputWidth =
        Convolution2d::computeOutputDimension(width, convolution2d._horizontalStride, convolution2d._filterWidth,
                                              convolution2d._leftPadding, convolution2d._rightPadding, convolution2d._horizontalDilation);

    convolution2d._hasBias = _hasBias.value();
    convolution2d._computeDataType = _computeDataType.value();
    // Initializers are cloned, so layers built from the same builder do not share them. Activation
    // and optimizers are shared by pointer.
    convolution2d._weightsInitializer = _weightsInitializer->clone();
    convolution2d._biasInitializer = _biasesInitializer->clone();
    convolution2d._activation = _activation;
    convolution2d._dropProportion = _dropProportion.value();
    convolution2d._useBatchNormalization = _useBatchNormalization.value();
    // Handed over as optionals: an unset value means that the batch normalization builder is left
    // to its own default.
    convolution2d._batchNormExponentialRunningAverageFactor = _batchNormExponentialRunningAverageFactor;
    convolution2d._batchNormEpsilon = _batchNormEpsilon;
    convolution2d._weightsOptimizer = _weightsOptimizer;
    convolution2d._biasesOptimizer = _biasesOptimizer;
    convolution2d._epilogue = _epilogue;
    convolution2d._epilogueInputs = _epilogueInputs;

    const DataType convolutionDataType = _featureInputs.front().getDataType();
    if (convolution2d._computeDataType == DataType::TF32 && convolutionDataType != DataType::FP32)
        throw std::invalid_argument("Convolution2d TF32 compute requires FP32 input/weights/output storage.");
    if (convolutionDataType != DataType::FP32 && convolutionDataType != DataType::FP64 && convolutionDataType != DataType::FP16 &&
        convolutionDataType != DataType::BF16)
        throw std::invalid_argument("Convolution2d feature_input must be fp32, fp64, fp16 or bf16.");
    if (channels % convolution2d._groups != 0 || convolution2d._numOutputChannels % convolution2d._groups != 0)
        throw std::invalid_argument("Convolution2d requires input and output channels divisible by groups.");
    // Needs a test of its own, because 0 % groups is 0 and so passes the divisibility check above.
    if (convolution2d._numOutputChannels == 0)
        throw std::invalid_argument("Convolution2d numOutputChannels must be > 0.");

    // One weight tensor serves all feature inputs. With 3 input channels, 64 output channels, 1
    // group and a 7 by 7 filter it is [64, 3, 7, 7]; with groups, the second dimension shrinks to
    // the channels of one group.
    convolution2d.addParameter(makeLayerParameter(
        "weights", {convolution2d._numOutputChannels, channels / convolution2d._groups, convolution2d._filterHeight, convolution2d._filterWidth},
        convolutionDataType, convolution2d._weightsInitializer, convolution2d._weightsOptimizer));
    if (convolution2d._hasBias)
        convolution2d.addParameter(makeLayerParameter("biases", {convolution2d._numOutputChannels}, convolutionDataType,
                                                      convolution2d._biasInitializer, convolution2d._biasesOptimizer));
    convolution2d._initialized = true;

    if (convolution2d._useBatchNormalization || convolution2d._dropProportion > 0.0f) {
        // Only a hand-over: the support path copies this list, clears it and fills it again
        // through its connections.
        convolution2d._featureInputs = _featureInputs;
        convolution2d.buildSupportLayersAndAddToNetwork(_network.value());
        return convolution2d;
    }
    // Each input gets an output tensor of its own, and all of them have the same shape.
    for (const Tensor &input : _featureInputs)
        convolution2d.addConnection(input, Tensor(convolutionDataType, {convolution2d._numOutputChannels, outputHeight, outputWidth}));
    // Runs after the connections because it compares against the first output, yet still before
    // the layer joins the network. Epilogue inputs are mapped to that first output.
    for (const auto &[name, tensor] : convolution2d._epilogueInputs) {
        KAVO_CHECK_TEXT(tensor.getDataType() == convolutionDataType, "tensor.getDataType() == convolutionDataType");
        KAVO_CHECK_TEXT(tensor.getDimensions() == convolution2d._featureOutputs[0].getDimensions(),
                        "tensor.getDimensions() == convolution2d.featureOutputs[0].getDimensions()");
        convolution2d._outputTensorFromInputTensor[tensor] = convolution2d._featureOutputs[0];
    }
    convolution2d.addToNetwork(_network.value());
    return convolution2d;
}

// Adds the convolution first and then, for each of its outputs, the requested batch normalization
// and dropout layers. The caller must have put the inputs in _featureInputs and resolved the
// padding. The refusals come before the first addition, so they leave the network unchanged.
void Convolution2d::buildSupportLayersAndAddToNetwork(Network *network) {
    // The support path is not given epilogue inputs by the Python construction; it keeps the
    // plain connections.
    if (!_epilogueInputs.empty())
        throw std::invalid_argument("Convolution2d epilogue auxiliary inputs cannot be combined with dropout or batch normalization.");
    // Written as a negated range so that NaN is refused too: both comparisons are false for it,
    // which makes the negation true.
    if (!(_dropProportion >= 0.0f && _dropProportion <= 1.0f))
        throw std::invalid_argument("Convolution2d dropout proportion must be in [0, 1].");
    const std::vector<Tensor> inputs = _featureInputs;
    // Connecting fills this list again, so keeping the old entries would list every input twice.
    _featureInputs.clear();
    const std::vector<uint64_t> inputDimensions = inputs.front().getDimensions();
    // The casts lose nothing, since build() has already checked that height and width fit 32 bits.
    const uint32_t outputHeight = computeOutputDimension(static_cast<uint32_t>(inputDimensions[1]), _verticalStride, _filterHeight,
                                                         _topPadding, _bottomPadding, _verticalDilation);
    const uint32_t outputWidth = computeOutputDimension(static_cast<uint32_t>(inputDimensions[2]), _horizontalStride, _filterWidth,
                                                        _leftPadding, _rightPadding, _horizontalDilation);
    for (const Tensor &input : inputs)
        addConnection(input, Tensor(input.getDataType(), {_numOutputChannels, outputHeight, outputWidth}));
    // Has to precede the loop, because the layers created there take this layer's outputs as their
    // inputs.
    addToNetwork(network);
    _supportOutputs.clear();
    for (const Tensor &output : _featureOutputs) {
        // Follows the end of the chain: it starts at the convolution's output and moves on to the
        // output of each layer appended. With both options on, the order is convolution, batch
        // normalization, dropout.
        Tensor supported = output;
        if (_useBatchNormalization) {
            BatchNormalization::Builder batchNormalization;
            batchNormalization.network(*network).featureInput(supported);
            if (_batchNormExponentialRunningAverageFactor.has_value())
                batchNormalization.exponentialRunningAverageFactor(_batchNormExponentialRunningAverageFactor.value());
            if (_batchNormEpsilon.has_value())
                batchNormalization.epsilon(_batchNormEpsilon.value());
            supported = batchNormalization.build().getFeatureOutput().value();
        }
        if (_dropProportion > 0.0f) {
            DropOut::Builder dropOut;
            dropOut.network(*network).featureInput(supported).dropProportion(_dropProportion);
            supported = dropOut.build().getFeatureOutput().value();
        }
        // Entries keep the order of _featureOutputs, so index i holds the final tensor for feature
        // input i.
        _supportOutputs.push_back(supported);
    }
}

// Epilogue inputs are kept apart from the feature inputs and have to be appended, or the layer
// would not report depending on them.
std::vector<Tensor> Convolution2d::getAllInputTensors() const {
    std::vector<Tensor> inputs = _featureInputs;
    for (const auto &[name, tensor] : _epilogueInputs)
        inputs.push_back(tensor);
    return inputs;
}

// Epilogue inputs are no connections of the base class, so 0 is returned for them before it is
// asked. This also decides for a tensor used in both roles.
int Convolution2d::getConnectionType(Tensor tensor) const {
    for (const auto &[name, input] : _epilogueInputs)
        if (input == tensor)
            return 0;
    return MultiConnectionLayer::getConnectionType(tensor);
}

// Adds up outputs and parameters, the operand kept for the activation, and the convolution
// workspace. The workspace is computed for the first input and multiplied by the number of inputs,
// so three inputs count it three times.
uint64_t Convolution2d::getMemRequirementInBytes(uint32_t batchSize) const {
    bool overflowed = false;
    const uint64_t outputBytes = getFeatureOutputMemRequirementInBytes(batchSize);
    uint64_t total = trainableLayerMemoryBytes(outputBytes, _parameters);
    total = addChecked(total, keptReluOperandBytes(outputBytes, _activation, _epilogue.has_value(), _featureInputs.front().getDataType()),
                       overflowed);
    // Every connection's stages have workspaces of their own.
    const uint64_t workspace = convolutionWorkspaceBytes(
        batchSize, _featureInputs.front().getDimensions(), {_filterHeight, _filterWidth}, _featureOutputs.front().getDimensions(),
        {int64_t(_verticalStride), int64_t(_horizontalStride)}, {int64_t(_verticalDilation), int64_t(_horizontalDilation)},
        {int64_t(_topPadding), int64_t(_leftPadding)}, _groups, _featureInputs.front().getDataType());
    total = addChecked(total, multiplyChecked(workspace, _featureInputs.size(), overflowed), overflowed);
    // One flag collects overflow from the product and the sums. Saturating keeps an oversized
    // layer from looking small to a caller that compares the result with a limit.
    return overflowed ? UINT64_MAX : total;
}

// Dropout and batch normalization get no field from this method, because the support path adds
// them to the network as layers of their own.
nlohmann::json Convolution2d::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["inputs"] = tensorsJson(_featureInputs);
    j["outputs"] = tensorsJson(_featureOutputs);
    j["num_output_channels"] = _numOutputChannels;
    j["filter_height"] = _filterHeight;
    j["filter_width"] = _filterWidth;
    j["groups"] = _groups;
    j["vertical_stride"] = _verticalStride;
    j["horizontal_stride"] = _horizontalStride;
    j["vertical_dilation"] = _verticalDilation;
    j["horizontal_dilation"] = _horizontalDilation;
    j["padding_mode"] = _paddingMode == PaddingMode::VALID ? "valid" : _paddingMode == PaddingMode::SAME ? "same" : "explicit";
    // The order top, bottom, left, right must match the loader, which passes the four numbers to
    // padding() by position.
    j["padding"] = {_topPadding, _bottomPadding, _leftPadding, _rightPadding};
    j["has_bias"] = _hasBias;
    j["compute_data_type"] = KavoImplementation::TensorDescriptor::getElementTypeName(_computeDataType);
    j["activation"] = activationJson(_activation);
    writeEpilogueJson(j, _epilogue, epilogueNames(), _epilogueInputs);
    j["parameters"] = parametersJson(_parameters);
    return j;
}

// Translates the layer into the description shared with Convolution1d, where per-axis lists run
// height first, then width.
std::shared_ptr<KavoImplementation::Layer> Convolution2d::stamp(StampContext &context) const {
    DenseConvolution convolution;
    convolution.layerType = getLayerType();
    convolution.spatialDims = 2;
    convolution.numFeatureInputs = static_cast<uint32_t>(_featureInputs.size());
    // The first output can stand for the others, since build() gives them all the same shape.
    convolution.outputDimensions = _featureOutputs.front().getDimensions();
    convolution.outputChannels = _numOutputChannels;
    convolution.groups = _groups;
    convolution.strides = {static_cast<int32_t>(_verticalStride), static_cast<int32_t>(_horizontalStride)};
    convolution.dilations = {static_cast<int32_t>(_verticalDilation), static_cast<int32_t>(_horizontalDilation)};
    // Grouped by side and not by axis: "before" is top and left, "after" is bottom and right. This
    // differs from the order used in the JSON.
    convolution.paddingBefore = {static_cast<int32_t>(_topPadding), static_cast<int32_t>(_leftPadding)};
    convolution.paddingAfter = {static_cast<int32_t>(_bottomPadding), static_cast<int32_t>(_rightPadding)};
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

// Initializing this constant registers the loader during static initialization; the value itself
// only gives the call a place to run.
const bool convolution2dLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "convolution2d", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        Convolution2d::Builder builder;
        builder.network(loader.network());
        // Inputs are added in saved order, which the matching of outputs by index at the end
        // depends on.
        for (const nlohmann::json &input : requiredField(layer, "inputs"))
            builder.featureInput(loader.tensor(input));
        builder.numOutputChannels(typedField<uint32_t>(layer, "num_output_channels"))
            .filterHeight(typedField<uint32_t>(layer, "filter_height"))
            .filterWidth(typedField<uint32_t>(layer, "filter_width"))
            .groups(typedField<uint32_t>(layer, "groups"))
            .verticalStride(typedField<uint32_t>(layer, "vertical_stride"))
            .horizontalStride(typedField<uint32_t>(layer, "horizontal_stride"))
            .verticalDilation(typedField<uint32_t>(layer, "vertical_dilation"))
            .horizontalDilation(typedField<uint32_t>(layer, "horizontal_dilation"))
            .hasBias(typedField<bool>(layer, "has_bias"))
            .computeDataType(dataTypeField(layer, "compute_data_type"));
        const std::string mode = requiredField(layer, "padding_mode").get<std::string>();
        const std::vector<uint32_t> padding = requiredField(layer, "padding").get<std::vector<uint32_t>>();
        // For "same" and "valid" the saved amounts are ignored and build() works them out anew. An
        // "explicit" entry without exactly four numbers falls through to the exception.
        if (mode == "same")
            builder.samePadding();
        else if (mode == "explicit" && padding.size() == 4)
            builder.padding(padding[0], padding[1], padding[2], padding[3]);
        else if (mode == "valid")
            builder.validPadding();
        else
            throw std::runtime_error("Saved network architecture: bad Convolution2d padding \"" + mode + "\".");
        // A missing activation is passed on as noActivation(), because an unset one would become
        // Gelu in build().
        std::shared_ptr<Activation> activation = activationFromJson(requiredField(layer, "activation"));
        if (activation)
            builder.activation(activation);
        else
            builder.noActivation();
        LoadedEpilogue epilogue = loadEpilogueJson(layer, loader, Convolution2d::epilogueNames());
        // Registered before the expression, whose names are checked against them.
        for (const auto &[name, tensor] : epilogue.inputs)
            builder.epilogueInput(name, tensor);
        if (epilogue.epilogue.has_value())
            builder.epilogue(epilogue.epilogue.value());
        if (std::shared_ptr<Initializer> initializer = savedParameterInitializer(layer, "weights"))
            builder.weightsInitializer(initializer);
        if (std::shared_ptr<Initializer> initializer = savedParameterInitializer(layer, "biases"))
            builder.biasInitializer(initializer);
        Convolution2d convolution = builder.build();
        const nlohmann::json &outputs = requiredField(layer, "outputs");
        const std::vector<Tensor> built = convolution.getFeatureOutputs();
        // Saved and built outputs are paired by index, so differing counts would leave some
        // unbound or read past the end of the saved list.
        if (outputs.size() != built.size())
            throw std::runtime_error("Saved network architecture: a Convolution2d layer has a different number of outputs.");
        // After binding, later layers that refer to a saved output are given the tensor built
        // here.
        for (size_t i = 0; i < built.size(); ++i)
            loader.bind(outputs[i], built[i]);
    });

}  // namespace
}  // namespace Kavo
