#pragma once

// What the convolution, normalisation and embedding layers share: ParameterSpecifications,
// epilogue names, the activation-then-epilogue expression, and the pieces of their saved
// descriptions (activations, initializers, epilogues).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Layers/EpilogueExpressions.h"
#include "DeepLearning/Api/Parameters/ParameterSpecification.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Expression/Expression.h"

namespace Kavo {

class Activation;
class ArchitectureLoader;
class Optimizer;

// A trainable or fixed parameter of a fixed shape; without an initializer, Glorot (uniform).
std::shared_ptr<ParameterSpecification> makeLayerParameter(const std::string &name,
                                                           const std::vector<uint64_t> &shape,
                                                           DataType dataType,
                                                           std::shared_ptr<Initializer> initializer,
                                                           std::shared_ptr<Optimizer> optimizer,
                                                           bool trainable = true);
// The initializer writing `value` everywhere.
std::shared_ptr<Initializer> constantInitializer(float value);

// Names an auxiliary epilogue input of `kind` ("Convolution2d") may have: non-empty, letters,
// digits and underscores not starting with a digit, and no "__" prefix (the framework's).
void validateLayerEpilogueAuxInputName(const std::string &kind, const std::string &name);

// The activation (when given) of `value`, then the epilogue with its primary input replaced by
// that and each auxiliary input by the expression given for its name.
KavoImplementation::Expression activationThenEpilogue(const KavoImplementation::Expression &value,
                                                      const std::shared_ptr<Activation> &activation,
                                                      const std::optional<KavoImplementation::Expression> &epilogue,
                                                      const EpilogueNames &names,
                                                      const std::map<std::string, KavoImplementation::Expression> &auxiliaries);

// Refuses activations that change the shape of what they are applied to (gated linear units).
void checkElementwiseActivation(const std::shared_ptr<Activation> &activation, const std::string &layerType);

// ---------------------------------------------------------------- saved descriptions

nlohmann::json activationJson(const std::shared_ptr<Activation> &activation);
// Null for a saved null.
std::shared_ptr<Activation> activationFromJson(const nlohmann::json &description);

nlohmann::json initializerJson(const std::shared_ptr<Initializer> &initializer);
std::shared_ptr<Initializer> initializerFromJson(const nlohmann::json &description);

// {"epilogue": definition, "epilogue_inputs": [{"name", "tensor"}]} entries of a layer description.
void writeEpilogueJson(nlohmann::json &layer,
                       const std::optional<KavoImplementation::Expression> &epilogue,
                       const EpilogueNames &names,
                       const EpilogueInputs &inputs);
struct LoadedEpilogue {
    std::optional<KavoImplementation::Expression> epilogue;
    EpilogueInputs inputs;
};
LoadedEpilogue loadEpilogueJson(const nlohmann::json &layer, ArchitectureLoader &loader, const EpilogueNames &names);

// The initializer of one saved parameter of a layer description ("parameters": [...]), or null.
std::shared_ptr<Initializer> savedParameterInitializer(const nlohmann::json &layer, const std::string &name);
// The optimizer of its own of one saved parameter, or null (the network's default then updates it).
std::shared_ptr<Optimizer> savedParameterOptimizer(const nlohmann::json &layer, const std::string &name);
nlohmann::json parametersJson(const std::vector<std::shared_ptr<ParameterSpecification>> &parameters);

// Tensor descriptions of a list of tensors.
nlohmann::json tensorsJson(const std::vector<Tensor> &tensors);

// "connections": [{"input", "output"[, ragged partition]}] of a layer whose inputs are dense, or
// ragged (raggedInputs then holds one ragged tensor per input).
nlohmann::json connectionsJson(const std::vector<Tensor> &inputs,
                               const std::vector<Tensor> &outputs,
                               const std::vector<RaggedTensor> &raggedInputs);
struct LoadedFeatureInput {
    Tensor values;
    std::optional<RaggedTensor> ragged;
};
std::vector<LoadedFeatureInput> loadConnectionInputs(const nlohmann::json &layer, ArchitectureLoader &loader);
void bindConnectionOutputs(const nlohmann::json &layer, ArchitectureLoader &loader, const std::vector<Tensor> &outputs);

}  // namespace Kavo
