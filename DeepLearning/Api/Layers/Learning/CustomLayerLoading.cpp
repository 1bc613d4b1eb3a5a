// The saved description of a custom layer and its rebuilding from it.
//
// The expression is kept as the definition its builder produced, so a layer built by Python code
// is rebuilt without that code (the stitched activation is part of the definition). What a saved
// network cannot hold makes loading fail with a message naming it: an expression without a
// definition, and parameters whose storage a callback makes. Optimizers are not part of the
// description; a loaded layer's parameters are updated by the network's default optimizer.

#include <stdexcept>

#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Initializers/UniformRandom.h"
#include "DeepLearning/Api/Layers/DynamicExpressionPersistence.h"
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

// The keys set here are read back by loadCustomLayer, so a key renamed on one side has to be
// renamed on the other. has_default_optimizer is the exception: it is recorded, but
// loadCustomLayer does not read it.
nlohmann::json CustomLayer::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["input_names"] = _inputNames;
    j["output_names"] = _outputNames;
    j["uses_batch_validity"] = _usesBatchValidity;
    j["requires_full_batch"] = _requiresFullBatch;
    j["ragged"] = _ragged;
    nlohmann::json interfaces = nlohmann::json::array();
    for (uint32_t k = 0; k < getNumInterfaces(); ++k) {
        nlohmann::json interface;
        const TensorInterface inputs = getInputInterface(k);
        const TensorInterface outputs = getOutputInterfaceByIndex(k);
        for (const std::string &name : _inputNames)
            interface["inputs"][name] = inputs.at(name).architectureJson();
        for (const std::string &name : _outputNames)
            interface["outputs"][name] = outputs.at(name).architectureJson();
        // A ragged interface is saved as plain value tensors plus one row partition, taken from
        // the first input name. The loader puts that partition under each input of the interface,
        // so with inputs "a" and "b" both come back on the offsets of "a".
        if (_ragged) {
            const RaggedTensor &partition = _raggedInputInterfaces[k].at(_inputNames.front());
            interface["offsets"] = partition.getOffsets().architectureJson();
            // The key is left out when no limit was set, and its absence is what makes the loader
            // call the RaggedTensor constructor without a limit.
            if (partition.hasMaxValuesPerRow())
                interface["max_values_per_row"] = partition.getMaxValuesPerRow();
        }
        interfaces.push_back(std::move(interface));
    }
    j["interfaces"] = std::move(interfaces);
    nlohmann::json parameters = nlohmann::json::array();
    for (const std::shared_ptr<ParameterSpecification> &parameter : _parameters)
        parameters.push_back(parameter->architectureJson(0));
    j["parameters"] = std::move(parameters);
    j["has_default_optimizer"] = _layerOptimizer != nullptr;
    j["expression_definition"] = expressionDefinitionJson(_definition);
    return j;
}

