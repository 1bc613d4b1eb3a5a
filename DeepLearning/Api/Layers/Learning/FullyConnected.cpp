/*
 * Describes, saves, reloads and stamps a fully connected layer with optional biases, activation,
 * epilogue, dropout and residual input. The builder's setters collect settings; build() derives
 * feature counts, output shape and data types from the first feature input, checks the optional
 * parts against them, and only then creates the layer with its parameters and adds it to the
 * network. architectureJson() writes the finished layer out, and loadFullyConnected() leads from
 * those fields back to the builder. stamp() hands the settings to the implementation, with the
 * activation and the epilogue as functions that build expressions.
 */
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"

#include <cctype>
#include <cmath>
#include <random>
#include <stdexcept>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Layers/Activations/Gelu.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Expression/Outputs.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {
namespace {

using KavoImplementation::TensorDescriptor;
using KavoImplementation::addChecked;
using KavoImplementation::multiplyChecked;
using KavoImplementation::productChecked;

const char *const LABEL = "FullyConnected instance: ";

// TF32 is left out because it is a way of computing on fp32 values, not a type that tensors are
// stored in; checkDataTypes admits it for the compute type alone.
bool isFullyConnectedStorageType(DataType dataType) {
    return dataType == DataType::FP32 || dataType == DataType::FP16 || dataType == DataType::BF16;
}

// The checks below call this for types they have just rejected, so a type outside the storage
// types and TF32 is printed as its enum number instead of being passed to getElementTypeName.
std::string typeName(DataType dataType) {
    return KavoImplementation::isStorageDataType(dataType) || dataType == DataType::TF32
               ? TensorDescriptor::getElementTypeName(dataType)
               : std::to_string(static_cast<int32_t>(dataType));
}

// Each type is checked alone before the combination, so the message names a single wrong type
// first. The output type is free of the tf32 rule: fp32 input and weights, tf32 compute and bf16
// output pass, while fp16 input with tf32 compute throws.
void checkDataTypes(DataType input, DataType weights, DataType compute, DataType output) {
    if (!isFullyConnectedStorageType(input))
        throw std::invalid_argument(std::string(LABEL) + "feature_input must be fp32, fp16 or bf16, but it is " + typeName(input) + ".");
    if (!isFullyConnectedStorageType(weights))
        throw std::invalid_argument(std::string(LABEL) + "weights_data_type must be fp32, fp16 or bf16, but it is " +
                                    typeName(weights) + ".");
    if (!isFullyConnectedStorageType(output))
        throw std::invalid_argument(std::string(LABEL) + "output_data_type must be fp32, fp16 or bf16, but it is " +
                                    typeName(output) + ".");
    if (!isFullyConnectedStorageType(compute) && compute != DataType::TF32)
        throw std::invalid_argument(std::string(LABEL) + "compute_data_type must be fp32, tf32, fp16 or bf16, but it is " +
                                    typeName(compute) + ".");
    if (compute == DataType::TF32 && (input != DataType::FP32 || weights != DataType::FP32))
        throw std::invalid_argument(std::string(LABEL) + "tf32 compute requires fp32 feature_input and weights.");
}

// A null initializer becomes Glorot uniform, for biases as well as weights, and a null optimizer
// is not set at all. The fans are passed explicitly because the shape of the biases, [fanOut],
// does not contain the input count: a layer from 784 to 128 features gives both parameters the
// fans 784 and 128.
std::shared_ptr<ParameterSpecification> makeParameter(const std::string &name,
                                                      std::vector<uint64_t> shape,
                                                      DataType dataType,
                                                      std::shared_ptr<Initializer> initializer,
                                                      std::shared_ptr<Optimizer> optimizer,
                                                      const std::vector<std::shared_ptr<ParameterConstraint>> &constraints,
                                                      uint64_t fanIn,
                                                      uint64_t fanOut) {
    ParameterSpecification::Builder builder;
    builder.name(name).shape(shape).dataType(dataType).trainable(true).trainingInitiallyEnabled(true);
    builder.initializer(initializer ? std::move(initializer) : std::make_shared<Glorot>(Glorot::Mode::UNIFORM));
    if (optimizer)
        builder.optimizer(optimizer);
    builder.constraints(constraints).fans(fanIn, fanOut);
    return std::make_shared<ParameterSpecification>(builder.build());
}

}  // namespace

