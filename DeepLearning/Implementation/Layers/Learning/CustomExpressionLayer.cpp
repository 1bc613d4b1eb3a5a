/*
 * Runs a user-defined expression as a trainable layer, repeating it over one or more interfaces
 * that share the same parameters. Compiling binds the expression to the connected tensors and
 * stamps a forward plan per interface, plus a second one when parameters have training views of
 * their own. A forward pass refreshes the validity mask and the ragged copies, runs the plans and
 * records which kind ran. The backward pass relies on that record: it derives gradient plans from
 * the matching prepared expression on first use and caches them. Compile must therefore come
 * first, and a forward pass must precede its backward pass.
 */
#include "DeepLearning/Implementation/Layers/Learning/CustomExpressionLayer.h"

#include <set>
#include <stdexcept>

#include "DeepLearning/Implementation/Layers/ParameterDeclaration.h"
#include "DeepLearning/Implementation/Layers/DynamicExpressionSupport.h"

namespace KavoImplementation {

namespace {

// The name under which an output's error enters the backward equation; an output "y" becomes
// "__kavo_upstream_y". compileTrainable fills the upstream map with these names and runBackward
// passes the same ones to compileBackward, so both must build them here.
std::string upstreamName(const std::string &output) { return "__kavo_upstream_" + output; }
std::string gradientName(const std::string &name) { return name + "_grad"; }

}  // namespace

// The prepared records and stamped plans of every interface.
class CustomExpressionPlans {
   public:
    // State of one interface, filled by compileTrainable. The plans are stamped for particular
    // tensors, so the tensors held here must stay the ones the plans were built with; passes
    // change their contents, not the entries.
    struct Interface {
        // What the expression reads as feature inputs: the connected tensors, or for a ragged
        // interface copies with a clean tail.
        NamedTensors features;
        // The connected tensors behind the copies in features, in input name order because
        // computeForward pairs them by index. Stays empty for a dense layer.
        std::vector<Tensor> raggedSources;
        std::optional<Tensor> offsets;
        // The prepared records are kept next to their stamped plans because runBackward
        // differentiates the record, not the plan.
        std::optional<PreparedDynamicExpression> inference;
        std::optional<PreparedDynamicExpression> training;
        std::optional<StampedExecutionPlan> inferencePlan;
        std::optional<StampedExecutionPlan> trainingPlan;
        // The error of each output under its upstream name: the error received, a zero tensor for
        // an output nobody differentiates, or for a ragged layer a copy with a clean tail.
        NamedTensors upstream;
        // Keyed by the names differentiated, then "=" or "+" for write or accumulate, then
        // "training" or an empty string for the forward record used. Gradients for x and w written
        // after an inference-record forward have the key {"x", "w", "=", ""}.
        std::map<std::vector<std::string>, StampedExecutionPlan> backwardPlans;
    };
    std::vector<Interface> interfaces;
    // The names the prepared equation reads (the same for every interface).
    std::set<std::string> readNames;
    std::optional<Tensor> mask;
    // The number of valid examples the mask currently marks, so that a pass with the same batch
    // size skips the refill.
    uint64_t maskValidFor = 0;
    // True when at least one parameter's training view is a different tensor from its storage.
    // While false, training passes run the inference plan, since both would read the same tensors.
    bool distinctTrainingViews = false;
    // Written at the end of computeForward and read by runBackward, which has to differentiate the
    // record whose plan produced the current outputs.
    bool lastForwardTrained = false;
};

// The base class is initialized before the members, so the connection counts are read from
// settings before it is moved into _settings. With 2 inputs, 1 output and 3 interfaces, a ragged
// layer has 3 * (2 + 1) = 9 input and 3 output connections.
CustomExpressionLayer::CustomExpressionLayer(Settings settings,
                                             const ParameterDeclarations &parameters,
                                             TrainableLayerSettings trainableSettings)
    : TrainableLayer(settings.numInterfaces * (static_cast<uint32_t>(settings.inputNames.size()) + (settings.ragged ? 1 : 0)),
                     settings.numInterfaces * static_cast<uint32_t>(settings.outputNames.size()), parameters,
                     std::move(trainableSettings)),
      _settings(std::move(settings)),
      _plans(std::make_unique<CustomExpressionPlans>()) {
    KAVO_CHECK(_settings.expression != nullptr);
    // Interface 0 must exist: the batch size, the storage context and the set of names read are
    // all taken from it.
    KAVO_CHECK(_settings.numInterfaces >= 1);
    KAVO_CHECK(!_settings.inputNames.empty() && !_settings.outputNames.empty());
    KAVO_CHECK(_settings.outputShapes.size() == _settings.numInterfaces);
}

// Defined here because the header only forward-declares CustomExpressionPlans, and unique_ptr
// needs the complete type to delete it.
CustomExpressionLayer::~CustomExpressionLayer() = default;

uint32_t CustomExpressionLayer::inputsPerInterface() const {
    return static_cast<uint32_t>(_settings.inputNames.size()) + (_settings.ragged ? 1 : 0);
}

uint32_t CustomExpressionLayer::outputConnection(uint32_t interface, uint32_t output) const {
    return interface * static_cast<uint32_t>(_settings.outputNames.size()) + output;
}

// A single trainable parameter makes the layer need errors, even if no input wants one. Otherwise
// the base class decides from the connections.
bool CustomExpressionLayer::lacksErrorOutput() const {
    for (const std::shared_ptr<PhysicalParameter> &parameter : getParameters())
        if (parameter->isTrainable())
            return false;
    return MultiConnectionLayer::lacksErrorOutput();
}

// The number of rows the tensors are laid out for, which can exceed the batch size submitted.
// Ragged offsets hold one entry more than there are rows, so 5 offsets mean 4 rows; a dense layer
// uses the first dimension of its first input.
uint64_t CustomExpressionLayer::physicalBatchSize() const {
    const std::optional<Tensor> &first = _inputs.at(0).featureInput;
    KAVO_CHECK_TEXT(first.has_value(), "featureInput.has_value()");
    if (_settings.ragged) {
        const std::optional<Tensor> &offsets = _inputs.at(_settings.inputNames.size()).featureInput;
        KAVO_CHECK_TEXT(offsets.has_value(), "offsets.has_value()");
        return offsets->getTotalNumElements() - 1;
    }
    return first->getDimensions().at(0);
}

std::optional<Tensor> CustomExpressionLayer::createFeatureOutputTensor(uint32_t outputConnection) {
    const uint32_t numOutputs = static_cast<uint32_t>(_settings.outputNames.size());
    // Undoes outputConnection(): with 2 outputs per interface, connection 3 is output 1 of
    // interface 1.
    const uint32_t interface = outputConnection / numOutputs;
    const TensorShape &shape = _settings.outputShapes.at(interface).at(outputConnection % numOutputs);
    const std::optional<Tensor> &input = _inputs.at(inputConnection(interface, 0)).featureInput;
    KAVO_CHECK_TEXT(input.has_value(), "featureInput.has_value()");
    std::vector<uint64_t> dimensions;
    // A dense shape is per example, so the batch dimension goes in front: shape {10} with an input
    // of 32 rows gives {32, 10}. A ragged shape already covers the whole packed values and is used
    // unchanged.
    if (!_settings.ragged)
        dimensions.push_back(input->getDimensions().at(0));
    dimensions.insert(dimensions.end(), shape.dimensions.begin(), shape.dimensions.end());
    return Tensor(input->getPlacement(), TensorDescriptor(shape.dataType, dimensions));
}

// Offsets are structure: no error flows to them.
std::optional<Tensor> CustomExpressionLayer::createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) {
    // The offsets are the last connection of an interface. With 2 inputs an interface has 3
    // connections, so connections 2 and 5 both leave remainder 2, which equals the number of input
    // names.
    if (_settings.ragged && inputConnection % inputsPerInterface() == _settings.inputNames.size())
        return std::nullopt;
    return MultiConnectionLayer::createErrorOutputTensor(inputConnection, backPropagateError);
}

