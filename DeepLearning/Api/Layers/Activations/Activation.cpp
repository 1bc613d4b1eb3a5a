/*
 * Implements what activations share as layers of their own: wiring one feature input, dense or
 * ragged, through the activation and an optional epilogue to one output. Control arrives by
 * addToNetwork, which configures a clone, or by a builder's finishBuild, which configures the new
 * object itself. Both end in initializeStandaloneActivation, which sets the tensors that the query
 * methods and the JSON read. An activation without a feature input has no tensors to report and
 * serves as a plain function description.
 */
#include "DeepLearning/Api/Layers/Activations/Activation.h"

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/ExpressionSubstitution.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Expression/Outputs.h"

namespace Kavo {

using KavoImplementation::Expression;

// The output is reported for the feature input alone; asking with an epilogue input gives an empty
// list.
std::vector<Tensor> Activation::getOutputsFromInput(Tensor inputTensor) {
    if (_featureInput.has_value() && _featureInput.value() == inputTensor && _featureOutput.has_value())
        return {_featureOutput.value()};
    return {};
}

// The feature input comes first, then the epilogue inputs in container order. getConnectionType
// derives its numbers from this order, so changing it renumbers the connections.
std::vector<Tensor> Activation::getAllInputTensors() const {
    std::vector<Tensor> inputs;
    if (_featureInput.has_value())
        inputs.push_back(_featureInput.value());
    for (const auto &[name, tensor] : _epilogueInputs)
        inputs.push_back(tensor);
    return inputs;
}

std::vector<Tensor> Activation::getAllOutputTensors() const {
    if (_featureOutput.has_value())
        return {_featureOutput.value()};
    return {};
}

// Inputs are numbered by position: the feature input is 0, the first epilogue input 1, the second
// 2. The output is also 0, in its own numbering. A tensor used twice gets its first position, and
// an unconnected one must not be passed.
int Activation::getConnectionType(Tensor tensor) const {
    std::vector<Tensor> inputs = getAllInputTensors();
    for (size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i] == tensor)
            return static_cast<int>(i);
    if (_featureOutput.has_value() && _featureOutput.value() == tensor)
        return 0;
    KAVO_UNREACHABLE();
}

nlohmann::json Activation::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    if (_featureInput.has_value())
        j["feature_input"] = _featureInput->architectureJson();
    if (_featureOutput.has_value())
        j["feature_output"] = _featureOutput->architectureJson();
    // The ragged values tensor is already written as feature_input, so the offsets are all that is
    // left to record.
    if (_raggedFeatureInput.has_value())
        j["ragged_offsets"] = _raggedFeatureInput->getOffsets().architectureJson();
    if (_epilogue.has_value()) {
        KavoImplementation::Outputs outputs = Expression::outputs({{epilogueNames().outputName, _epilogue.value()}});
        j["epilogue"] = KavoImplementation::ExpressionDefinition::fromOutputs(outputs).architectureJson();
        // Starting from an array makes an epilogue without inputs serialize as [] and not null.
        nlohmann::json inputs = nlohmann::json::array();
        for (const auto &[name, tensor] : _epilogueInputs)
            inputs.push_back({{"name", name}, {"tensor", tensor.architectureJson()}});
        j["epilogue_inputs"] = std::move(inputs);
    }
    return j;
}

// Composes the epilogue over the activation: if toExpression gives f(x) and the epilogue is p + 1
// with p the primary input, the result is f(x) + 1.
Expression Activation::standaloneExpression(const Expression &primaryInput) const {
    Expression activated = toExpression(primaryInput);
    if (!_epilogue.has_value())
        return activated;
    return substituteInputs(_epilogue.value(), {{epilogueNames().primaryInputName, activated}});
}

void Activation::initializeStandaloneActivation(const Tensor &featureInput, std::optional<Expression> epilogue,
                                                EpilogueInputs epilogueInputs) {
    KAVO_CHECK(featureInput.isInitialized());
    // Validation reads the epilogue and the input names, so it has to run before both are moved
    // into the members below.
    if (epilogue.has_value())
        validateEpilogueExpression(epilogue.value(), epilogueNames(), epilogueInputNames(epilogueInputs));
    _featureInput = featureInput;
    _featureOutput = standaloneOutputTensorForInput(featureInput);
    _epilogue = std::move(epilogue);
    _epilogueInputs = std::move(epilogueInputs);
}

// Runs the dense setup on the values tensor first, because the ragged output is made from the
// _featureOutput which that call sets.
void Activation::initializeStandaloneActivation(const RaggedTensor &featureInput, std::optional<Expression> epilogue,
                                                EpilogueInputs epilogueInputs) {
    KAVO_CHECK(featureInput.isInitialized());
    initializeStandaloneActivation(featureInput.getValues(), std::move(epilogue), std::move(epilogueInputs));
    _raggedFeatureInput = featureInput;
    _raggedFeatureOutput = featureInput.withValues(_featureOutput.value());
}