FullyConnected::Builder &FullyConnected::Builder::hasBias(bool hasBias) KAVO_SET_ONCE(_hasBias, hasBias)

// The layer keeps its own copy of the activation (a clone), so it never shares a standalone
// activation's state or its caller's object.
FullyConnected::Builder &FullyConnected::Builder::activation(std::shared_ptr<Activation> activation) {
    // _activation has three states: empty until a setter runs, holding null after noActivation(),
    // and holding a clone after this call. Both setters test for the empty state, so they exclude
    // each other and a second call of either fails.
    KAVO_CHECK(!this->_activation.has_value());
    KAVO_CHECK(activation != nullptr);
    // The cast gives null if the clone is not an Activation, which the next check catches;
    // otherwise the null would be read later as no activation.
    _activation = std::dynamic_pointer_cast<Activation>(activation->clone());
    KAVO_CHECK(_activation.value() != nullptr);
    return *this;
}

FullyConnected::Builder &FullyConnected::Builder::noActivation() {
    KAVO_CHECK(!this->_activation.has_value());
    _activation = std::shared_ptr<Activation>();
    return *this;
}

FullyConnected::Builder &FullyConnected::Builder::epilogue(KavoImplementation::Expression epilogue) {
    KAVO_CHECK(!this->_epilogue.has_value());
    validateEpilogueExpression(epilogue, epilogueNames(), epilogueInputNames(_epilogueInputs));
    _epilogue = std::move(epilogue);
    return *this;
}

FullyConnected::Builder &FullyConnected::Builder::epilogueInput(const std::string &name, const Tensor &tensor) {
    validateEpilogueAuxInputName(name);
    KAVO_CHECK(tensor.isInitialized());
    addEpilogueInput(_epilogueInputs, name, tensor, _epilogue, epilogueNames());
    return *this;
}

FullyConnected::Builder &FullyConnected::Builder::epilogueInput(const std::string &name, const RaggedTensor &tensor) {
    KAVO_CHECK(tensor.isInitialized());
    // The values tensor goes through the dense overload, with its name checks. The partition is
    // recorded under the same name afterwards, so that build() can compare its offsets with those
    // of the feature input.
    epilogueInput(name, tensor.getValues());
    _raggedEpilogueInputs.emplace_back(name, tensor);
    return *this;
}

FullyConnected::Builder &FullyConnected::Builder::weightsConstraints(std::vector<std::shared_ptr<ParameterConstraint>> constraints)
    KAVO_SET_ONCE(_weightsConstraints, std::move(constraints))
FullyConnected::Builder &FullyConnected::Builder::biasesConstraints(std::vector<std::shared_ptr<ParameterConstraint>> constraints)
    KAVO_SET_ONCE(_biasesConstraints, std::move(constraints))