// A deferred-storage parameter sees the first interface's inputs under their names.
PhysicalParameter::StorageContext CustomExpressionLayer::makeStorageContext() const {
    std::unordered_map<std::string, Tensor> inputs;
    // An input without a tensor is left out instead of failing, so a parameter may find fewer
    // names here than the layer has inputs.
    for (uint32_t i = 0; i < _settings.inputNames.size(); ++i)
        if (_inputs[inputConnection(0, i)].featureInput.has_value())
            inputs.emplace(_settings.inputNames[i], _inputs[inputConnection(0, i)].featureInput.value());
    return PhysicalParameter::StorageContext(std::move(inputs));
}

std::pair<uint64_t, uint64_t> CustomExpressionLayer::getInitializerFans(const PhysicalParameter &parameter) const {
    // The fans implied by the expression apply only when the parameter declares none; in the
    // remaining cases the base class chooses.
    auto fans = _settings.parameterFans.find(parameter.getName());
    if (!parameter.getDeclaration().getDeclaredFans().has_value() && fans != _settings.parameterFans.end())
        return fans->second;
    return TrainableLayer::getInitializerFans(parameter);
}

// Collects features, then the mask, then parameters, with a later entry replacing an earlier one
// of the same name. The mask must already exist when a validity input is named, because value()
// throws on an empty optional.
NamedTensors CustomExpressionLayer::expressionInputs(uint32_t interface, bool training) const {
    NamedTensors inputs = _plans->interfaces.at(interface).features;
    if (_settings.batchValidityInputName.has_value())
        inputs[_settings.batchValidityInputName.value()] = _plans->mask.value();
    for (const std::shared_ptr<PhysicalParameter> &parameter : getParameters())
        inputs[parameter->getName()] = training ? parameter->getTrainingView() : parameter->getStorage();
    return selectExpectedInputs(*_settings.expression, inputs, _settings.owner);
}

