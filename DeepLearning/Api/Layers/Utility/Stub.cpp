/*
 * Builds, describes, stamps and reloads a layer that only consumes a tensor. No output tensor is
 * created, so the description names just the input and the loader binds nothing for later entries
 * to use.
 */
#include "DeepLearning/Api/Layers/Utility/Stub.h"

#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

Stub Stub::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_inputTensor.has_value());
    Stub stub;
    stub._featureInput = _inputTensor.value();
    stub._initialized = true;
    stub.addToNetwork(_network.value());
    return stub;
}

nlohmann::json Stub::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = _featureInput->architectureJson();
    return j;
}

}  // namespace Kavo

#include "DeepLearning/Implementation/Layers/Utility/StubLayer.h"

namespace Kavo {

std::shared_ptr<KavoImplementation::Layer> Stub::stamp(StampContext &context) const {
    return std::make_shared<KavoImplementation::StubLayer>();
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

const bool stubLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "stub", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        Stub::Builder builder;
        builder.network(loader.network());
        builder.inputTensor(loader.tensor(requiredField(layer, "feature_input")));
        // The returned layer can be dropped: build() has already added it to the network, and
        // there is no output to bind.
        builder.build();
    });

}  // namespace
}  // namespace Kavo