namespace {

// [[noreturn]] lets initializerFromJson and constraintFromJson end in this call without returning
// a value. The two arguments are joined by a space: "CustomLayer layer 3" and "has no interfaces."
// give "Saved network architecture: CustomLayer layer 3 has no interfaces."
[[noreturn]] void refuse(const std::string &owner, const std::string &what) {
    throw std::runtime_error("Saved network architecture: " + owner + " " + what);
}

// Keeps the saved order, and an empty array gives an empty list. Checking each element before
// get<std::string>() means a wrong type is reported with the layer and the field rather than as a
// bare JSON type error.
std::vector<std::string> namesField(const nlohmann::json &layer, const std::string &field, const std::string &owner) {
    const nlohmann::json &names = requiredField(layer, field);
    if (!names.is_array())
        refuse(owner, "has no list of " + field + ".");
    std::vector<std::string> result;
    for (const nlohmann::json &name : names) {
        if (!name.is_string())
            refuse(owner, "has a name in " + field + " that is not a string: " + name.dump() + ".");
        result.push_back(name.get<std::string>());
    }
    return result;
}

bool flagField(const nlohmann::json &layer, const std::string &field, const std::string &owner) {
    const nlohmann::json &value = requiredField(layer, field);
    // No conversion takes place: 0, 1 and "true" are refused.
    if (!value.is_boolean())
        refuse(owner, "has a field \"" + field + "\" that is not true or false.");
    return value.get<bool>();
}

std::shared_ptr<Initializer> initializerFromJson(const nlohmann::json &saved, const std::string &owner) {
    // An absent type reads as an empty string, matches no branch and ends in the refusal below.
    // The saved value has to be a JSON object, because value() throws on other kinds.
    const std::string type = saved.value("initializer_type", std::string());
    if (type == "glorot")
        return std::make_shared<Glorot>(saved.value("mode", std::string()) == "normal" ? Glorot::Mode::NORMAL : Glorot::Mode::UNIFORM);
    if (type == "uniform_random")
        return std::make_shared<UniformRandom>(typedField<float>(saved, "min_value"), typedField<float>(saved, "max_value"));
    refuse(owner, "has a parameter initializer of the unknown type \"" + type + "\".");
}

// Bounds are read only in the branches that use them, so a "min" constraint needs min_value but no
// max_value. They are read as doubles whatever the parameter's data type is.
std::shared_ptr<ParameterConstraint> constraintFromJson(const nlohmann::json &saved, const std::string &owner) {
    const std::string type = saved.value("constraint_type", std::string());
    if (type == "non_negative")
        return std::make_shared<NonNegativeParameterConstraint>();
    if (type == "non_positive")
        return std::make_shared<NonPositiveParameterConstraint>();
    if (type == "min")
        return std::make_shared<MinParameterConstraint>(typedField<double>(saved, "min_value"));
    if (type == "max")
        return std::make_shared<MaxParameterConstraint>(typedField<double>(saved, "max_value"));
    if (type == "min_max")
        return std::make_shared<MinMaxParameterConstraint>(typedField<double>(saved, "min_value"),
                                                           typedField<double>(saved, "max_value"));
    refuse(owner, "has a parameter constraint of the unknown type \"" + type + "\".");
}

std::shared_ptr<ParameterSpecification> parameterFromJson(const nlohmann::json &saved, const std::string &owner) {
    // The name is read first because the refusal below quotes it. The storage test comes before
    // the other fields so that a parameter with a storage callback fails with that reason and not
    // over some other field.
    const std::string name = requiredField(saved, "name").get<std::string>();
    if (saved.contains("storage"))
        refuse(owner, "cannot be loaded: its parameter '" + name +
                          "' makes its storage with a callback, which a saved network cannot hold.");
    ParameterSpecification::Builder builder;
    builder.name(name);
    builder.shape(dimensionsField(saved, "shape", true));
    builder.dataType(dataTypeField(saved, "data_type"));
    builder.trainable(typedField<bool>(saved, "trainable"));
    builder.trainingInitiallyEnabled(typedField<bool>(saved, "training_initially_enabled"));
    builder.initializer(initializerFromJson(requiredField(saved, "initializer"), owner));
    std::vector<std::shared_ptr<ParameterConstraint>> constraints;
    for (const nlohmann::json &constraint : requiredField(saved, "constraints"))
        constraints.push_back(constraintFromJson(constraint, owner));
    builder.constraints(constraints);
    return std::make_shared<ParameterSpecification>(builder.build());
}

void loadCustomLayer(const nlohmann::json &layer, ArchitectureLoader &loader) {
    // dump() turns an id of any JSON type into text, so this prefix can be made before the other
    // fields are checked.
    const std::string owner = "CustomLayer layer " + requiredField(layer, "id").dump();
    CustomLayer::Builder builder;
    builder.network(&loader.network());
    builder.expression(loadDynamicExpression(layer, "expression_definition", loader, owner));
    const std::vector<std::string> inputNames = namesField(layer, "input_names", owner);
    const std::vector<std::string> outputNames = namesField(layer, "output_names", owner);
    builder.inputNames(inputNames);
    builder.outputNames(outputNames);
    std::vector<std::shared_ptr<ParameterSpecification>> parameters;
    for (const nlohmann::json &parameter : requiredField(layer, "parameters"))
        parameters.push_back(parameterFromJson(parameter, owner));
    builder.parameters(parameters);
    const bool ragged = flagField(layer, "ragged", owner);
    const nlohmann::json &interfaces = requiredField(layer, "interfaces");
    if (!interfaces.is_array() || interfaces.empty())
        refuse(owner, "has no interfaces.");
    for (const nlohmann::json &interface : interfaces) {
        const nlohmann::json &inputs = requiredField(interface, "inputs");
        if (!ragged) {
            CustomLayer::TensorInterface dense;
            for (const std::string &name : inputNames)
                dense.emplace(name, loader.tensor(requiredField(inputs, name)));
            builder.inputInterface(dense);
            continue;
        }
        // One offsets tensor is resolved per interface and shared by its inputs, so they have the
        // same row partition and not merely equal ones.
        const Tensor offsets = loader.tensor(requiredField(interface, "offsets"));
        CustomLayer::RaggedTensorInterface values;
        for (const std::string &name : inputNames) {
            const Tensor tensor = loader.tensor(requiredField(inputs, name));
            values.emplace(name, interface.contains("max_values_per_row")
                                     ? RaggedTensor(tensor, offsets, typedField<uint64_t>(interface, "max_values_per_row"))
                                     : RaggedTensor(tensor, offsets));
        }
        builder.inputInterface(values);
    }
    // These two setters take no argument and can only switch the behaviour on, so they are called
    // just for a saved true.
    if (flagField(layer, "uses_batch_validity", owner))
        builder.usesBatchValidity();
    if (flagField(layer, "requires_full_batch", owner))
        builder.requiresFullBatch();

    const CustomLayer built = builder.build();
    // Interfaces were handed to the builder in saved order, so index k means the same interface in
    // the saved list and in the built layer. The built layer has its own output tensors, and
    // binding ties each saved output to the one of the same name. For a ragged layer that is the
    // values tensor, since outputs are saved without offsets of their own.
    for (uint32_t k = 0; k < interfaces.size(); ++k) {
        const nlohmann::json &outputs = requiredField(interfaces[k], "outputs");
        for (const std::string &name : outputNames)
            loader.bind(requiredField(outputs, name), ragged ? built.getRaggedOutput(name, k).getValues() : built.getOutput(name, k));
    }
}

// The constant exists for its initializer: registration runs during static initialization, before
// main() could load a network.
const bool customLayerLoaderRegistered = ArchitectureLoader::registerLayerLoader("custom_layer", loadCustomLayer);

}  // namespace
}  // namespace Kavo