// Prepares and stamps the expression for all interfaces, against either parameter storage or
// training views. Every output connection must have its tensor by now, which compileTrainable
// ensures.
void CustomExpressionLayer::prepareForward(bool training) {
    for (uint32_t k = 0; k < _settings.numInterfaces; ++k) {
        CustomExpressionPlans::Interface &interface = _plans->interfaces[k];
        NamedTensors outputs;
        for (uint32_t j = 0; j < _settings.outputNames.size(); ++j)
            outputs[_settings.outputNames[j]] = _outputs[outputConnection(k, j)].featureOutput.value();
        PreparedDynamicExpression prepared = _settings.expression->prepare(expressionInputs(k, training), outputs, _stream);
        requireDeclarativeBuild(prepared, _settings.owner);
        // Stamp before the record is moved into the interface below; afterwards prepared is a
        // moved-from object.
        StampedExecutionPlan plan = prepared.stamp();
        if (k == 0) {
            const std::vector<std::string> read = prepared.equation()->getInputNames();
            _plans->readNames = std::set<std::string>(read.begin(), read.end());
        }
        if (training) {
            interface.training.emplace(std::move(prepared));
            interface.trainingPlan.emplace(std::move(plan));
        } else {
            interface.inference.emplace(std::move(prepared));
            interface.inferencePlan.emplace(std::move(plan));
        }
    }
}

