/*
 * Builds what the learning layers share (parameters, epilogue expressions, name checks) and
 * converts a layer's pieces to JSON and back. Writers and readers come in pairs: a missing
 * activation or initializer is stored as JSON null and read back as a null pointer, while a
 * missing epilogue leaves its keys out altogether. Connections are stored as an ordered array, so
 * loading first collects the inputs, and the outputs of the rebuilt layer are later bound to the
 * saved ones by index. Required entries go through requiredField, and the functions here keep no
 * state between calls.
 */
#include "DeepLearning/Api/Layers/Learning/LearningLayerSupport.h"

#include "DeepLearning/Api/Optimizers/OptimizerSerialization.h"

#include <cctype>
#include <stdexcept>

#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Initializers/UniformRandom.h"
#include "DeepLearning/Api/Layers/Activations/ActivationFactory.h"
#include "DeepLearning/Api/Layers/Activations/GatedLinearUnitActivation.h"
#include "DeepLearning/Api/Layers/ExpressionSubstitution.h"
#include "DeepLearning/Api/Layers/Utility/RaggedArchitecture.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Implementation/Expression/Outputs.h"

namespace Kavo {

using KavoImplementation::Expression;

// The `trainable` flag sets two things at once: whether the parameter can be trained at all and
// whether its training starts enabled. A fixed parameter therefore also starts with training off.
std::shared_ptr<ParameterSpecification> makeLayerParameter(const std::string &name,
                                                           const std::vector<uint64_t> &shape,
                                                           DataType dataType,
                                                           std::shared_ptr<Initializer> initializer,
                                                           std::shared_ptr<Optimizer> optimizer,
                                                           bool trainable) {
    ParameterSpecification::Builder builder;
    builder.name(name).shape(shape).dataType(dataType).trainable(trainable).trainingInitiallyEnabled(trainable);
    builder.initializer(initializer ? std::move(initializer) : std::make_shared<Glorot>(Glorot::Mode::UNIFORM));
    // A null optimizer is not passed on, so the builder keeps its own unset state instead of
    // receiving an explicit null.
    if (optimizer)
        builder.optimizer(optimizer);
    return std::make_shared<ParameterSpecification>(builder.build());
}

// Expresses a constant as a uniform distribution of zero width: for 1.0 both bounds are 1.0, so no
// other value lies in the range. No separate constant initializer type is needed, and
// initializerFromJson only has to know the uniform one.
std::shared_ptr<Initializer> constantInitializer(float value) {
    UniformRandom::Builder builder;
    builder.minValue(value).maxValue(value);
    return builder.build();
}

// The tests run from the most specific complaint to the most general, so each bad name gets the
// message that explains it. "mask_1" passes; "" fails the first test, "__active" the second, and
// "1mask" or "a-b" the last.
void validateLayerEpilogueAuxInputName(const std::string &kind, const std::string &name) {
    if (name.empty())
        throw std::invalid_argument(kind + " epilogue auxiliary input name cannot be empty.");
    // Searching backwards from position 0 can match only at the very start, so "a__b" and "_x" are
    // accepted. The normalisation layers name their own masks "__validity" and "__active", and a
    // user input with such a name could collide with them.
    if (name.rfind("__", 0) == 0)
        throw std::invalid_argument(kind + " epilogue auxiliary input name " + name +
                                    " is reserved: names starting with \"__\" belong to the framework.");
    // Reading name[0] relies on the empty name having been refused above. The casts to unsigned
    // char are required because the cctype functions are undefined for negative char values, which
    // bytes outside ASCII can have.
    bool identifier = std::isdigit(static_cast<unsigned char>(name[0])) == 0;
    for (char c : name)
        identifier = identifier && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!identifier)
        throw std::invalid_argument(kind + " epilogue auxiliary input name " + name +
                                    " must consist of letters, digits and underscores and not start with a digit.");
}

// Either step may be absent: a null activation passes the value through unchanged, and without an
// epilogue the activated value is the result. The auxiliaries matter only when there is an
// epilogue.
Expression activationThenEpilogue(const Expression &value,
                                  const std::shared_ptr<Activation> &activation,
                                  const std::optional<Expression> &epilogue,
                                  const EpilogueNames &names,
                                  const std::map<std::string, Expression> &auxiliaries) {
    Expression result = activation ? activation->toExpression(value) : value;
    if (!epilogue.has_value())
        return result;
    // The primary input is written after the auxiliaries are copied, so it wins if an auxiliary
    // happens to carry the same name.
    std::map<std::string, Expression> replacements = auxiliaries;
    replacements[names.primaryInputName] = result;
    return substituteInputs(epilogue.value(), replacements);
}

