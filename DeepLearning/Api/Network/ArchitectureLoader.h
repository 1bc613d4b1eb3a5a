#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Api/Tensor/Tensor.h"

namespace Kavo {

class Network;

// Rebuilds a network from its architecture description. Layers are rebuilt in the order they were
// added (each one's inputs exist by then) through their own builders, so every construction check
// runs again; the tensors they create stand in for the saved ones from then on.
class ArchitectureLoader {
   public:
    explicit ArchitectureLoader(Network &network) : _network(network) {}

    Network &network() { return _network; }
    const Network &network() const { return _network; }

    // What the caller of a load allows for custom CUDA-kernel source found in the description.
    struct CudaKernelTrust {
        bool allowUnsafeLoadedSource = false;
        std::string publicKey;
        std::string sourceDecryptionKey;
    };
    const CudaKernelTrust &cudaKernelTrust() const { return _cudaKernelTrust; }
    void setCudaKernelTrust(CudaKernelTrust trust) { _cudaKernelTrust = std::move(trust); }

    // The tensor that stands for a saved tensor description ({"id", "original_id", "data_type",
    // "dimensions"}). A tensor never produced by a loaded layer is an error (the description is
    // inconsistent).
    Tensor tensor(const nlohmann::json &description) const;
    // Records that the layer just rebuilt produced `tensor` for the saved description.
    void bind(const nlohmann::json &description, const Tensor &tensor);

    // Rebuilds every layer of an architecture ({"network_name", "layers": [...]}) into the network.
    void loadLayers(const nlohmann::json &architecture);
    // The id of the layer rebuilt from the saved layer of this id (its trainable one, when its
    // loader added several), if any.
    std::optional<uint64_t> layerIdForSavedLayer(uint64_t savedLayerId) const;

    using LayerLoader = std::function<void(const nlohmann::json &layer, ArchitectureLoader &loader)>;
    // Registers how a layer type ("network_input") is rebuilt; done once per type at start-up.
    static bool registerLayerLoader(const std::string &layerType, LayerLoader loader);

   private:
    Network &_network;
    CudaKernelTrust _cudaKernelTrust;
    std::map<uint64_t, Tensor> _tensorBySavedId;
    std::map<uint64_t, uint64_t> _layerIdBySavedId;
};

// Reads a required field, failing with a message that names the layer and the field.
const nlohmann::json &requiredField(const nlohmann::json &layer, const std::string &field);
DataType dataTypeField(const nlohmann::json &layer, const std::string &field);
// The most elements a loaded shape may describe; larger (or zero, negative, non-integer)
// extents are refused naming the field, before any tensor is sized from them.
inline constexpr uint64_t maxLoadedShapeElements = uint64_t(1) << 40;
// A required list of extents, each an integer >= 1, whose product is at most
// maxLoadedShapeElements (an empty list when allowEmpty).
std::vector<uint64_t> dimensionsField(const nlohmann::json &layer, const std::string &field, bool allowEmpty = false);

}  // namespace Kavo
