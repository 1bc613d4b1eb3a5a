/*
 * Turns a builder's settings into a one-dimensional convolution layer, and that layer into saved
 * JSON, a memory estimate or an executable implementation layer. build() resolves defaults and
 * padding, checks the description, creates the parameters, connects input to output and adds the
 * layer to the network last. From then on the presence of a ragged input decides the path: stamp()
 * picks a ragged causal layer or the dense stamping shared with Convolution2d, and the memory
 * methods size the two differently. A loader registered at the end replays saved JSON through the
 * same builder, so loaded layers pass the same checks.
 */
#include "DeepLearning/Api/Layers/Learning/Convolution1d.h"

#include <stdexcept>

#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Layers/Activations/Gelu.h"
#include "DeepLearning/Api/Layers/Learning/Convolution2d.h"
#include "DeepLearning/Api/Layers/Learning/ConvolutionStamping.h"
#include "Utilities/Common/CheckedArithmetic.h"
#include "DeepLearning/Api/Layers/Learning/LearningLayerSupport.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedLayerSupport.h"
#include "DeepLearning/Api/Layers/Utility/RaggedArchitecture.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Learning/RaggedCausalConvolution1dLayer.h"
#include "DeepLearning/Implementation/Layers/WindowGeometry.h"

namespace Kavo {

using KavoImplementation::addChecked;

// Passes this layer's kind name along, so the shared name check knows which layer it is working
// for. It is static because the builder calls it before a layer object exists.
void Convolution1d::validateEpilogueAuxInputName(const std::string &name) {
    validateLayerEpilogueAuxInputName(epilogueNames().kind, name);
}

// Register auxiliary inputs before calling epilogue(), because epilogue() validates its expression
// against the names collected up to that point. The name is checked before the tensor is stored,
// so a refused name leaves the builder's list unchanged.
Convolution1d::Builder &Convolution1d::Builder::epilogueInput(const std::string &name, const Tensor &tensor) {
    Convolution1d::validateEpilogueAuxInputName(name);
    addEpilogueInput(_epilogueInputs, name, tensor, _epilogue, Convolution1d::epilogueNames());
    return *this;
}

// Can be set once. The expression is validated while still in the parameter and moved into the
// builder afterwards, so a rejected expression leaves _epilogue unset.
Convolution1d::Builder &Convolution1d::Builder::epilogue(KavoImplementation::Expression expression) {
    KAVO_CHECK(!_epilogue.has_value());
    validateEpilogueExpression(expression, Convolution1d::epilogueNames(), epilogueInputNames(_epilogueInputs));
    _epilogue = std::move(expression);
    return *this;
}

namespace {

const char *const LABEL = "Convolution1d instance: ";

// Gives the refusals raised through it a common prefix, for example "Convolution1d instance:
// groups must divide both input and output channels." The noreturn mark tells the compiler that
// control does not continue past a call.
[[noreturn]] void refuse(const std::string &detail) { throw std::invalid_argument(LABEL + detail); }

}  // namespace

// Everything is validated before the layer is added, so a refused description leaves the
// network as it was.
Convolution1d Convolution1d::Builder::build() {
    // These four settings have no default. The feature input, dense or ragged, always lands in
    // _featureInputs, so one emptiness check covers both forms.
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(!_featureInputs.empty());
    KAVO_CHECK(_numOutputChannels.has_value());
    KAVO_CHECK(_filterWidth.has_value());
    const bool ragged = _raggedFeatureInput.has_value();

    // Defaults are resolved into this local layer and not written back, so the builder still shows
    // which settings were left unset.
    Convolution1d layer;
    layer._numOutputChannels = _numOutputChannels.value();
    layer._filterWidth = _filterWidth.value();
    layer._groups = _groups.value_or(1);
    layer._stride = _stride.value_or(1);
    layer._dilation = _dilation.value_or(1);
    // The default depends on the input form: ragged input accepts causal padding alone, so leaving
    // the mode unset works for it, while an explicit validPadding() on ragged input is refused
    // further down.
    layer._paddingMode = _paddingMode.value_or(ragged ? Padding::CAUSAL : Padding::VALID);
    layer._hasBias = _hasBias.value_or(false);
    layer._computeDataType = _computeDataType.value_or(DataType::FP32);
    // Initializers are cloned, so the layer does not share them with the builder. The activation
    // below is shared by pointer instead.
    layer._weightsInitializer = _weightsInitializer ? _weightsInitializer->clone() : Glorot::Builder().build();
    layer._biasInitializer = _biasesInitializer ? _biasesInitializer->clone() : Glorot::Builder().build();
    // Three cases: a given activation is used, noActivation() yields null, and saying nothing
    // yields Gelu. The flag is needed because a null pointer alone cannot tell the last two apart.
    layer._activation = _activation ? _activation : (_activationExplicitlyRemoved ? nullptr : Gelu::Builder().build());
    layer._weightsOptimizer = _weightsOptimizer;
    layer._biasesOptimizer = _biasesOptimizer;
    layer._epilogue = _epilogue;
    layer._epilogueInputs = _epilogueInputs;

    const Tensor &input = _featureInputs.front();
    const DataType dataType = input.getDataType();
    const std::vector<uint64_t> dimensions = input.getDimensions();
    // The channel axis differs between the forms: ragged values are [token capacity, channels],
    // while a dense input is [channels, width].
    const uint64_t channels = ragged ? dimensions[1] : dimensions[0];
    if (dataType != DataType::FP32 && dataType != DataType::FP64 && dataType != DataType::FP16 && dataType != DataType::BF16)
        refuse("feature_input must be fp32, fp64, fp16 or bf16.");
    if (layer._computeDataType == DataType::TF32 && dataType != DataType::FP32)
        refuse("TF32 compute requires FP32 input/weights/output storage.");
    // The modulo cannot divide by zero, since the builder refuses groups of 0 and the default is
    // 1. With 6 input and 9 output channels, 3 groups pass, while 2 groups are refused because 9 %
    // 2 is 1.
    if (channels % layer._groups != 0 || layer._numOutputChannels % layer._groups != 0)
        refuse("groups must divide both input and output channels.");
    if (layer._activation)
        checkElementwiseActivation(layer._activation, "Convolution1d");
    validateEpilogueAtBuild(_epilogue, _epilogueInputs, Convolution1d::epilogueNames());

    std::vector<uint64_t> outputDimensions;
    if (ragged) {
        if (layer._stride != 1)
            refuse("ragged feature_input requires stride=1.");
        if (layer._paddingMode != Padding::CAUSAL)
            refuse("ragged feature_input requires padding='causal'.");
        if (_epilogue.has_value() || !_epilogueInputs.empty())
            refuse("ragged feature_input does not support custom epilogues or epilogue_inputs.");
        // The token dimension is kept and the channel count replaced: values of [100, 8] with 16
        // output channels give [100, 16]. The padding fields stay 0 on this path, even though the
        // mode is CAUSAL.
        outputDimensions = {dimensions[0], layer._numOutputChannels};
    } else {
        // The padding and output size functions take 32-bit widths, so the range is checked before
        // the cast could cut off high bits.
        KAVO_CHECK_TEXT(dimensions[1] <= UINT32_MAX, "featureInput.getDimensions()[1] <= UINT32_MAX");
        const uint32_t width = static_cast<uint32_t>(dimensions[1]);
        // VALID has nothing to compute, because both paddings start at 0 in a new layer.
        switch (layer._paddingMode) {
            case Padding::VALID: break;
            case Padding::SAME:
                std::tie(layer._leftPadding, layer._rightPadding) =
                    KavoImplementation::WindowGeometry::computeSamePadding(width, layer._stride, layer._filterWidth, layer._dilation);
                break;
            case Padding::CAUSAL: {
                // Pads on the left by the full reach of the filter, so no output position sees a
                // later input. Filter width 3 with dilation 2 gives 2 * (3 - 1) = 4. The product
                // is formed in 64 bits so that a large dilation is caught by the check below and
                // does not wrap.
                const uint64_t left = uint64_t(layer._dilation) * (layer._filterWidth - 1);
                if (left > UINT32_MAX)
                    refuse("causal padding does not fit 32 bits.");
                layer._leftPadding = static_cast<uint32_t>(left);
                break;
            }
            case Padding::EXPLICIT:
                layer._leftPadding = _leftPadding;
                layer._rightPadding = _rightPadding;
                break;
        }
        // The span of input positions that a dilated filter covers: width 3 with dilation 2 covers
        // 2 * 2 + 1 = 5. The filter width is at least 1, so the subtraction cannot wrap.
        const uint64_t effective = uint64_t(layer._dilation) * (layer._filterWidth - 1) + 1;
        const uint64_t padded = uint64_t(width) + layer._leftPadding + layer._rightPadding;
        // computeOutputDimension() enforces the same condition, but checking it here first gives
        // the caller a message with both widths in it.
        if (padded < effective)
            refuse("effective filter width " + std::to_string(effective) + " is larger than padded input width " +
                   std::to_string(padded) + ".");
        // Continuing the causal example with input width 10 and stride 1: the padded width is 14,
        // the filter spans 5, and the output width is 14 - 5 + 1 = 10, equal to the input.
        const uint32_t outputWidth = Convolution2d::computeOutputDimension(width, layer._stride, layer._filterWidth, layer._leftPadding,
                                                                           layer._rightPadding, layer._dilation);
        outputDimensions = {layer._numOutputChannels, outputWidth};
        // Epilogue inputs must match the output exactly in type and shape; there is no
        // broadcasting. The check has to wait until the output width is known.
        for (const auto &[name, tensor] : _epilogueInputs)
            if (tensor.getDataType() != dataType || tensor.getDimensions() != outputDimensions)
                throw std::invalid_argument("Convolution1d epilogue input " + name +
                                            " must have the layer's output data type and dimensions.");
    }

    // Each filter sees only the input channels of its own group. With 8 input channels, 4 groups,
    // 16 output channels and filter width 3, the weights are [16, 2, 3].
    layer.addParameter(makeLayerParameter("weights", {layer._numOutputChannels, channels / layer._groups, layer._filterWidth}, dataType,
                                          layer._weightsInitializer, layer._weightsOptimizer));
    if (layer._hasBias)
        layer.addParameter(makeLayerParameter("biases", {layer._numOutputChannels}, dataType, layer._biasInitializer, layer._biasesOptimizer));
    layer._initialized = true;
    const Tensor output(dataType, outputDimensions);
    layer.addConnection(input, output);
    if (ragged) {
        // The offsets tensor is a second input of the ragged layer, so it is mapped to the same
        // output as the values. A lookup that starts from the offsets then reaches this layer's
        // output too.
        layer._raggedFeatureInput = _raggedFeatureInput;
        layer._raggedFeatureOutput = _raggedFeatureInput->withValues(output);
        layer._outputTensorFromInputTensor[_raggedFeatureInput->getOffsets()] = output;
    }
    for (const auto &[name, tensor] : layer._epilogueInputs)
        layer._outputTensorFromInputTensor[tensor] = output;
    // Adding to the network comes last, once parameters, connections and tensor mappings are
    // complete.
    layer.addToNetwork(_network.value());
    return layer;
}

// Lists the feature input first, then the ragged offsets if there are any, then the epilogue
// inputs. The latter two are not in _featureInputs and would be missed without this override.
std::vector<Tensor> Convolution1d::getAllInputTensors() const {
    std::vector<Tensor> inputs = _featureInputs;
    if (_raggedFeatureInput.has_value())
        inputs.push_back(_raggedFeatureInput->getOffsets());
    for (const auto &[name, tensor] : _epilogueInputs)
        inputs.push_back(tensor);
    return inputs;
}

// Offsets and epilogue inputs are not connections known to the base class, so they are answered
// here with 0. The test runs first, so a feature input that is also used as an epilogue input
// yields 0 as well.
int Convolution1d::getConnectionType(Tensor tensor) const {
    if (_raggedFeatureInput.has_value() && _raggedFeatureInput->getOffsets() == tensor)
        return 0;
    for (const auto &[name, input] : _epilogueInputs)
        if (input == tensor)
            return 0;
    return MultiConnectionLayer::getConnectionType(tensor);
}

uint64_t Convolution1d::getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const {
    // Packed ragged values are sized by their capacity, not per example.
    return isRagged() ? _featureOutputs.front().getTotalSizeInBytes() : MultiConnectionLayer::getFeatureOutputMemRequirementInBytes(batchSize);
}

// A ragged layer counts only output and parameter memory, and the result does not depend on
// batchSize. A dense layer adds the convolution workspace and the operand kept for the activation.
// If a sum overflows, the result saturates at UINT64_MAX, so that a wrapped, small number is never
// reported.
uint64_t Convolution1d::getMemRequirementInBytes(uint32_t batchSize) const {
    const uint64_t bytes = trainableLayerMemoryBytes(getFeatureOutputMemRequirementInBytes(batchSize), _parameters);
    if (isRagged())
        return bytes;
    bool overflowed = false;
    const uint64_t kept = keptReluOperandBytes(getFeatureOutputMemRequirementInBytes(batchSize), _activation, _epilogue.has_value(),
                                               _featureInputs.front().getDataType());
    const uint64_t workspace =
        convolutionWorkspaceBytes(batchSize, _featureInputs.front().getDimensions(), {_filterWidth}, _featureOutputs.front().getDimensions(),
                                  {int64_t(_stride)}, {int64_t(_dilation)}, {int64_t(_leftPadding)}, _groups,
                                  _featureInputs.front().getDataType());
    const uint64_t total = addChecked(addChecked(bytes, workspace, overflowed), kept, overflowed);
    return overflowed ? UINT64_MAX : total;
}

nlohmann::json Convolution1d::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = _featureInputs.front().architectureJson();
    j["feature_output"] = _featureOutputs.front().architectureJson();
    describeRaggedInput(j, _raggedFeatureInput);
    j["num_output_channels"] = _numOutputChannels;
    j["filter_width"] = _filterWidth;
    j["groups"] = _groups;
    j["stride"] = _stride;
    j["dilation"] = _dilation;
    // Indexed by the numeric value of Padding, so the order here must follow the enum.
    const char *modes[] = {"valid", "same", "causal", "explicit"};
    j["padding_mode"] = modes[static_cast<int>(_paddingMode)];
    // Holds the resolved amounts, also for same and causal padding. The loader reads them back
    // only for "explicit" and lets build() recompute the others.
    j["padding"] = {_leftPadding, _rightPadding};
    j["has_bias"] = _hasBias;
    j["compute_data_type"] = KavoImplementation::TensorDescriptor::getElementTypeName(_computeDataType);
    j["activation"] = activationJson(_activation);
    writeEpilogueJson(j, _epilogue, epilogueNames(), _epilogueInputs);
    j["parameters"] = parametersJson(_parameters);
    return j;
}

