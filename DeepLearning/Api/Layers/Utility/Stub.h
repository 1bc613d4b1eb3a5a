#pragma once

#include <optional>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"

namespace Kavo {

// A sink for a tensor that nothing else consumes, so that graph validation accepts the network.
// It has no output and sends no error back.
class Stub : public Layer {
   public:
    class Builder;

    Stub() = default;
    KAVO_LAYER_COPY_OPERATIONS(Stub)

    std::string getLayerType() const override { return "Stub"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
};

class Stub::Builder {
   public:
    virtual Stub build();
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &inputTensor(const Tensor &inputTensor)
        KAVO_SET_CHECKED(_inputTensor, inputTensor,
                         KAVO_CHECK_TEXT(inputTensor.isInitialized(), "_inputTensor.isInitialized()"))

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _inputTensor;
};

}  // namespace Kavo
