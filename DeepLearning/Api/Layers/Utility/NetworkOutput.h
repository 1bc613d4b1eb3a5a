#pragma once

#include <optional>
#include <string>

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
    Network *_network = nullptr;
};

class NetworkOutput::Builder {
   public:
    virtual NetworkOutput build();
    virtual Builder &network(Network &network) {
        KAVO_CHECK(!this->_network.has_value());
        _network = &network;
        return *this;
    }
    virtual Builder &name(const std::string &name) {
        KAVO_CHECK_TEXT(!name.empty(), "!_name.empty()");
        KAVO_CHECK(!this->_name.has_value());
        _name = name;
        return *this;
    }
    virtual Builder &inputTensor(const Tensor &inputTensor) {
        KAVO_CHECK_TEXT(inputTensor.isInitialized(), "_inputTensor.isInitialized()");
        _inputTensor = inputTensor;
        return *this;
    }
    virtual Builder &dataType(DataType dataType) {
        KAVO_CHECK_TEXT(KavoImplementation::isStorageDataType(dataType), "Tensor::dataTypeValid(_dataType)");
        _dataType = dataType;
        return *this;
    }
    virtual Builder &external(bool external) {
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