// The cast of a null pointer gives null, so a layer without an activation passes. A gated linear
// unit would turn a last dimension of 64 into 32, and the layer's output shape would no longer
// match its input.
void checkElementwiseActivation(const std::shared_ptr<Activation> &activation, const std::string &layerType) {
    if (std::dynamic_pointer_cast<GatedLinearUnitActivation>(activation))
        throw std::invalid_argument(layerType + " activation must keep the shape of its input; " + activation->getLayerType() +
                                    " halves the last dimension.");
}

nlohmann::json activationJson(const std::shared_ptr<Activation> &activation) {
    return activation ? activation->architectureJson() : nlohmann::json();
}

// Counterpart of activationJson: null means the layer was saved without an activation and is not
// an error.
std::shared_ptr<Activation> activationFromJson(const nlohmann::json &description) {
    if (description.is_null())
        return nullptr;
    return activationFromArchitectureJson(description);
}

nlohmann::json initializerJson(const std::shared_ptr<Initializer> &initializer) {
    return initializer ? initializer->architectureJson() : nlohmann::json();
}

// Accepts the type names "glorot" and "uniform_random". An unknown name throws instead of falling
// back to a default, so a description this code does not understand cannot load as a different
// initializer.
std::shared_ptr<Initializer> initializerFromJson(const nlohmann::json &description) {
    if (description.is_null())
        return nullptr;
    const std::string type = requiredField(description, "initializer_type").get<std::string>();
    if (type == "glorot") {
        const std::string mode = requiredField(description, "mode").get<std::string>();
        // With other modes refused here, the choice below can treat everything that is not
        // "uniform" as normal.
        if (mode != "uniform" && mode != "normal")
            throw std::runtime_error("Saved network architecture: unknown Glorot mode \"" + mode + "\".");
        return std::make_shared<Glorot>(mode == "uniform" ? Glorot::Mode::UNIFORM : Glorot::Mode::NORMAL);
    }
    // Equal bounds are valid input here: they describe a constant, as in constantInitializer.
    if (type == "uniform_random")
        return std::make_shared<UniformRandom>(typedField<float>(description, "min_value"),
                                               typedField<float>(description, "max_value"));
    throw std::runtime_error("Saved network architecture: unknown initializer type \"" + type + "\".");
}

void writeEpilogueJson(nlohmann::json &layer,
                       const std::optional<Expression> &epilogue,
                       const EpilogueNames &names,
                       const EpilogueInputs &inputs) {
    // The layer object stays untouched without an epilogue; loadEpilogueJson takes the absence of
    // the "epilogue" key as its signal.
    if (!epilogue.has_value())
        return;
    // The expression is stored under names.outputName, and loading looks it up by that name. Both
    // sides must therefore be given the same EpilogueNames.
    KavoImplementation::Outputs outputs = Expression::outputs({{names.outputName, epilogue.value()}});
    layer["epilogue"] = KavoImplementation::ExpressionDefinition::fromOutputs(outputs).architectureJson();
    nlohmann::json entries = nlohmann::json::array();
    for (const auto &[name, tensor] : inputs)
        entries.push_back({{"name", name}, {"tensor", tensor.architectureJson()}});
    layer["epilogue_inputs"] = std::move(entries);
}

// Returns an empty epilogue and no inputs when the key is absent. Once "epilogue" exists,
// "epilogue_inputs" is required as well, even if it is an empty array.
LoadedEpilogue loadEpilogueJson(const nlohmann::json &layer, ArchitectureLoader &loader, const EpilogueNames &names) {
    LoadedEpilogue loaded;
    if (!layer.contains("epilogue"))
        return loaded;
    // The source and key settings belong to the loader and are handed on unchanged, so every
    // epilogue read through one loader is deserialized under the same settings.
    const ArchitectureLoader::CudaKernelTrust &trust = loader.cudaKernelTrust();
    KavoImplementation::ExpressionDefinition definition = KavoImplementation::ExpressionDefinition::deserialize(
        layer.at("epilogue"), trust.allowUnsafeLoadedSource, trust.publicKey, trust.sourceDecryptionKey);
    loaded.epilogue = expressionOfDefinitionOutput(definition, names.outputName);
    // Inputs keep their saved order, and each saved tensor description is resolved through the
    // loader to a tensor of the network being loaded.
    for (const nlohmann::json &entry : requiredField(layer, "epilogue_inputs"))
        loaded.inputs.emplace_back(requiredField(entry, "name").get<std::string>(), loader.tensor(requiredField(entry, "tensor")));
    return loaded;
}