// Everything is validated before the layer is made and added, so a refused description leaves
// the network as it was.
FullyConnected FullyConnected::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(!_featureInputs.empty());
    KAVO_CHECK(_numOutputFeatures.has_value());
    if (_numOutputFeatures.value() == 0)
        throw std::invalid_argument(std::string(LABEL) + "num_output_features must be > 0.");
    const bool ragged = !_raggedFeatureInputs.empty();
    // Ragged layers keep the prefix by default, and an explicit false is refused: folding the
    // prefix into the features would merge values of different rows.
    const bool preserve = _preserveInputPrefixDimensions.value_or(ragged);
    if (ragged && !preserve)
        throw std::invalid_argument(std::string(LABEL) + "ragged feature inputs require preserve_prefix_dimensions.");

    // The first input sets the shapes and types for the whole layer, and types left unset follow
    // it: a bf16 input alone gives bf16 weights, compute and output.
    const Tensor &first = _featureInputs.front();
    const std::vector<uint64_t> inputDimensions = first.getDimensions();
    const DataType inputType = first.getDataType();
    const DataType weightsType = _weightsDataType.value_or(inputType);
    const DataType computeType = _computeDataType.value_or(inputType);
    const DataType outputType = _outputDataType.value_or(inputType);
    checkDataTypes(inputType, weightsType, computeType, outputType);

    bool overflowed = false;
    // For an input of [32, 768] and 256 output features, keeping the prefix gives 768 input
    // features and an output of [32, 256]. Without it the input is flattened to 24576 features and
    // the output is [256]. The overflow flag can be set just in the flattened case.
    const uint64_t inputFeatures = preserve ? inputDimensions.back() : productChecked(inputDimensions, overflowed);
    if (overflowed)
        throw std::invalid_argument(std::string(LABEL) + "feature_input has too many elements.");
    std::vector<uint64_t> outputDimensions;
    if (preserve)
        outputDimensions.assign(inputDimensions.begin(), inputDimensions.end() - 1);
    outputDimensions.push_back(_numOutputFeatures.value());

    const float dropout = _outputDropoutProbability.value_or(0.0f);
    // Written as a negated range so that NaN is refused too: both comparisons are false for it. 0
    // is allowed and 1 is not, since at 1 no output would be kept.
    if (!(dropout >= 0.0f && dropout < 1.0f))
        throw std::invalid_argument(std::string(LABEL) + "output_dropout_probability must be in [0, 1), but it is " +
                                    std::to_string(dropout) + ".");

    // This is decided here because the setters may be given the inputs before the expression.
    if (!_epilogueInputs.empty() && !_epilogue.has_value())
        throw std::invalid_argument(std::string(LABEL) + "epilogue_inputs were given without an epilogue expression.");
    // The activation may change the output's shape (gated units halve the features).
    std::shared_ptr<Activation> activation = _activation.has_value() ? _activation.value() : std::make_shared<Gelu>();
    // Null means that noActivation() was called, and the shape stays as it is. A halving
    // activation turns [32, 512] into [32, 256] here, while the weights keep 512 output features.
    // The checks of the epilogue inputs and the residual below use the shape after the activation.
    if (activation) {
        outputDimensions = activation->standaloneOutputTensorForInput(Tensor(outputType, outputDimensions)).getDimensions();
        if (outputDimensions.empty() || outputDimensions.back() == 0)
            throw std::invalid_argument(std::string(LABEL) + "the activation " + activation->getLayerType() +
                                        " leaves no output features for num_output_features " +
                                        std::to_string(_numOutputFeatures.value()) + ".");
    }
    // Ranks have to be equal; leading dimensions are not filled in. For an output of [32, 256],
    // inputs of [1, 256] and [32, 1] pass, while [256] and [16, 256] throw.
    for (const auto &[name, tensor] : _epilogueInputs) {
        const std::vector<uint64_t> dimensions = tensor.getDimensions();
        bool broadcasts = dimensions.size() == outputDimensions.size();
        for (size_t i = 0; broadcasts && i < dimensions.size(); ++i)
            broadcasts = dimensions[i] == outputDimensions[i] || dimensions[i] == 1;
        if (!broadcasts)
            throw std::invalid_argument(std::string(LABEL) + "epilogue input " + name +
                                        " must have as many dimensions as the output, each equal to the output's or 1; the "
                                        "output is\n" + KavoImplementation::describeTensorDescriptor(TensorDescriptor(outputType, outputDimensions)) +
                                        "and " + name + " is\n" + describeTensor(tensor));
        if (!KavoImplementation::isStorageDataType(tensor.getDataType()) || TensorDescriptor::isIntegralType(tensor.getDataType()) ||
            tensor.getDataType() == DataType::BOOLEAN)
            throw std::invalid_argument(std::string(LABEL) + "epilogue input " + name + " must have a floating data type.");
    }
    // Each epilogue input needs a ragged entry of the same name with the offsets tensor of the
    // first feature input. A dense tensor has no such entry and is refused even if its dimensions
    // fit.
    if (ragged) {
        for (const auto &[name, tensor] : _epilogueInputs) {
            bool partitioned = false;
            for (const auto &[raggedName, raggedTensor] : _raggedEpilogueInputs)
                partitioned = partitioned || (raggedName == name && raggedTensor.getOffsets() == _raggedFeatureInputs.front().getOffsets());
            if (!partitioned)
                throw std::invalid_argument(std::string(LABEL) + "epilogue input " + name +
                                            " of a ragged layer must be a kavo.RaggedTensor with the row partition of feature_input.");
        }
    }

    if (_residualInput.has_value()) {
        KAVO_CHECK(_residualInput->isInitialized());
        // This test has to come first: once it has passed, a ragged layer is known to have a
        // ragged residual, so the next condition can dereference it.
        if (_raggedResidualInput.has_value() != ragged)
            throw std::invalid_argument(std::string(LABEL) + "residual_input must be ragged exactly when feature_input is ragged.");
        if (ragged && _raggedResidualInput->getOffsets() != _raggedFeatureInputs.front().getOffsets())
            throw std::invalid_argument(std::string(LABEL) +
                                        "a ragged residual_input must share the exact row partition of feature_input.");
        // Unlike an epilogue input, the residual is not broadcast: for an output of [32, 256], a
        // residual of [1, 256] is refused.
        if (_residualInput->getDimensions() != outputDimensions || _residualInput->getDataType() != outputType)
            throw std::invalid_argument(std::string(LABEL) + "residual_input must have the layer's output data type and dimensions\n" +
                                        KavoImplementation::describeTensorDescriptor(TensorDescriptor(outputType, outputDimensions)) +
                                        "but residual_input is\n" + describeTensor(_residualInput.value()));
        // There is one residual tensor but one output per feature input, so further connections
        // would have no residual of their own.
        if (_featureInputs.size() != 1)
            throw std::invalid_argument(std::string(LABEL) + "residual_input requires a single feature_input.");
    }

    FullyConnected layer;
    layer._numOutputFeatures = _numOutputFeatures.value();
    layer._numInputFeatures = inputFeatures;
    layer._hasBias = _hasBias.value_or(true);
    layer._preserveInputPrefixDimensions = preserve;
    layer._activation = activation;
    layer._epilogue = _epilogue;
    layer._epilogueInputs = _epilogueInputs;
    layer._weightsDataType = weightsType;
    layer._computeDataType = computeType;
    layer._outputDataType = outputType;
    layer._outputDropoutProbability = dropout;
    // A random seed is drawn just when dropout is on and no seed was given. The shift drops the
    // lowest bit, so a 32-bit draw gives a seed from 0 to 2^31 - 1. architectureJson() saves it,
    // so a loaded layer keeps the same seed.
    if (_outputDropoutSeed.has_value())
        layer._outputDropoutSeed = _outputDropoutSeed.value();
    else if (dropout > 0.0f)
        layer._outputDropoutSeed = static_cast<int64_t>(std::random_device()() >> 1);
    layer._residualInput = _residualInput;
    layer._raggedResidualInput = _raggedResidualInput;
    for (size_t i = 0; i < _featureInputs.size(); ++i) {
        Tensor output(outputType, outputDimensions);
        layer.addConnection(_featureInputs[i], output);
        if (ragged) {
            layer._raggedFeatureInputs.push_back(_raggedFeatureInputs[i]);
            layer._raggedFeatureOutputs.push_back(_raggedFeatureInputs[i].withValues(output));
        }
    }
    // The second weights dimension is the requested feature count, not the output's last
    // dimension, because the activation may have reduced the latter. Biases use the same count and
    // the weights' data type.
    layer.addParameter(makeParameter("weights", {inputFeatures, _numOutputFeatures.value()}, weightsType, _weightsInitializer,
                                     _weightsOptimizer, _weightsConstraints.value_or(std::vector<std::shared_ptr<ParameterConstraint>>{}),
                                     inputFeatures, _numOutputFeatures.value()));
    if (layer._hasBias)
        layer.addParameter(makeParameter("biases", {_numOutputFeatures.value()}, weightsType, _biasInitializer, _biasesOptimizer,
                                         _biasesConstraints.value_or(std::vector<std::shared_ptr<ParameterConstraint>>{}),
                                         inputFeatures, _numOutputFeatures.value()));
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

