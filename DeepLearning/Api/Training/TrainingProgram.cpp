/*
 * Turns a program of training steps into versioned JSON and back, and compiles its enabled steps
 * against one placed network. Reading starts with a format and version check, goes on through
 * typed member readers, and ends in the ordinary constructors, so a document meets the same
 * validation as a program built in code. Writers and readers spell the same keys separately, so a
 * key renamed on one side has to be renamed on the other. compile() copies what it needs into
 * StepExecutable values: enabling or disabling a step or phase later does not change executables
 * already made, though the optimizer stays shared with its step.
 */
#include "DeepLearning/Api/Training/TrainingProgram.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"

namespace Kavo {
namespace {

// One number serves every kind of document written here, and checkFormat() compares it for
// equality. Raising it therefore makes documents of all kinds saved under the old number
// unreadable.
constexpr int formatVersion = 1;

// Readers of a document's members, each failing with a message that names the document and key.
const nlohmann::json &member(const nlohmann::json &j, const char *key, const std::string &what) {
    // Checked before the lookup because find() on a JSON value that is not an object just returns
    // end(), which would report an array or a string as merely lacking the key.
    if (!j.is_object())
        throw std::invalid_argument(what + " JSON must be an object");
    auto found = j.find(key);
    if (found == j.end())
        throw std::invalid_argument(what + " JSON has no '" + key + "'");
    // The reference points into j, so it lasts only as long as j lives and is not modified.
    return *found;
}

std::string stringMember(const nlohmann::json &j, const char *key, const std::string &what) {
    // The type is tested here so that a mismatch gives std::invalid_argument with the document and
    // key, not the JSON library's own type error. An empty string passes; the constructors that
    // need a non-empty one reject it.
    const nlohmann::json &value = member(j, key, what);
    if (!value.is_string())
        throw std::invalid_argument(what + " JSON '" + key + "' must be a string");
    return value.get<std::string>();
}

bool boolMember(const nlohmann::json &j, const char *key, const std::string &what) {
    const nlohmann::json &value = member(j, key, what);
    // There is no conversion from other types: 0, 1 and "true" are refused.
    if (!value.is_boolean())
        throw std::invalid_argument(what + " JSON '" + key + "' must be true or false");
    return value.get<bool>();
}

uint64_t unsignedMember(const nlohmann::json &j, const char *key, const std::string &what) {
    const nlohmann::json &value = member(j, key, what);
    // In parsed text 3 passes, while -1 (a signed integer) and 3.0 (a floating-point number) fail.
    // The full 64-bit range is let through, so a caller storing a narrower type has to check the
    // range itself.
    if (!value.is_number_unsigned())
        throw std::invalid_argument(what + " JSON '" + key + "' must be a non-negative integer");
    return value.get<uint64_t>();
}

// Returns a reference into j, as member() does. An empty array is accepted, and the types of the
// elements are left to the caller.
const nlohmann::json &arrayMember(const nlohmann::json &j, const char *key, const std::string &what) {
    const nlohmann::json &value = member(j, key, what);
    if (!value.is_array())
        throw std::invalid_argument(what + " JSON '" + key + "' must be an array");
    return value;
}

void checkFormat(const nlohmann::json &j, const char *format, const std::string &what) {
    // The kind of document is checked before its version, so that passing, say, a phase where a
    // step is expected is reported as the wrong format.
    if (stringMember(j, "format", what) != format)
        throw std::invalid_argument(what + " JSON 'format' must be \"" + std::string(format) + "\"");
    // Older and newer versions are both refused. The at() call in the message cannot fail, since
    // unsignedMember() has already found the key.
    if (unsignedMember(j, "format_version", what) != formatVersion)
        throw std::invalid_argument(what + " JSON format_version " + j.at("format_version").dump() +
                                    " is not supported (this build reads version " + std::to_string(formatVersion) + ")");
}

nlohmann::json referencesJson(const std::vector<ParameterReference> &references) {
    // Starting from array() makes an empty list come out as [] and not null; arrayMember() would
    // refuse null when the document is read again.
    nlohmann::json list = nlohmann::json::array();
    for (const ParameterReference &reference : references)
        list.push_back(reference.architectureJson());
    return list;
}

nlohmann::json bindingsJson(const std::vector<TrainingInputBinding> &bindings) {
    nlohmann::json list = nlohmann::json::array();
    for (const TrainingInputBinding &binding : bindings)
        list.push_back(binding.architectureJson());
    return list;
}

TrainingStep::GradientClearPolicy gradientClearPolicyFromName(const std::string &name) {
    // Compares against the names gradientClearPolicyName() writes, so reading and writing cannot
    // drift apart. A new policy has to be added to this list as well as to that switch, or its
    // saved documents will not load.
    for (auto policy : {TrainingStep::GradientClearPolicy::CLEAR_BEFORE_STEP, TrainingStep::GradientClearPolicy::ACCUMULATE})
        if (name == TrainingStep::gradientClearPolicyName(policy))
            return policy;
    throw std::invalid_argument("TrainingStep JSON 'gradient_clear_policy' must be \"clear_before_step\" or \"accumulate\"");
}

// The tensor a NetworkOutput sends out.
std::optional<Tensor> outputTensorOf(const NetworkOutput &output) {
    // The feature input takes precedence and the feature output is the fallback. The result is
    // empty when neither exists, and TrainingPhase then leaves that output out.
    if (std::optional<Tensor> input = output.getFeatureInput())
        return input;
    return output.getFeatureOutput();
}

}  // namespace

// ---------------------------------------------------------------- TrainingInputBinding

TrainingInputBinding::TrainingInputBinding(std::string networkInputName, std::string batchInputName)
    : _networkInputName(std::move(networkInputName)), _batchInputName(std::move(batchInputName)), _initialized(true) {
    // The checks read the members because the arguments have already been moved from.
    if (_networkInputName.empty())
        throw std::invalid_argument("TrainingInputBinding network_input_name must not be empty");
    if (_batchInputName.empty())
        throw std::invalid_argument("TrainingInputBinding batch_input_name must not be empty");
}

nlohmann::json TrainingInputBinding::architectureJson() const {
    return nlohmann::json{{"format", "kavo.training_input_binding"},
                          {"format_version", formatVersion},
                          {"network_input_name", _networkInputName},
                          {"batch_input_name", _batchInputName}};
}

TrainingInputBinding TrainingInputBinding::deserialize(const nlohmann::json &j) {
    const std::string what = "TrainingInputBinding";
    checkFormat(j, "kavo.training_input_binding", what);
    // Building through the constructor means an empty name in the document throws just as it does
    // in code.
    return TrainingInputBinding(stringMember(j, "network_input_name", what), stringMember(j, "batch_input_name", what));
}

// ---------------------------------------------------------------- TrainingPhase

TrainingPhase::TrainingPhase(std::string name, std::shared_ptr<Network> network, bool enabled)
    : _name(std::move(name)), _network(std::move(network)), _enabled(enabled), _initialized(true) {
    if (_name.empty())
        throw std::invalid_argument("TrainingPhase name must not be empty");
    // A phase without a network is valid, with no network name and no outputs. deserialize()
    // relies on this and fills in the names afterwards.
    if (_network == nullptr)
        return;
    _networkName = _network->getNetworkName();
    // Outputs are keyed by name; emplace() keeps the first tensor if two outputs share one.
    for (const std::shared_ptr<Layer> &layer : _network->getLayers())
        if (auto output = std::dynamic_pointer_cast<NetworkOutput>(layer))
            if (std::optional<Tensor> tensor = outputTensorOf(*output))
                _outputs.emplace(output->getName(), *tensor);
    // Walking the map yields the names in ascending order whatever the layer order: outputs found
    // as "mask", "box" are listed as "box", "mask".
    for (const auto &[name, tensor] : _outputs)
        _outputNames.push_back(name);
}

nlohmann::json TrainingPhase::architectureJson() const {
    nlohmann::json outputs = nlohmann::json::array();
    for (const std::string &name : _outputNames)
        outputs.push_back(name);
    return nlohmann::json{{"format", "kavo.training_phase"},
                          {"format_version", formatVersion},
                          {"name", _name},
                          {"network_name", _networkName},
                          {"enabled", _enabled},
                          {"output_names", outputs}};
}

TrainingPhase TrainingPhase::deserialize(const nlohmann::json &j, std::shared_ptr<TarReader> archive) {
    const std::string what = "TrainingPhase";
    checkFormat(j, "kavo.training_phase", what);
    // With no network passed, getOutputs() stays empty. In compile() such a phase still counts as
    // active, but it adds no output tensors.
    TrainingPhase phase(stringMember(j, "name", what), nullptr, boolMember(j, "enabled", what));
    // Restored directly because there is no network to take it from; compile() compares this name
    // with the placed network's.
    phase._networkName = stringMember(j, "network_name", what);
    for (const nlohmann::json &name : arrayMember(j, "output_names", what)) {
        if (!name.is_string())
            throw std::invalid_argument("TrainingPhase JSON 'output_names' must hold strings");
        // The document's order is kept without sorting, so writing the phase again gives the same
        // list.
        phase._outputNames.push_back(name.get<std::string>());
    }
    return phase;
}

// ---------------------------------------------------------------- TrainingStep

const char *TrainingStep::gradientClearPolicyName(GradientClearPolicy policy) {
    switch (policy) {
        case GradientClearPolicy::CLEAR_BEFORE_STEP: return "clear_before_step";
        case GradientClearPolicy::ACCUMULATE: return "accumulate";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    // gradientClearPolicyFromName() does not accept this text.
    return "unknown";
}

TrainingStep::TrainingStep(std::string name,
                           std::vector<std::shared_ptr<TrainingPhase>> phases,
                           std::shared_ptr<Optimizer> optimizer,
                           std::vector<ParameterReference> updateParameters,
                           uint32_t repeatCount,
                           GradientClearPolicy gradientClearPolicy,
                           std::vector<TrainingInputBinding> inputBindings,
                           bool enabled)
    : _name(std::move(name)),
      _phases(std::move(phases)),
      _optimizer(std::move(optimizer)),
      _updateParameters(std::move(updateParameters)),
      _inputBindings(std::move(inputBindings)),
      _repeatCount(repeatCount),
      _gradientClearPolicy(gradientClearPolicy),
      _enabled(enabled),
      _initialized(true) {
    // Built from the member, since the name argument has been moved from.
    const std::string who = "TrainingStep '" + _name + "'";
    if (_name.empty())
        throw std::invalid_argument("TrainingStep name must not be empty");
    std::set<std::string> phaseNames;
    for (size_t i = 0; i < _phases.size(); ++i) {
        // Has to come before the getName() call below, which would dereference an empty handle.
        if (_phases[i] == nullptr)
            throw std::invalid_argument(who + " phases[" + std::to_string(i) + "] is empty");
        // insert() reports false in second for a name already seen. Disabled phases count too, so
        // a clash cannot surface later when one is enabled.
        if (!phaseNames.insert(_phases[i]->getName()).second)
            throw std::invalid_argument(who + " lists phase '" + _phases[i]->getName() + "' twice");
    }
    for (size_t i = 0; i < _updateParameters.size(); ++i)
        if (!_updateParameters[i].isInitialized())
            throw std::invalid_argument(who + " update_parameters[" + std::to_string(i) + "] is not initialized");
    std::set<std::string> boundInputs;
    for (size_t i = 0; i < _inputBindings.size(); ++i) {
        if (!_inputBindings[i].isInitialized())
            throw std::invalid_argument(who + " input_bindings[" + std::to_string(i) + "] is not initialized");
        // Each network input may be bound once, which leaves compile() no choice to make between
        // bindings. Several inputs may still read the same batch field.
        if (!boundInputs.insert(_inputBindings[i].getNetworkInputName()).second)
            throw std::invalid_argument(who + " binds network input '" + _inputBindings[i].getNetworkInputName() + "' twice");
    }
    if (_repeatCount == 0)
        throw std::invalid_argument(who + " repeat_count must be >= 1");
}

std::vector<std::string> TrainingStep::getActivePhaseNames() const {
    // Reads the phases' flags at the time of the call and ignores whether the step itself is
    // enabled.
    std::vector<std::string> names;
    for (const std::shared_ptr<TrainingPhase> &phase : _phases)
        if (phase->isEnabled())
            names.push_back(phase->getName());
    return names;
}

bool TrainingStep::updatesParameter(const ParameterReference &parameter) const {
    // With no list the answer is true for any reference; whether the parameter exists or is
    // trainable is not looked at here.
    if (_updateParameters.empty())
        return true;
    return std::find(_updateParameters.begin(), _updateParameters.end(), parameter) != _updateParameters.end();
}

nlohmann::json TrainingStep::architectureJson() const {
    nlohmann::json phases = nlohmann::json::array();
    for (const std::shared_ptr<TrainingPhase> &phase : _phases)
        phases.push_back(phase->architectureJson());
    // Stays null for a step that has neither a live optimizer nor a remembered class name. The
    // live one wins, and only its class name is written, none of its settings.
    nlohmann::json optimizer = nullptr;
    if (_optimizer)
        optimizer = {{"class", _optimizer->getClassName()}};
    else if (_optimizerClassName)
        optimizer = {{"class", *_optimizerClassName}};
    return nlohmann::json{{"format", "kavo.training_step"},
                          {"format_version", formatVersion},
                          {"name", _name},
                          {"phases", phases},
                          {"optimizer", optimizer},
                          {"update_parameters", referencesJson(_updateParameters)},
                          {"repeat_count", _repeatCount},
                          {"gradient_clear_policy", gradientClearPolicyName(_gradientClearPolicy)},
                          {"input_bindings", bindingsJson(_inputBindings)},
                          {"enabled", _enabled}};
}

TrainingStep TrainingStep::deserialize(const nlohmann::json &j, std::shared_ptr<TarReader> archive,
                                       Network *network) {
    const std::string what = "TrainingStep";
    checkFormat(j, "kavo.training_step", what);
    std::vector<std::shared_ptr<TrainingPhase>> phases;
    for (const nlohmann::json &phase : arrayMember(j, "phases", what))
        phases.push_back(std::make_shared<TrainingPhase>(TrainingPhase::deserialize(phase, archive)));
    std::vector<ParameterReference> parameters;
    for (const nlohmann::json &reference : arrayMember(j, "update_parameters", what))
        parameters.emplace_back(unsignedMember(reference, "parameterizable_id", "TrainingStep update parameter"),
                                stringMember(reference, "parameter_name", "TrainingStep update parameter"));
    std::vector<TrainingInputBinding> bindings;
    for (const nlohmann::json &binding : arrayMember(j, "input_bindings", what))
        bindings.push_back(TrainingInputBinding::deserialize(binding));
    const uint64_t repeatCount = unsignedMember(j, "repeat_count", what);
    // Tested before the cast below, which would wrap silently: 4294967297 would turn into a repeat
    // count of 1.
    if (repeatCount > UINT32_MAX)
        throw std::invalid_argument("TrainingStep JSON 'repeat_count' must fit 32 bits");
    // The optimizer is passed as null because only its class name is stored. C++ leaves the
    // evaluation order of these arguments open, so if several keys are bad, which one the message
    // names is not fixed.
    TrainingStep step(stringMember(j, "name", what), std::move(phases), nullptr, std::move(parameters),
                      static_cast<uint32_t>(repeatCount), gradientClearPolicyFromName(stringMember(j, "gradient_clear_policy", what)),
                      std::move(bindings), boolMember(j, "enabled", what));
    const nlohmann::json &optimizer = member(j, "optimizer", what);
    // Set after construction, as the constructor takes only a live optimizer. architectureJson()
    // then writes the same class name again, while getOptimizer() stays null.
    if (!optimizer.is_null())
        step._optimizerClassName = stringMember(optimizer, "class", "TrainingStep optimizer");
    return step;
}

// ---------------------------------------------------------------- StepExecutable

nlohmann::json StepExecutable::architectureJson() const {
    // Bound parameters are written as their references, next to the references the step asked for,
    // so the two lists show what an empty request resolved to.
    nlohmann::json resolved = nlohmann::json::array();
    for (const BoundParameter &parameter : resolvedUpdateParameters)
        resolved.push_back(parameter.getReference().architectureJson());
    // The phase output and loss tensors are not part of the document. The optimizer is null for a
    // step compiled without a live one, even if that step remembers a class name.
    return nlohmann::json{{"format", "kavo.step_executable"},
                          {"format_version", formatVersion},
                          {"name", name},
                          {"active_phase_names", activePhaseNames},
                          {"optimizer", optimizer ? nlohmann::json{{"class", optimizer->getClassName()}} : nlohmann::json()},
                          {"update_parameter_references", referencesJson(updateParameterReferences)},
                          {"resolved_update_parameters", resolved},
                          {"input_bindings", bindingsJson(inputBindings)},
                          {"resolved_input_bindings", bindingsJson(resolvedInputBindings)},
                          {"required_batch_input_names", requiredBatchInputNames},
                          {"repeat_count", repeatCount},
                          {"gradient_clear_policy", TrainingStep::gradientClearPolicyName(gradientClearPolicy)}};
}

// ---------------------------------------------------------------- TrainingProgram

TrainingProgram::TrainingProgram(std::vector<std::shared_ptr<TrainingStep>> steps) : _initialized(true) {
    // Adding the steps one by one applies addStep()'s checks to each. An empty list is valid and
    // still yields an initialized program.
    for (std::shared_ptr<TrainingStep> &step : steps)
        addStep(std::move(step));
}

void TrainingProgram::addStep(std::shared_ptr<TrainingStep> step) {
    // The current size is the index the rejected step would have had, which for the constructor is
    // its position in the list passed in.
    if (step == nullptr)
        throw std::invalid_argument("TrainingProgram steps[" + std::to_string(_steps.size()) + "] is empty");
    for (const std::shared_ptr<TrainingStep> &existing : _steps)
        if (existing->getName() == step->getName())
            throw std::invalid_argument("TrainingProgram already has a step named '" + step->getName() + "'");
    _steps.push_back(std::move(step));
}

std::shared_ptr<TrainingStep> TrainingProgram::getStepReference(uint64_t index) const {
    if (index >= _steps.size())
        throw std::out_of_range("TrainingProgram has " + std::to_string(_steps.size()) + " steps; index " +
                                std::to_string(index) + " is out of range");
    // The caller shares the step with the program, so disabling it through this handle affects the
    // next compile().
    return _steps[index];
}

std::vector<StepExecutable> TrainingProgram::compile(const PlacedNetwork &placedNetwork,
                                                     bool resolveEmptyUpdateParametersAsAllTrainable) const {
    const Network &network = placedNetwork.getNetwork();
    // Collected once from the whole network and given to every executable, whichever phases it
    // runs.
    std::vector<Tensor> lossTensors;
    for (const std::shared_ptr<Layer> &layer : network.getLayers())
        if (auto loss = std::dynamic_pointer_cast<Loss>(layer))
            lossTensors.push_back(loss->getRawLoss());
    std::vector<std::string> inputNames;
    for (const std::shared_ptr<Layer> &layer : network.getLayers())
        if (auto input = std::dynamic_pointer_cast<NetworkInput>(layer))
            if (input->isExternal())
                inputNames.push_back(input->getName());
    // Sorted because the binary search below requires it, and because this order becomes the order
    // of the resolved bindings.
    std::sort(inputNames.begin(), inputNames.end());

    std::vector<StepExecutable> executables;
    for (const std::shared_ptr<TrainingStep> &step : _steps) {
        // Nothing in a disabled step is checked, so it may refer to another network without making
        // compile() throw.
        if (!step->isEnabled())
            continue;
        const std::string who = "TrainingProgram.compile: step '" + step->getName() + "'";
        StepExecutable executable;
        executable.name = step->getName();
        for (const std::shared_ptr<TrainingPhase> &phase : step->getPhases()) {
            // Placed before the enabled test, so a disabled phase of an enabled step must match as
            // well. Networks are compared by name, and a phase without a network name fits any
            // placed network.
            if (!phase->getNetworkName().empty() && phase->getNetworkName() != placedNetwork.getNetworkName())
                throw std::invalid_argument(who + " phase '" + phase->getName() + "' belongs to network '" +
                                            phase->getNetworkName() + "', not to the placed network '" +
                                            placedNetwork.getNetworkName() + "'");
            if (!phase->isEnabled())
                continue;
            executable.activePhaseNames.push_back(phase->getName());
            // An output the placed network holds no tensor for is dropped without an error.
            for (const auto &[name, tensor] : phase->getOutputs())
                if (placedNetwork.hasApiTensor(tensor))
                    executable.phaseOutputs.push_back(tensor);
        }
        // Tells a step whose phases are all disabled, which is skipped, from one that lists no
        // phase, which runs. With two phases both disabled, activePhaseNames is empty but
        // getPhases() is not, so the step is left out before its parameters and bindings are
        // examined.
        if (executable.activePhaseNames.empty() && !step->getPhases().empty())
            continue;
        executable.lossTensors = lossTensors;
        executable.optimizer = step->getOptimizer();
        executable.updateParameterReferences = step->getUpdateParameters();
        // Named parameters are resolved whatever the flag says. The flag matters only for an empty
        // list, where false leaves resolvedUpdateParameters empty.
        if (!executable.updateParameterReferences.empty()) {
            executable.resolvedUpdateParameters = placedNetwork.resolveParameterReferences(executable.updateParameterReferences);
        } else if (resolveEmptyUpdateParametersAsAllTrainable) {
            for (const BoundParameter &parameter : placedNetwork.getBoundParameters())
                if (parameter.isTrainable())
                    executable.resolvedUpdateParameters.push_back(parameter);
        }
        executable.inputBindings = step->getInputBindings();
        // Catches a misspelled input name, which would otherwise go unnoticed because the loop
        // below looks only at inputs that exist.
        for (const TrainingInputBinding &binding : executable.inputBindings)
            if (!std::binary_search(inputNames.begin(), inputNames.end(), binding.getNetworkInputName()))
                throw std::invalid_argument(who + " binds network input '" + binding.getNetworkInputName() +
                                            "', which the placed network '" + placedNetwork.getNetworkName() + "' does not have");
        std::set<std::string> required;
        for (const std::string &input : inputNames) {
            // Starts from the input's own name as the batch field, and a binding of the step
            // replaces it. With inputs "image" and "label" and one binding from "image" to
            // "pixels", the result is image from pixels and label from label, and the required
            // fields are "label" and "pixels".
            TrainingInputBinding resolved(input, input);
            for (const TrainingInputBinding &binding : executable.inputBindings)
                if (binding.getNetworkInputName() == input)
                    resolved = binding;
            // The set lists a field read by several inputs only once and gives the ascending order
            // the executable promises.
            required.insert(resolved.getBatchInputName());
            executable.resolvedInputBindings.push_back(resolved);
        }
        executable.requiredBatchInputNames.assign(required.begin(), required.end());
        executable.repeatCount = step->getRepeatCount();
        executable.gradientClearPolicy = step->getGradientClearPolicy();
        executable.initialized = true;
        // Moving is fine here because each pass of the loop builds its own executable. An
        // exception from a later step discards the ones gathered so far, so callers get a full
        // list or none.
        executables.push_back(std::move(executable));
    }
    return executables;
}

nlohmann::json TrainingProgram::architectureJson() const {
    nlohmann::json steps = nlohmann::json::array();
    // Disabled steps are written too, with their flag, so the saved program keeps its full order.
    for (const std::shared_ptr<TrainingStep> &step : _steps)
        steps.push_back(step->architectureJson());
    return nlohmann::json{{"format", "kavo.training_program"}, {"format_version", formatVersion}, {"steps", steps}};
}

TrainingProgram TrainingProgram::deserialize(const nlohmann::json &j, std::shared_ptr<TarReader> archive,
                                             Network *network) {
    const std::string what = "TrainingProgram";
    checkFormat(j, "kavo.training_program", what);
    std::vector<std::shared_ptr<TrainingStep>> steps;
    for (const nlohmann::json &step : arrayMember(j, "steps", what))
        steps.push_back(std::make_shared<TrainingStep>(TrainingStep::deserialize(step, archive, network)));
    // The constructor repeats the duplicate check, so a document with two steps of one name
    // throws. The steps come back without live optimizers, and compiling them gives executables
    // whose optimizer is null.
    return TrainingProgram(std::move(steps));
}

}  // namespace Kavo
