#pragma once

#include <string>
#include <utility>
#include <vector>

#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"

namespace Kavo {

// The custom-layer part shared by the attention layers: one interface of named inputs (a tensor
// may be read in several roles, as in self-attention) and the output "feature_output". Physical
// connections are the distinct input tensors, in the order of their first role, so a tensor given
// as query, key and value is one connection.
class AttentionInterface : public CustomLayer {
   public:
    AttentionInterface() = default;

    std::vector<Tensor> getAllInputTensors() const override { return _connections; }
    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override;
    int getConnectionType(Tensor tensor) const override;
    uint64_t getMemRequirementInBytes(uint32_t batchSize) const override;

    // The inputs by role, in their order.
    const std::vector<std::pair<std::string, Tensor>> &getNamedInputs() const { return _namedInputs; }
    // Per connection, the name of its first role (the name the layer's graph reads it under).
    std::vector<std::string> getConnectionNames() const;
    // Whether errors flow back to a connection (not to offsets, lengths or positions).
    std::vector<bool> getDifferentiableConnections() const;

   protected:
    AttentionInterface(KavoImplementation::DynamicExpression expression,
                       std::vector<std::pair<std::string, Tensor>> namedInputs,
                       const Tensor &output);

   private:
    std::vector<std::pair<std::string, Tensor>> _namedInputs;
    std::vector<Tensor> _connections;
};

}  // namespace Kavo