void FullyConnected::validateEpilogueAuxInputName(const std::string &name) {
    Kavo::validateEpilogueAuxInputName(epilogueNames().kind, name);
    // rfind at position 0 tests just the start: "__x" is reserved, while "_x" and "a__b" are not.
    if (name.rfind("__", 0) == 0)
        throw std::invalid_argument("FullyConnected epilogue auxiliary input name " + name +
                                    " is reserved: names starting with \"__\" belong to the framework.");
    // The casts matter because isdigit and isalnum are undefined for negative values other than
    // EOF, which a char outside ASCII can have. "scale_1" is an identifier here; "1scale" and
    // "a-b" are not.
    const bool startsWithDigit = std::isdigit(static_cast<unsigned char>(name[0])) != 0;
    bool identifier = !startsWithDigit;
    for (char c : name)
        identifier = identifier && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!identifier)
        throw std::invalid_argument("FullyConnected epilogue auxiliary input name " + name +
                                    " must consist of letters, digits and underscores and not start with a digit.");
}

// Physical input connections: the feature inputs, then the residual, then the epilogue's inputs,
// then (ragged layers) the row offsets of each feature input.
std::vector<Tensor> FullyConnected::getAllInputTensors() const {
    // stamp() passes counts and names instead of these tensors, so a change of order here must be
    // matched in the implementation. For a ragged layer with one feature input, a residual and two
    // epilogue inputs, the residual is at index 1 and the offsets are at index 4.
    std::vector<Tensor> inputs = _featureInputs;
    if (_residualInput.has_value())
        inputs.push_back(_residualInput.value());
    for (const auto &[name, tensor] : _epilogueInputs)
        inputs.push_back(tensor);
    for (const RaggedTensor &ragged : _raggedFeatureInputs)
        inputs.push_back(ragged.getOffsets());
    return inputs;
}