// The first parameter with the name decides. Null has two meanings that callers cannot tell apart:
// no such parameter, or a parameter saved with a null initializer.
std::shared_ptr<Initializer> savedParameterInitializer(const nlohmann::json &layer, const std::string &name) {
    for (const nlohmann::json &parameter : requiredField(layer, "parameters"))
        if (requiredField(parameter, "name").get<std::string>() == name)
            return initializerFromJson(requiredField(parameter, "initializer"));
    return nullptr;
}

// The "optimizer" key is optional, unlike "initializer": a parameter that lacks it is passed over
// and the search ends in null.
std::shared_ptr<Optimizer> savedParameterOptimizer(const nlohmann::json &layer, const std::string &name) {
    for (const nlohmann::json &parameter : requiredField(layer, "parameters"))
        if (requiredField(parameter, "name").get<std::string>() == name && parameter.contains("optimizer"))
            return optimizerFromArchitectureJson(parameter.at("optimizer"));
    return nullptr;
}

nlohmann::json parametersJson(const std::vector<std::shared_ptr<ParameterSpecification>> &parameters) {
    // Starting from an explicit array makes an empty list serialize as [] and not as null, which
    // is what a default json value would give.
    nlohmann::json entries = nlohmann::json::array();
    for (const std::shared_ptr<ParameterSpecification> &parameter : parameters)
        entries.push_back(parameter->architectureJson(0));
    return entries;
}

nlohmann::json tensorsJson(const std::vector<Tensor> &tensors) {
    nlohmann::json entries = nlohmann::json::array();
    for (const Tensor &tensor : tensors)
        entries.push_back(tensor.architectureJson());
    return entries;
}

// Connection i pairs input i with output i. There must be at least as many outputs as inputs,
// otherwise at() throws.
nlohmann::json connectionsJson(const std::vector<Tensor> &inputs,
                               const std::vector<Tensor> &outputs,
                               const std::vector<RaggedTensor> &raggedInputs) {
    nlohmann::json connections = nlohmann::json::array();
    for (size_t i = 0; i < inputs.size(); ++i) {
        nlohmann::json connection{{"input", inputs[i].architectureJson()}, {"output", outputs.at(i).architectureJson()}};
        // A dense layer passes an empty raggedInputs, so each of its connections is described with
        // nullopt.
        describeRaggedInput(connection, i < raggedInputs.size() ? std::optional<RaggedTensor>(raggedInputs[i]) : std::nullopt);
        connections.push_back(std::move(connection));
    }
    return connections;
}

std::vector<LoadedFeatureInput> loadConnectionInputs(const nlohmann::json &layer, ArchitectureLoader &loader) {
    std::vector<LoadedFeatureInput> inputs;
    for (const nlohmann::json &connection : requiredField(layer, "connections")) {
        LoadedFeatureInput input;
        input.values = loader.tensor(requiredField(connection, "input"));
        // The values must be resolved first, because the ragged form is rebuilt around that same
        // tensor.
        input.ragged = loadRaggedInput(connection, loader, input.values);
        inputs.push_back(std::move(input));
    }
    return inputs;
}

// Runs once the layer has been rebuilt, since it needs the new output tensors. It ties each saved
// output description to the new tensor at the same index.
void bindConnectionOutputs(const nlohmann::json &layer, ArchitectureLoader &loader, const std::vector<Tensor> &outputs) {
    const nlohmann::json &connections = requiredField(layer, "connections");
    // The counts are compared before any indexing, because operator[] on a const json array does
    // not check its bounds. Two saved connections and one rebuilt output throw here instead of
    // leaving an output unbound.
    if (connections.size() != outputs.size())
        throw std::runtime_error("Saved network architecture: a " + requiredField(layer, "layer_type").get<std::string>() +
                                 " layer has a different number of outputs.");
    for (size_t i = 0; i < outputs.size(); ++i)
        loader.bind(requiredField(connections[i], "output"), outputs[i]);
}

}  // namespace Kavo
