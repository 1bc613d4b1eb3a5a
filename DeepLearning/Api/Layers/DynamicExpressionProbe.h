#pragma once

// Before a layer made from a dynamic expression joins a network, its builder is run on stand-in
// tensors of a virtual GPU: once per probe batch size for dense layers (whose physical tensors
// carry a leading batch dimension), once for ragged ones. The probe refuses builds a layer cannot
// serve, and finds what the layer needs to know before placement: the per-example shape and type
// of every output, initializer fans of the parameters, and the expression definition that lets a
// saved network rebuild the layer (kept only when every probe produced the same definition).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeepLearning/Api/Parameters/ParameterSpecification.h"
#include "DeepLearning/Implementation/Expression/DynamicExpression.h"
#include "DeepLearning/Implementation/Layers/DynamicExpressionSupport.h"

namespace Kavo {

struct DynamicExpressionProbeRequest {
    struct NamedDescriptor {
        std::string name;
        // Without the batch dimension when the request is batched.
        KavoImplementation::TensorShape shape;
    };

    // "CustomLayer layer 7": the subject of every message.
    std::string owner;
    std::vector<NamedDescriptor> inputs;
    bool batched = true;
    // The batch-validity mask is bound under this name when set; it has one row per example (the
    // probe batch, or for an unbatched request these rows: a ragged partition's).
    std::optional<std::string> batchValidityInputName;
    uint64_t unbatchedValidityRows = 1;
    std::vector<std::shared_ptr<ParameterSpecification>> parameters;
    // Outputs handed to the builder to be written (none: the builder chooses).
    std::vector<NamedDescriptor> requestedOutputs;
    // The names the equation must produce, exactly (empty: any).
    std::vector<std::string> outputNames;
};

struct DynamicExpressionProbeResult {
    // Per example when batched.
    std::map<std::string, KavoImplementation::TensorShape> outputs;
    std::map<std::string, std::pair<uint64_t, uint64_t>> parameterFans;
    std::shared_ptr<KavoImplementation::ExpressionDefinition> definition;
};

// Failures are std::invalid_argument naming the owner, or whatever the builder throws.
DynamicExpressionProbeResult probeDynamicExpression(KavoImplementation::DynamicExpression &expression,
                                                    const DynamicExpressionProbeRequest &request);

}  // namespace Kavo
