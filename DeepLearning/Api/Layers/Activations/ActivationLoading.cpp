// Rebuilding standalone activations from a saved network description.

#include <functional>
#include <iterator>
#include <map>

#include "DeepLearning/Api/Layers/Activations/ActivationFactory.h"

#include "DeepLearning/Api/Layers/ExpressionSubstitution.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Layers/Activations/Glu.h"
#include "DeepLearning/Api/Layers/Activations/Reglu.h"
#include "DeepLearning/Api/Layers/Activations/Geglu.h"
#include "DeepLearning/Api/Layers/Activations/Swiglu.h"
#include "DeepLearning/Api/Layers/Activations/BilinearGlu.h"
#include "DeepLearning/Api/Layers/Activations/Elu.h"
#include "DeepLearning/Api/Layers/Activations/Exponential.h"
#include "DeepLearning/Api/Layers/Activations/Gelu.h"
#include "DeepLearning/Api/Layers/Activations/HardSigmoid.h"
#include "DeepLearning/Api/Layers/Activations/HardSwish.h"
#include "DeepLearning/Api/Layers/Activations/HardTanh.h"
#include "DeepLearning/Api/Layers/Activations/Mish.h"
#include "DeepLearning/Api/Layers/Activations/Relu.h"
#include "DeepLearning/Api/Layers/Activations/Relu6.h"
#include "DeepLearning/Api/Layers/Activations/Selu.h"
#include "DeepLearning/Api/Layers/Activations/Sigmoid.h"
#include "DeepLearning/Api/Layers/Activations/SoftPlus.h"
#include "DeepLearning/Api/Layers/Activations/SoftSign.h"
#include "DeepLearning/Api/Layers/Activations/Softmax.h"
#include "DeepLearning/Api/Layers/Activations/Swish.h"
#include "DeepLearning/Api/Layers/Activations/Tanh.h"
#include "DeepLearning/Api/Layers/Activations/Threshold.h"