std::shared_ptr<KavoImplementation::Layer> Convolution1d::stamp(StampContext &context) const {
    if (isRagged()) {
        // Stride, padding mode and epilogue are not handed over, because build() admits ragged
        // input only with stride 1, causal padding and no epilogue.
        KavoImplementation::RaggedCausalConvolution1dLayer::Settings settings;
        settings.geometry.inChannels = _featureInputs.front().getDimensions()[1];
        settings.geometry.outChannels = _numOutputChannels;
        settings.geometry.filterWidth = _filterWidth;
        settings.geometry.dilation = _dilation;
        settings.geometry.groups = _groups;
        settings.hasBias = _hasBias;
        settings.dataType = _featureInputs.front().getDataType();
        if (_activation) {
            // The lambda captures its own shared pointer and not this layer, so the activation
            // stays alive as long as the stamped layer holds the function.
            std::shared_ptr<Activation> activation = _activation;
            settings.activation = [activation](const KavoImplementation::Expression &x) { return activation->toExpression(x); };
        }
        settings.maxValuesPerRow = maxValuesPerRowOf(_raggedFeatureInput.value());
        return std::make_shared<KavoImplementation::RaggedCausalConvolution1dLayer>(std::move(settings), _parameters,
                                                                                    trainableLayerSettings(*this, context));
    }
    DenseConvolution convolution;
    convolution.layerType = getLayerType();
    convolution.spatialDims = 1;
    convolution.numFeatureInputs = 1;
    convolution.outputDimensions = _featureOutputs.front().getDimensions();
    convolution.outputChannels = _numOutputChannels;
    convolution.groups = _groups;
    convolution.strides = {static_cast<int32_t>(_stride)};
    convolution.dilations = {static_cast<int32_t>(_dilation)};
    convolution.paddingBefore = {static_cast<int32_t>(_leftPadding)};
    convolution.paddingAfter = {static_cast<int32_t>(_rightPadding)};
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

// The constant exists for the side effect of its initializer, which registers the loader during
// static initialization.
const bool convolution1dLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "convolution1d", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        Convolution1d::Builder builder;
        builder.network(loader.network());
        const Tensor values = loader.tensor(requiredField(layer, "feature_input"));
        setLoadedFeatureInput(builder, values, loadRaggedInput(layer, loader, values));
        builder.numOutputChannels(typedField<uint32_t>(layer, "num_output_channels"))
            .filterWidth(typedField<uint32_t>(layer, "filter_width"))
            .groups(typedField<uint32_t>(layer, "groups"))
            .stride(typedField<uint32_t>(layer, "stride"))
            .dilation(typedField<uint32_t>(layer, "dilation"))
            .computeDataType(dataTypeField(layer, "compute_data_type"))
            .hasBias(typedField<bool>(layer, "has_bias"));
        const std::string mode = requiredField(layer, "padding_mode").get<std::string>();
        const std::vector<uint32_t> padding = requiredField(layer, "padding").get<std::vector<uint32_t>>();
        // An "explicit" mode without exactly two amounts matches no branch and ends in the
        // exception.
        if (mode == "causal")
            builder.causalPadding();
        else if (mode == "same")
            builder.samePadding();
        else if (mode == "explicit" && padding.size() == 2)
            builder.padding(padding[0], padding[1]);
        else if (mode == "valid")
            builder.validPadding();
        else
            throw std::runtime_error("Saved network architecture: bad Convolution1d padding \"" + mode + "\".");
        // Absence must be stated through noActivation(); otherwise build() would install the
        // default Gelu and change the loaded network.
        std::shared_ptr<Activation> activation = activationFromJson(requiredField(layer, "activation"));
        if (activation)
            builder.activation(activation);
        else
            builder.noActivation();
        LoadedEpilogue epilogue = loadEpilogueJson(layer, loader, Convolution1d::epilogueNames());
        // Inputs go in before the expression, since epilogue() checks the names it uses.
        for (const auto &[name, tensor] : epilogue.inputs)
            builder.epilogueInput(name, tensor);
        if (epilogue.epilogue.has_value())
            builder.epilogue(epilogue.epilogue.value());
        // Without a saved initializer the setter is skipped, and build() falls back to Glorot.
        if (std::shared_ptr<Initializer> initializer = savedParameterInitializer(layer, "weights"))
            builder.weightsInitializer(initializer);
        if (std::shared_ptr<Initializer> initializer = savedParameterInitializer(layer, "biases"))
            builder.biasInitializer(initializer);
        // Ties the saved output description to the newly built tensor, so later layers that name
        // it as input can be resolved.
        loader.bind(requiredField(layer, "feature_output"), builder.build().getFeatureOutput().value());
    });

}  // namespace
}  // namespace Kavo