// The residual, the epilogue inputs and the offsets were not given to addConnection, so they are
// recognised here and reported as inputs (0); other tensors go to the base class.
int FullyConnected::getConnectionType(Tensor tensor) const {
    for (const Tensor &input : getAllInputTensors())
        if (input == tensor)
            return 0;
    return MultiConnectionLayer::getConnectionType(tensor);
}

uint64_t FullyConnected::getMemRequirementInBytes(uint32_t batchSize) const {
    // One flag collects the overflows of the arithmetic below, and an overflow gives UINT64_MAX
    // instead of a wrapped, small number. Example: 784 to 128 features with biases is 100480
    // elements, 401920 bytes in fp32, and 1607680 bytes after the factor 4. That part does not
    // depend on batchSize.
    bool overflowed = false;
    uint64_t bytes = getFeatureOutputMemRequirementInBytes(batchSize);
    uint64_t weights = multiplyChecked(_numInputFeatures, _numOutputFeatures, overflowed);
    if (_hasBias)
        weights = addChecked(weights, _numOutputFeatures, overflowed);
    // The parameters, their gradients and room for optimizer state.
    const uint64_t parameterBytes =
        multiplyChecked(TensorDescriptor::getArraySizeInBytes(weights, _weightsDataType), 4, overflowed);
    bytes = addChecked(bytes, parameterBytes, overflowed);
    return overflowed ? UINT64_MAX : bytes;
}