// The order matters: features, outputs and mask must exist before prepareForward binds them, and
// the names it finds the equation reading decide the zero fills further down.
void CustomExpressionLayer::compileTrainable() {
    const uint32_t numInputs = static_cast<uint32_t>(_settings.inputNames.size());
    const TensorPlacement placement = getPlacement();
    _plans->interfaces.resize(_settings.numInterfaces);
    for (uint32_t k = 0; k < _settings.numInterfaces; ++k) {
        CustomExpressionPlans::Interface &interface = _plans->interfaces[k];
        for (uint32_t i = 0; i < numInputs; ++i) {
            const std::optional<Tensor> &tensor = _inputs[inputConnection(k, i)].featureInput;
            KAVO_CHECK_TEXT(tensor.has_value(), "featureInput.has_value()");
            if (_settings.ragged) {
                // The expression is bound to a tensor of the layer's own with the same descriptor;
                // computeForward fills it from the source on each pass.
                interface.features[_settings.inputNames[i]] = Tensor(placement, tensor->getDescriptor());
                interface.raggedSources.push_back(tensor.value());
            } else {
                interface.features[_settings.inputNames[i]] = tensor.value();
            }
        }
        if (_settings.ragged)
            interface.offsets = _inputs[inputConnection(k, numInputs)].featureInput.value();
        // An output nobody reads still gets somewhere to go.
        for (uint32_t j = 0; j < _settings.outputNames.size(); ++j)
            if (!_outputs[outputConnection(k, j)].featureOutput.has_value())
                _outputs[outputConnection(k, j)].featureOutput = createFeatureOutputTensor(outputConnection(k, j));
    }
    if (_settings.batchValidityInputName.has_value()) {
        const uint64_t rows = physicalBatchSize();
        const size_t rank = _inputs[0].featureInput->getDimensions().size();
        _plans->mask = Tensor(placement, TensorDescriptor(DataType::FP32, validityMaskDimensions(rows, rank)));
        enqueueValidityFill(_plans->mask.value(), rows, _stream);
        // The mask starts out marking all rows valid, so a first pass with a full batch needs no
        // refill.
        _plans->maskValidFor = rows;
    }

    prepareForward(false);
    // Everything below serves training, so an inference-only layer has no upstream tensors and no
    // training plans.
    if (isInferenceOnly())
        return;
    for (const std::shared_ptr<PhysicalParameter> &parameter : getParameters())
        _plans->distinctTrainingViews = _plans->distinctTrainingViews || !sameTensor(parameter->getTrainingView(), parameter->getStorage());
    if (_plans->distinctTrainingViews)
        prepareForward(true);

    // What the expression never reads has a zero gradient.
    for (uint32_t k = 0; k < _settings.numInterfaces; ++k)
        for (uint32_t i = 0; i < numInputs; ++i) {
            // backPropagate leaves unread names out of its gradient lists, so no backward plan
            // writes these tensors and this fill supplies their zeros.
            const std::optional<Tensor> &error = _inputs[inputConnection(k, i)].errorOutput;
            if (error.has_value() && !_plans->readNames.count(_settings.inputNames[i]))
                enqueueZeroFill(error.value(), _stream);
        }
    for (const std::shared_ptr<PhysicalParameter> &parameter : getParameters())
        if (parameter->getGradient().has_value() && !_plans->readNames.count(parameter->getName()))
            enqueueZeroFill(parameter->getGradient().value(), _stream);
    for (uint32_t k = 0; k < _settings.numInterfaces; ++k) {
        CustomExpressionPlans::Interface &interface = _plans->interfaces[k];
        for (uint32_t j = 0; j < _settings.outputNames.size(); ++j) {
            const OutputConnection &output = _outputs[outputConnection(k, j)];
            // A dense layer hands the received error to the backward plan directly. A ragged one
            // falls through to a zeroed tensor of its own, which backPropagate overwrites if an
            // error is connected and which otherwise stays zero.
            if (output.errorInput.has_value() && !_settings.ragged) {
                interface.upstream[upstreamName(_settings.outputNames[j])] = output.errorInput.value();
                continue;
            }
            Tensor upstream = output.featureOutput->clone();
            enqueueZeroFill(upstream, _stream);
            interface.upstream[upstreamName(_settings.outputNames[j])] = upstream;
        }
    }
}

void CustomExpressionLayer::computeForward(bool validationPass, uint32_t batchSize) {
    const uint64_t physicalBatch = physicalBatchSize();
    if (_settings.requiresFullBatch && batchSize < physicalBatch)
        throw std::runtime_error(_settings.owner + " requires full batches, but a batch of " + std::to_string(batchSize) +
                                 " valid examples out of " + std::to_string(physicalBatch) + " was submitted.");
    // Only a change in batch size costs a fill: sizes 32, 20, 20, 32 on a 32-row layer refill the
    // mask on the second and fourth pass.
    if (_plans->mask.has_value() && batchSize != _plans->maskValidFor) {
        enqueueValidityFill(_plans->mask.value(), batchSize, _stream);
        _plans->maskValidFor = batchSize;
    }
    // The training plan exists only if compile found distinct views, so this condition also guards
    // against choosing an empty optional.
    const bool trained = !validationPass && !isInferenceOnly() && _plans->distinctTrainingViews;
    for (uint32_t k = 0; k < _settings.numInterfaces; ++k) {
        CustomExpressionPlans::Interface &interface = _plans->interfaces[k];
        // The sources hold new values each pass, so the copies must be refreshed before the plan
        // reads them.
        if (_settings.ragged)
            for (uint32_t i = 0; i < _settings.inputNames.size(); ++i)
                enqueuePackedCopy(interface.raggedSources[i], interface.features.at(_settings.inputNames[i]), interface.offsets.value(),
                                  _settings.owner, _stream);
        (trained ? interface.trainingPlan : interface.inferencePlan)->run();
        if (_settings.ragged)
            for (uint32_t j = 0; j < _settings.outputNames.size(); ++j) {
                const Tensor &output = _outputs[outputConnection(k, j)].featureOutput.value();
                // Source and destination are the same tensor: the copy leaves the rows' values in
                // place and clears what the plan wrote beyond them. It has to follow the run.
                enqueuePackedCopy(output, output, interface.offsets.value(), _settings.owner, _stream);
            }
    }
    _plans->lastForwardTrained = trained;
}

