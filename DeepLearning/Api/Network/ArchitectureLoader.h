#pragma once

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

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

// A saved field whose value is refused (Network::load adds the file it came from).
class SavedFieldError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

// Reads a required field, failing with a message that names the layer and the field.
const nlohmann::json &requiredField(const nlohmann::json &layer, const std::string &field);
// Throws SavedFieldError naming the field and the layer (or "an entry").
[[noreturn]] void refuseFieldValue(const nlohmann::json &layer, const std::string &field, const std::string &why);

// A required field read as T (bool, an integer type, float or double). A value of another JSON
// type, an integer outside T (the sizes of a layer are never wrapped to fit), a fraction for an
// integer, or a finite number beyond a float's range is refused naming the layer and the field.
template <typename T>
T typedField(const nlohmann::json &layer, const std::string &field) {
    const nlohmann::json &value = requiredField(layer, field);
    if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean())
            refuseFieldValue(layer, field, "is not true or false (type must be boolean, but is " + std::string(value.type_name()) + "): " + value.dump());
        return value.get<bool>();
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!value.is_number())
            refuseFieldValue(layer, field, "is not a number (type must be number, but is " + std::string(value.type_name()) + "): " + value.dump());
        const double number = value.get<double>();
        if (std::isfinite(number) && std::fabs(number) > static_cast<double>(std::numeric_limits<T>::max()))
            refuseFieldValue(layer, field, "holds " + value.dump() + ", beyond the range of its type");
        return static_cast<T>(number);
    } else {
        static_assert(std::is_integral_v<T>);
        const auto refuse = [&]() {
            refuseFieldValue(layer, field, "holds " + value.dump() + ", which is not an integer from " +
                                               std::to_string(std::numeric_limits<T>::min()) + " to " +
                                               std::to_string(std::numeric_limits<T>::max()));
        };
        if (value.is_number_unsigned()) {
            if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                refuse();
            return static_cast<T>(value.get<uint64_t>());
        }
        if (value.is_number_integer()) {
            const int64_t number = value.get<int64_t>();
            if (number < 0 && (!std::is_signed_v<T> || number < static_cast<int64_t>(std::numeric_limits<T>::min())))
                refuse();
            if (number >= 0 && static_cast<uint64_t>(number) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                refuse();
            return static_cast<T>(number);
        }
        refuse();
        return T{};
    }
}

// An unsigned integer field from 0 to max (counts that must not wrap when they grow).
template <typename T>
T integerField(const nlohmann::json &entry, const std::string &field, uint64_t max) {
    const nlohmann::json &value = requiredField(entry, field);
    if (!value.is_number_unsigned() || value.get<uint64_t>() > max)
        refuseFieldValue(entry, field, "holds " + value.dump() + ", which is not an integer from 0 to " + std::to_string(max));
    return static_cast<T>(value.get<uint64_t>());
}
DataType dataTypeField(const nlohmann::json &layer, const std::string &field);
// The most elements a loaded shape may describe; larger (or zero, negative, non-integer)
// extents are refused naming the field, before any tensor is sized from them.
inline constexpr uint64_t maxLoadedShapeElements = uint64_t(1) << 40;
// A required list of extents, each an integer >= 1, whose product is at most
// maxLoadedShapeElements (an empty list when allowEmpty).
std::vector<uint64_t> dimensionsField(const nlohmann::json &layer, const std::string &field, bool allowEmpty = false);

}  // namespace Kavo