nlohmann::json FullyConnected::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["num_output_features"] = _numOutputFeatures;
    j["num_input_features"] = _numInputFeatures;
    j["has_bias"] = _hasBias;
    j["preserve_input_prefix_dimensions"] = _preserveInputPrefixDimensions;
    j["activation"] = _activation ? _activation->architectureJson() : nlohmann::json();
    // Both epilogue keys are present or absent together; without auxiliary inputs the list is an
    // empty array. The expression is wrapped as a definition with one output, and the loader takes
    // it out by the same output name.
    if (_epilogue.has_value()) {
        KavoImplementation::Outputs outputs = KavoImplementation::Expression::outputs({{epilogueNames().outputName, _epilogue.value()}});
        j["epilogue"] = KavoImplementation::ExpressionDefinition::fromOutputs(outputs).architectureJson();
        nlohmann::json inputs = nlohmann::json::array();
        for (const auto &[name, tensor] : _epilogueInputs)
            inputs.push_back({{"name", name}, {"tensor", tensor.architectureJson()}});
        j["epilogue_inputs"] = std::move(inputs);
    }
    j["weights_data_type"] = TensorDescriptor::getElementTypeName(_weightsDataType);
    j["compute_data_type"] = typeName(_computeDataType);
    j["output_data_type"] = TensorDescriptor::getElementTypeName(_outputDataType);
    j["output_dropout_probability"] = _outputDropoutProbability;
    j["output_dropout_seed"] = _outputDropoutSeed;
    j["ragged"] = isRagged();
    if (isRagged()) {
        nlohmann::json offsets = nlohmann::json::array();
        // Entry i holds the offsets of inputs[i], which is how the loader pairs them.
        for (const RaggedTensor &ragged : _raggedFeatureInputs)
            offsets.push_back(ragged.getOffsets().architectureJson());
        j["ragged_offsets"] = std::move(offsets);
    }
    nlohmann::json inputs = nlohmann::json::array();
    nlohmann::json outputs = nlohmann::json::array();
    for (size_t i = 0; i < _featureInputs.size(); ++i) {
        inputs.push_back(_featureInputs[i].architectureJson());
        outputs.push_back(_featureOutputs[i].architectureJson());
    }
    j["inputs"] = std::move(inputs);
    j["outputs"] = std::move(outputs);
    if (_residualInput.has_value())
        j["residual_input"] = _residualInput->architectureJson();
    nlohmann::json parameters = nlohmann::json::array();
    for (const std::shared_ptr<ParameterSpecification> &parameter : _parameters)
        parameters.push_back(parameter->architectureJson(0));
    j["parameters"] = std::move(parameters);
    return j;
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/StampContext.h"
#include "DeepLearning/Api/Layers/Activations/GatedLinearUnitActivation.h"
#include "DeepLearning/Api/Layers/ExpressionSubstitution.h"
#include "DeepLearning/Implementation/Layers/Learning/FullyConnectedLayer.h"

