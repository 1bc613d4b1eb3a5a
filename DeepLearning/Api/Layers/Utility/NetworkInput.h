/*
 * Declares the layer that brings named examples into a network, and its builder. A layer is either
 * a true input, fed from outside, or a pass-through of a tensor already in the graph; the optional
 * source tensor tells them apart. Dimensions normally leave out the batch, which stamping then
 * puts in front.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"

namespace Kavo {

// A named stream of externally supplied examples: its feature output carries the examples, with
// the batch dimension added when the network is stamped (unless the dimensions include it).
class NetworkInput : public Layer {
   public:
    class Builder;

    NetworkInput() = default;
    KAVO_LAYER_COPY_OPERATIONS(NetworkInput)

    std::string getLayerType() const override { return "NetworkInput"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;

    std::string getName() const { return _name; }
    std::vector<uint64_t> getDimensions() const { return _dimensions; }
    DataType getDataType() const { return _dataType; }
    bool getDimensionsIncludeBatch() const { return _dimensionsIncludeBatch; }
    // A pass-through input is never external, even though the flag itself defaults to true.
    bool isExternal() const { return _external && !_passThroughSource.has_value(); }
    std::optional<Tensor> getPassThroughSource() const { return _passThroughSource; }

   private:
    std::string _name;
    std::vector<uint64_t> _dimensions;
    DataType _dataType = DataType::FP32;
    bool _dimensionsIncludeBatch = false;
    bool _external = true;
    // Empty for an ordinary input; otherwise it has the same data type and dimensions as this
    // input.
    std::optional<Tensor> _passThroughSource;
};

// The network, name, dimensions and data type are required by build(); the other settings are
// optional.
class NetworkInput::Builder {
   public:
    virtual NetworkInput build();
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &name(const std::string &name);
    virtual Builder &dimensions(const std::vector<uint64_t> &dimensions);
    virtual Builder &dataType(DataType dataType);
    virtual Builder &dimensionsIncludeBatch(bool include);
    virtual Builder &external(bool external);
    // Only requires an initialized tensor. Its type and shape are compared in build(), so the
    // setters can be called in any order.
    Builder &passThroughSource(const Tensor &sourceTensor)
        KAVO_SET_CHECKED(_passThroughSource, sourceTensor, KAVO_CHECK(sourceTensor.isInitialized()))

   private:
    std::optional<Network *> _network;
    std::optional<std::string> _name;
    std::optional<std::vector<uint64_t>> _dimensions;
    std::optional<DataType> _dataType;
    // Unset means false: the batch dimension is added when stamping.
    std::optional<bool> _dimensionsIncludeBatch;
    bool _external = true;
    std::optional<Tensor> _passThroughSource;
};

}  // namespace Kavo