namespace Kavo {
namespace {

using ActivationFactory = std::function<std::shared_ptr<Activation>(const nlohmann::json &layer)>;

// Rebuilds one saved standalone layer in a fixed order: the factory makes an unattached
// activation, the loader turns the saved references into tensors, addToNetwork() attaches a copy,
// and the resulting output is bound to the saved output reference. The activation made here is
// only a template; the layer in the network is the copy.
void loadActivation(const nlohmann::json &layer, ArchitectureLoader &loader, const ActivationFactory &factory) {
    std::shared_ptr<Activation> activation = factory(layer);
    Tensor input = loader.tensor(requiredField(layer, "feature_input"));
    std::optional<KavoImplementation::Expression> epilogue;
    EpilogueInputs epilogueInputs;
    // Without this key both epilogue and epilogueInputs stay empty and are still passed on. Gated
    // units accept that empty pair and throw if either one is filled.
    if (layer.contains("epilogue")) {
        KavoImplementation::ExpressionDefinition definition = KavoImplementation::ExpressionDefinition::deserialize(
            layer.at("epilogue"), loader.cudaKernelTrust().allowUnsafeLoadedSource, loader.cudaKernelTrust().publicKey,
            loader.cudaKernelTrust().sourceDecryptionKey);
        // The expression is picked from the definition by the output name in epilogueNames(), so
        // changing that name also changes how saved epilogues are read.
        epilogue = expressionOfDefinitionOutput(definition, Activation::epilogueNames().outputName);
        // Entries are appended in saved order. The order matters because stamping lists the
        // auxiliary inputs as connections in the order they are held.
        for (const nlohmann::json &entry : requiredField(layer, "epilogue_inputs"))
            epilogueInputs.emplace_back(requiredField(entry, "name").get<std::string>(), loader.tensor(requiredField(entry, "tensor")));
    }
    Tensor output;
    // For ragged data the saved "feature_input" is the values tensor and the offsets are stored
    // separately, so the two are paired again first. Only the values of the ragged result are
    // kept, which leaves a plain tensor in output on both branches.
    if (layer.contains("ragged_offsets")) {
        RaggedTensor ragged(input, loader.tensor(layer.at("ragged_offsets")));
        output = activation->addToNetwork(ragged, &loader.network(), epilogue, epilogueInputs).getValues();
    } else {
        output = activation->addToNetwork(input, &loader.network(), epilogue, epilogueInputs);
    }
    // addToNetwork() has produced a new tensor, so the saved output reference must be tied to it
    // before another saved layer can name it as its input. This has to come last, as the tensor
    // does not exist earlier.
    loader.bind(requiredField(layer, "feature_output"), output);
}

// Every activation type by its snake-case layer type, built from its saved description.
const std::map<std::string, ActivationFactory> &activationFactories() {
    // A function-local static is built on the first call, so the table is ready for the
    // registration below, which runs during static initialization, and for calls from other files
    // at that stage.
    static const std::map<std::string, ActivationFactory> factories = [] {
        // One entry here serves both loading paths, so a new activation type has to be added to
        // this list to be loadable. Only elu, hard_tanh and threshold read parameters from the
        // description; the others are default-constructed and ignore their argument.
        const std::pair<const char *, ActivationFactory> entries[] = {
            {"glu", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<Glu>(); }},
            {"reglu", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<Reglu>(); }},
            {"geglu", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<Geglu>(); }},
            {"swiglu", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<Swiglu>(); }},
            {"bilinear_glu", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<BilinearGlu>(); }},
            {"elu", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<Elu>(typedField<float>(layer, "alpha")); }},
            {"exponential", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<Exponential>(); }},
            {"gelu", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<Gelu>(); }},
            {"hard_sigmoid", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<HardSigmoid>(); }},
            {"hard_swish", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<HardSwish>(); }},
            {"hard_tanh", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<HardTanh>(typedField<double>(layer, "min_value"), typedField<double>(layer, "max_value")); }},
            {"mish", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<Mish>(); }},
            {"relu", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<Relu>(); }},
            {"relu6", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<Relu6>(); }},
            {"selu", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<Selu>(); }},
            {"sigmoid", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<Sigmoid>(); }},
            {"soft_plus", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<SoftPlus>(); }},
            {"soft_sign", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<SoftSign>(); }},
            {"softmax", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<Softmax>(); }},
            {"swish", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<Swish>(); }},
            {"tanh", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<Tanh>(); }},
            {"threshold", [](const nlohmann::json &layer) -> std::shared_ptr<Activation> { return std::make_shared<Threshold>(typedField<double>(layer, "threshold"), typedField<double>(layer, "value")); }},
        };
        // Each C-string key becomes a std::string here. A repeated key would be dropped without an
        // error, so keys must be unique.
        return std::map<std::string, ActivationFactory>(std::begin(entries), std::end(entries));
    }();
    return factories;
}

// The value is unused in itself: initializing it runs the registration once, before any saved
// network has to be read by code that starts from main().
const bool activationLoadersRegistered = [] {
    // Each registered loader captures its own copy of the factory, so it does not depend on the
    // loop's references after the iteration ends.
    for (const auto &[type, factory] : activationFactories())
        ArchitectureLoader::registerLayerLoader(type, [factory](const nlohmann::json &layer, ArchitectureLoader &loader) {
            loadActivation(layer, loader, factory);
        });
    return true;
}();

}  // namespace

// Uses the same table but reads only the type and its parameters, with no tensors, epilogue or
// network. For example, a "layer_type" of "elu" with "alpha" 0.5 gives an Elu whose alpha is 0.5.
// The type must match a key exactly, including case.
std::shared_ptr<Activation> activationFromArchitectureJson(const nlohmann::json &description) {
    const std::string type = requiredField(description, "layer_type").get<std::string>();
    auto it = activationFactories().find(type);
    // An unknown type throws with its name in the message, so callers get an activation or an
    // exception and need not handle a null result for it.
    if (it == activationFactories().end())
        throw std::runtime_error("Saved network architecture: \"" + type + "\" is not an activation type.");
    return it->second(description);
}

}  // namespace Kavo