namespace Kavo {

std::shared_ptr<KavoImplementation::Layer> FullyConnected::stamp(StampContext &context) const {
    KavoImplementation::FullyConnectedLayer::Settings settings;
    settings.ragged = isRagged();
    settings.numConnections = static_cast<uint32_t>(_featureInputs.size());
    settings.hasResidual = _residualInput.has_value();
    settings.numInputFeatures = _numInputFeatures;
    settings.numOutputFeatures = _numOutputFeatures;
    settings.hasBias = _hasBias;
    // build() gave each output the same dimensions, so the first one describes every connection.
    settings.outputDimensions = _featureOutputs.front().getDimensions();
    settings.computeDataType = _computeDataType;
    settings.outputDataType = _outputDataType;
    // The gated case comes first because a gated unit is an Activation too and the second branch
    // would also accept it. It is the one that needs the dimensions to build its expression.
    if (auto gated = std::dynamic_pointer_cast<const GatedLinearUnitActivation>(_activation)) {
        settings.activation = [gated](const KavoImplementation::Expression &x, const std::vector<uint64_t> &dimensions) {
            return gated->toExpressionForDimensions(x, dimensions);
        };
    } else if (_activation) {
        // The local copy lets the function share ownership of the activation. Using the member in
        // the lambda would capture this, and the function would then depend on the lifetime of
        // this layer object.
        std::shared_ptr<const Activation> activation = _activation;
        settings.activation = [activation](const KavoImplementation::Expression &x, const std::vector<uint64_t> &) {
            return activation->toExpression(x);
        };
    }
    if (_epilogue.has_value()) {
        const KavoImplementation::Expression epilogue = _epilogue.value();
        const std::string primary = epilogueNames().primaryInputName;
        // The primary input is replaced by x, while auxiliary inputs keep their names in the
        // expression. epilogueInputNames lists them in the order in which getAllInputTensors()
        // returns their tensors.
        settings.epilogue = [epilogue, primary](const KavoImplementation::Expression &x) {
            return substituteInputs(epilogue, {{primary, x}});
        };
        for (const auto &[name, tensor] : _epilogueInputs)
            settings.epilogueInputNames.push_back(name);
    }
    settings.dropoutProbability = _outputDropoutProbability;
    // A negative seed wraps modulo 2^64: -1 becomes 18446744073709551615.
    settings.dropoutSeed = static_cast<uint64_t>(_outputDropoutSeed);
    settings.dropoutState = getTrainingDropoutState();

    KavoImplementation::TrainableLayerSettings trainable;
    trainable.sharedTrainingState = getSharedTrainingState();
    trainable.parameterSeed = context.parameterSeed;
    trainable.defaultOptimizer = context.defaultOptimizer;
    trainable.stampedNetwork = context.stampedNetwork;
    return std::make_shared<KavoImplementation::FullyConnectedLayer>(std::move(settings), _parameters, std::move(trainable));
}

}  // namespace Kavo

#include "DeepLearning/Api/Layers/Activations/ActivationFactory.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Optimizers/OptimizerSerialization.h"
#include "DeepLearning/Api/Parameters/ParameterLoading.h"

