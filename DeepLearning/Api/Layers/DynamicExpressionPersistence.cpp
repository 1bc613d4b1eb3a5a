/*
 * Converts a layer's expression definition to JSON for saving and rebuilds a dynamic expression
 * from that JSON on loading. Both directions share one convention: a layer without a definition is
 * saved as null, and loading such a layer fails with an error that names it.
 */
#include "DeepLearning/Api/Layers/DynamicExpressionPersistence.h"

#include <stdexcept>

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {

nlohmann::json expressionDefinitionJson(const std::shared_ptr<KavoImplementation::ExpressionDefinition> &definition) {
    if (!definition)
        return nlohmann::json();
    // Definitions that contain CUDA kernels are written in the form that carries a manifest
    // signature.
    return definition->hasCudaKernelExpressions() ? definition->architectureJsonWithCudaKernelManifestSignature()
                                                  : definition->architectureJson();
}

KavoImplementation::DynamicExpression loadDynamicExpression(const nlohmann::json &layer,
                                                            const std::string &field,
                                                            const ArchitectureLoader &loader,
                                                            const std::string &owner) {
    const nlohmann::json &document = requiredField(layer, field);
    // The field must be present even when it is null, so null is told apart here and refused
    // before deserialization.
    if (document.is_null())
        throw std::runtime_error("Saved network architecture: " + owner +
                                 " cannot be loaded: its expression was made by a builder that gave no expression definition "
                                 "(a Python build that returns dict[str, kavo.physical.Expression], or a DynamicExpression made "
                                 "from an ExpressionDefinition, can be saved).");
    // Whether kernel source may be loaded is decided by the loader's settings, not by the saved
    // document.
    const ArchitectureLoader::CudaKernelTrust &trust = loader.cudaKernelTrust();
    const KavoImplementation::ExpressionDefinition definition = KavoImplementation::ExpressionDefinition::deserialize(
        document, trust.allowUnsafeLoadedSource, trust.publicKey, trust.sourceDecryptionKey);
    return KavoImplementation::DynamicExpression::fromExpressionDefinition(definition);
}

}  // namespace Kavo
