#pragma once

#include <optional>
#include <string>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// A named ragged tensor leaving the network: its packed values and offsets come back together
// as one physical ragged tensor.
class RaggedNetworkOutput : public MultiConnectionLayer {
   public:
    class Builder;

    RaggedNetworkOutput() = default;
    KAVO_LAYER_COPY_OPERATIONS(RaggedNetworkOutput)

    std::string getLayerType() const override { return "RaggedNetworkOutput"; }
    bool outputsLeaveNetwork() const override { return true; }
    std::vector<Tensor> getOutputsFromInput(Tensor) override { return {}; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;

    std::string getName() const { return _name; }
    RaggedTensor getInput() const { return _input; }
    // The ragged tensor delivered outside (same partition and values as the input).
    RaggedTensor getFeatureOutputRagged() const { return _input; }

   private:
    std::string _name;
    RaggedTensor _input;
};

class RaggedNetworkOutput::Builder {
   public:
    Builder &network(Network &network) KAVO_SET_CHECKED(network_, &network, KAVO_CHECK(!network_.has_value()))
    Builder &name(const std::string &name)
        KAVO_SET_CHECKED(name_, name, KAVO_CHECK(!name.empty()); KAVO_CHECK(!name_.has_value()))
    Builder &inputTensor(const RaggedTensor &input)
        KAVO_SET_CHECKED(input_, input, KAVO_CHECK(input.isInitialized()); KAVO_CHECK(!input_.has_value()))
    RaggedNetworkOutput build();

   private:
    std::optional<Network *> network_;
    std::optional<std::string> name_;
    std::optional<RaggedTensor> input_;
};

}  // namespace Kavo
