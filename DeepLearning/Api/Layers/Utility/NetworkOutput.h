/*
 * Declares a layer that passes one tensor out of the network, together with the Builder that is
 * the way to configure it. The Builder collects optional settings and checks them as they arrive,
 * and build() checks that the required ones are present. The input and output tensors live in the
 * Layer base, while this class adds the name, element type and external flag that stamping reads.
 */
#pragma once

#include <optional>
#include <string>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"

namespace Kavo {

// A named tensor that the network sends out, in a chosen element type.
class NetworkOutput : public Layer {
   public:
    class Builder;

    NetworkOutput() = default;
    KAVO_LAYER_COPY_OPERATIONS(NetworkOutput)

    std::string getLayerType() const override { return "NetworkOutput"; }
    bool outputsLeaveNetwork() const override { return true; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;

    std::string getName() const { return _name; }
    DataType getDataType() const { return _dataType; }
    // Decides whether stamp() registers the output under its name; a non-external output is still
    // stamped.
    bool isExternal() const { return _external; }
    // True when the output converts its input to another element type.
    bool isMultiLayer() const {
        KAVO_CHECK_TEXT(_featureInput.has_value(), "featureInput.has_value()");
        return _featureInput->getDataType() != _dataType;
    }
    void buildSupportLayersAndAddToNetwork();

   private:
    std::string _name;
    DataType _dataType = DataType::FP32;
    bool _external = true;
    // Not owned, and null in a default-constructed object; buildSupportLayersAndAddToNetwork()
    // refuses to run without it.
    Network *_network = nullptr;
};

// Network and input tensor are required, while name and type have fallbacks in build(). An empty
// name, an uninitialized tensor or a type that cannot be stored is refused in the setter.
class NetworkOutput::Builder {
   public:
    virtual NetworkOutput build();
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &name(const std::string &name)
        KAVO_SET_CHECKED(_name, name,
                         KAVO_CHECK_TEXT(!name.empty(), "!_name.empty()");
                         KAVO_CHECK(!this->_name.has_value()))
    virtual Builder &inputTensor(const Tensor &inputTensor)
        KAVO_SET_CHECKED(_inputTensor, inputTensor,
                         KAVO_CHECK_TEXT(inputTensor.isInitialized(), "_inputTensor.isInitialized()"))
    virtual Builder &dataType(DataType dataType)
        KAVO_SET_CHECKED(_dataType, dataType,
                         KAVO_CHECK_TEXT(KavoImplementation::isStorageDataType(dataType), "Tensor::dataTypeValid(_dataType)"))
    virtual Builder &external(bool external) {
        // No set-once check here: the last call wins, and without a call the output is external.
        _external = external;
        return *this;
    }

   private:
    std::optional<std::string> _name;
    std::optional<Network *> _network;
    std::optional<Tensor> _inputTensor;
    std::optional<DataType> _dataType;
    bool _external = true;
};

}  // namespace Kavo