// Computes the gradients of one interface for the names in wrt, either overwriting the targets or
// adding to them. The plan is compiled the first time a combination is requested and reused
// afterwards.
void CustomExpressionLayer::runBackward(uint32_t interfaceIndex, const std::vector<std::string> &wrt, bool accumulate) {
    // An empty list is normal, for example when no parameter needs a gradient or no input passes
    // errors on.
    if (wrt.empty())
        return;
    CustomExpressionPlans::Interface &interface = _plans->interfaces[interfaceIndex];
    std::vector<std::string> key = wrt;
    key.push_back(accumulate ? "+" : "=");
    key.push_back(_plans->lastForwardTrained ? "training" : "");
    auto plan = interface.backwardPlans.find(key);
    if (plan == interface.backwardPlans.end()) {
        std::map<std::string, std::string> upstreamByOutput;
        for (const std::string &name : _settings.outputNames)
            upstreamByOutput[name] = upstreamName(name);
        NamedTensors gradients;
        // Inputs are searched first; a name that matches none is taken as a parameter. The target
        // tensors are bound into the cached plan, so later runs write to the same ones.
        for (const std::string &name : wrt) {
            bool isInput = false;
            for (uint32_t i = 0; i < _settings.inputNames.size(); ++i)
                if (_settings.inputNames[i] == name) {
                    gradients[gradientName(name)] = _inputs[inputConnection(interfaceIndex, i)].errorOutput.value();
                    isInput = true;
                }
            if (!isInput)
                gradients[gradientName(name)] = getParameter(name)->getGradient().value();
        }
        // The training record is present whenever lastForwardTrained is set, since computeForward
        // sets it only with distinct training views, for which compile prepared that record.
        const PreparedDynamicExpression &forward = _plans->lastForwardTrained ? interface.training.value() : interface.inference.value();
        PreparedDynamicExpression backward = forward.compileBackward(wrt, upstreamByOutput, accumulate, interface.upstream, {}, gradients, {});
        plan = interface.backwardPlans.emplace(key, backward.stamp()).first;
    }
    plan->second.run();
}

// Parameter gradients are shared by all interfaces, while input errors belong to one. Both lists
// are built in a fixed order, so repeated passes find their cached plans again.
void CustomExpressionLayer::backPropagate(uint32_t batchSize, bool computeGradients) {
    std::vector<std::string> parameterGradients;
    for (const std::shared_ptr<PhysicalParameter> &parameter : getParameters())
        if (computeGradients && needsGradient(*parameter) && _plans->readNames.count(parameter->getName()))
            parameterGradients.push_back(parameter->getName());
    for (uint32_t k = 0; k < _settings.numInterfaces; ++k) {
        CustomExpressionPlans::Interface &interface = _plans->interfaces[k];
        // Must precede runBackward, whose plan reads these upstream tensors rather than the errors
        // received.
        if (_settings.ragged)
            for (uint32_t j = 0; j < _settings.outputNames.size(); ++j) {
                const std::optional<Tensor> &error = _outputs[outputConnection(k, j)].errorInput;
                if (error.has_value())
                    enqueuePackedCopy(error.value(), interface.upstream.at(upstreamName(_settings.outputNames[j])),
                                      interface.offsets.value(), _settings.owner, _stream);
            }
        std::vector<std::string> inputGradients;
        for (uint32_t i = 0; i < _settings.inputNames.size(); ++i)
            if (_inputs[inputConnection(k, i)].errorOutput.has_value() && _plans->readNames.count(_settings.inputNames[i]))
                inputGradients.push_back(_settings.inputNames[i]);
        // The first interface writes the parameter gradients, later ones add to them.
        if (k == 0) {
            std::vector<std::string> all = inputGradients;
            all.insert(all.end(), parameterGradients.begin(), parameterGradients.end());
            runBackward(k, all, false);
        } else {
            // Accumulation applies to a whole plan, so later interfaces need two: one overwrites
            // their own input errors, the other adds to the shared gradients. With three
            // interfaces a parameter gradient goes from g0 to g0 + g1 to g0 + g1 + g2.
            runBackward(k, inputGradients, false);
            runBackward(k, parameterGradients, true);
        }
        if (_settings.ragged)
            for (uint32_t i = 0; i < _settings.inputNames.size(); ++i) {
                // Clears the tail of the errors sent upstream, in place, once the plans above have
                // written them.
                const std::optional<Tensor> &error = _inputs[inputConnection(k, i)].errorOutput;
                if (error.has_value())
                    enqueuePackedCopy(error.value(), error.value(), interface.offsets.value(), _settings.owner, _stream);
            }
    }
}

}  // namespace KavoImplementation