Tensor Activation::addToNetwork(Tensor featureInput, Network *network) {
    return addToNetwork(std::move(featureInput), network, std::nullopt, {});
}

RaggedTensor Activation::addToNetwork(RaggedTensor featureInput, Network *network) {
    return addToNetwork(std::move(featureInput), network, std::nullopt, {});
}

// Works on a clone, so one activation can be added repeatedly, with different inputs and
// epilogues, and stays unchanged itself. The static cast has no runtime check, so clone() must
// return an Activation.
Tensor Activation::addToNetwork(Tensor featureInput, Network *network, std::optional<Expression> epilogue,
                                EpilogueInputs epilogueInputs) {
    KAVO_CHECK(network != nullptr);
    std::shared_ptr<Activation> standalone = std::static_pointer_cast<Activation>(clone());
    standalone->initializeStandaloneActivation(featureInput, std::move(epilogue), std::move(epilogueInputs));
    // The clone is fully configured and flagged before the network receives it.
    standalone->_initialized = true;
    network->addLayer(standalone);
    return standalone->_featureOutput.value();
}

RaggedTensor Activation::addToNetwork(RaggedTensor featureInput, Network *network, std::optional<Expression> epilogue,
                                      EpilogueInputs epilogueInputs) {
    KAVO_CHECK(network != nullptr);
    std::shared_ptr<Activation> standalone = std::static_pointer_cast<Activation>(clone());
    standalone->initializeStandaloneActivation(featureInput, std::move(epilogue), std::move(epilogueInputs));
    standalone->_initialized = true;
    network->addLayer(standalone);
    return standalone->_raggedFeatureOutput.value();
}

Activation::Builder &Activation::Builder::featureInput(Tensor featureInput)
    KAVO_SET_ONCE(_featureInput, featureInput,
                  KAVO_CHECK_TEXT(!this->_raggedFeatureInput.has_value(), "!this->_raggedFeatureInput.has_value()");
                  KAVO_CHECK_TEXT(!featureInput.getDimensions().empty(), "!_featureInput.getDimensions().empty()"))

Activation::Builder &Activation::Builder::featureInput(RaggedTensor featureInput) {
    // Dense and ragged inputs exclude each other, and either may be given once.
    KAVO_CHECK_TEXT(!this->_featureInput.has_value(), "!this->_featureInput.has_value()");
    KAVO_CHECK_TEXT(!this->_raggedFeatureInput.has_value(), "!this->_raggedFeatureInput.has_value()");
    KAVO_CHECK_TEXT(featureInput.isInitialized(), "_featureInput.isInitialized()");
    // The values tensor is stored as the plain feature input too, so finishBuild can test one
    // field for both kinds.
    _featureInput = featureInput.getValues();
    _raggedFeatureInput = featureInput;
    return *this;
}

Activation::Builder &Activation::Builder::epilogue(Expression epilogue) {
    KAVO_CHECK_TEXT(!this->_epilogue.has_value(), "!this->_epilogue.has_value()");
    // Checks against the epilogue inputs added so far; the check is repeated with the final inputs
    // when a feature input is wired.
    validateEpilogueExpression(epilogue, Activation::epilogueNames(), epilogueInputNames(_epilogueInputs));
    _epilogue = std::move(epilogue);
    return *this;
}

Activation::Builder &Activation::Builder::epilogueInput(std::string name, Tensor tensor) {
    addEpilogueInput(_epilogueInputs, name, tensor, _epilogue, Activation::epilogueNames());
    return *this;
}

void Activation::Builder::applyStandaloneConfiguration(Activation &activation) {
    KAVO_CHECK_TEXT(_featureInput.has_value(), "_featureInput.has_value()");
    // The ragged case must be tested first, since _featureInput is set for it as well and the
    // dense branch would lose the offsets. The epilogue and its inputs are passed as copies, so
    // the builder keeps its settings.
    if (_raggedFeatureInput.has_value())
        activation.initializeStandaloneActivation(_raggedFeatureInput.value(), _epilogue, _epilogueInputs);
    else
        activation.initializeStandaloneActivation(_featureInput.value(), _epilogue, _epilogueInputs);
}

// With a feature input the activation becomes a layer and a network is required. Without one it is
// returned unattached, for use through toExpression or a later addToNetwork.
std::shared_ptr<Activation> Activation::Builder::finishBuild(std::shared_ptr<Activation> activation) {
    if (_featureInput.has_value()) {
        KAVO_CHECK_TEXT(_network.has_value(), "_network.has_value()");
        applyStandaloneConfiguration(*activation);
        activation->_initialized = true;
        // The qualified name is needed because Activation's own addToNetwork overloads hide the
        // base one; those would add a clone, not the object returned here.
        activation->Layer::addToNetwork(_network.value());
        return activation;
    }
    activation->_initialized = true;
    return activation;
}

}  // namespace Kavo