namespace Kavo {
namespace {

// Rebuilds a fully connected layer from its saved description through its builder, so that
// every construction check runs again.
void loadFullyConnected(const nlohmann::json &layer, ArchitectureLoader &loader) {
    FullyConnected::Builder builder;
    builder.network(loader.network());
    const nlohmann::json &inputs = requiredField(layer, "inputs");
    const nlohmann::json &outputs = requiredField(layer, "outputs");
    const bool ragged = typedField<bool>(layer, "ragged");
    // Inputs and outputs are paired by index when the outputs are bound at the end, so their
    // counts must agree.
    if (!inputs.is_array() || inputs.empty() || !outputs.is_array() || outputs.size() != inputs.size())
        throw std::runtime_error("Saved network architecture: a fully_connected layer needs as many outputs as inputs.");
    // Declared outside the loop because the epilogue inputs and the residual reuse it. In a ragged
    // layer it holds a value after the loop, as the list of inputs is not empty.
    std::optional<Tensor> offsets;
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (ragged) {
            offsets = loader.tensor(requiredField(layer, "ragged_offsets").at(i));
            builder.featureInput(RaggedTensor(loader.tensor(inputs[i]), offsets.value()));
        } else {
            builder.featureInput(loader.tensor(inputs[i]));
        }
    }
    builder.numOutputFeatures(typedField<uint32_t>(layer, "num_output_features"));
    builder.hasBias(typedField<bool>(layer, "has_bias"));
    builder.preserveInputPrefixDimensions(typedField<bool>(layer, "preserve_input_prefix_dimensions"));
    const nlohmann::json &activation = requiredField(layer, "activation");
    // The call is needed for a saved null: a builder whose activation was never set uses Gelu.
    if (activation.is_null())
        builder.noActivation();
    else
        builder.activation(activationFromArchitectureJson(activation));
    if (layer.contains("epilogue")) {
        // The inputs go in first because epilogue() checks the expression against the names
        // already added.
        for (const nlohmann::json &entry : requiredField(layer, "epilogue_inputs")) {
            const std::string name = requiredField(entry, "name").get<std::string>();
            Tensor tensor = loader.tensor(requiredField(entry, "tensor"));
            if (ragged)
                builder.epilogueInput(name, RaggedTensor(tensor, offsets.value()));
            else
                builder.epilogueInput(name, tensor);
        }
        const ArchitectureLoader::CudaKernelTrust &trust = loader.cudaKernelTrust();
        KavoImplementation::ExpressionDefinition definition = KavoImplementation::ExpressionDefinition::deserialize(
            layer.at("epilogue"), trust.allowUnsafeLoadedSource, trust.publicKey, trust.sourceDecryptionKey);
        builder.epilogue(expressionOfDefinitionOutput(definition, FullyConnected::epilogueNames().outputName));
    }
    builder.weightsDataType(dataTypeField(layer, "weights_data_type"));
    builder.computeDataType(dataTypeField(layer, "compute_data_type"));
    builder.outputDataType(dataTypeField(layer, "output_data_type"));
    builder.outputDropoutProbability(typedField<float>(layer, "output_dropout_probability"));
    // Setting the saved seed keeps build() from drawing a new random one.
    builder.outputDropoutSeed(typedField<int64_t>(layer, "output_dropout_seed"));
    if (layer.contains("residual_input")) {
        Tensor residual = loader.tensor(layer.at("residual_input"));
        if (ragged)
            builder.residualInput(RaggedTensor(residual, offsets.value()));
        else
            builder.residualInput(residual);
    }
    for (const nlohmann::json &parameter : requiredField(layer, "parameters")) {
        // Entries are matched by name, so their order does not matter. Constraints are set even
        // when the list is empty, while the optimizer setter is skipped when none was saved.
        const std::string name = requiredField(parameter, "name").get<std::string>();
        std::shared_ptr<Initializer> initializer = initializerFromArchitectureJson(requiredField(parameter, "initializer"));
        std::vector<std::shared_ptr<ParameterConstraint>> constraints;
        for (const nlohmann::json &constraint : requiredField(parameter, "constraints"))
            constraints.push_back(constraintFromArchitectureJson(constraint));
        std::shared_ptr<Optimizer> optimizer =
            parameter.contains("optimizer") ? optimizerFromArchitectureJson(parameter.at("optimizer")) : nullptr;
        if (name == "weights") {
            builder.weightsInitializer(initializer);
            builder.weightsConstraints(constraints);
            if (optimizer)
                builder.weightsOptimizer(optimizer);
        } else if (name == "biases") {
            builder.biasInitializer(initializer);
            builder.biasesConstraints(constraints);
            if (optimizer)
                builder.biasesOptimizer(optimizer);
        }
    }
    // The input feature count is derived from the input tensor in build(), so the saved count can
    // be compared only afterwards. A description without the field skips the comparison.
    FullyConnected built = builder.build();
    // The weights of the saved parameter file are sized by this count: it must be the input's.
    if (layer.contains("num_input_features") &&
        typedField<uint64_t>(layer, "num_input_features") != built.getNumInputFeatures())
        refuseFieldValue(layer, "num_input_features",
                         "holds " + layer.at("num_input_features").dump() + ", but the layer's input has " +
                             std::to_string(built.getNumInputFeatures()) + " features");
    for (size_t i = 0; i < outputs.size(); ++i)
        loader.bind(outputs[i], built.getFeatureOutputs()[i]);
}

// Initializing this constant registers the loader during static initialization; its value is not
// read afterwards.
const bool fullyConnectedLoaderRegistered = ArchitectureLoader::registerLayerLoader("fully_connected", loadFullyConnected);

}  // namespace
}  // namespace Kavo
