/*
 * Rebuilds a network's layers from its saved JSON description. Layer classes register one loader
 * per type name in a process-wide table; loadLayers() walks the saved list in order, looks up the
 * loader for each entry and runs it. A loader resolves its inputs through tensor() and publishes
 * its outputs through bind(), so an entry that produces a tensor must come before those that use
 * it. The field helpers check saved values before they reach a builder.
 */
#include "DeepLearning/Api/Network/ArchitectureLoader.h"

#include <mutex>
#include <stdexcept>

#include "DeepLearning/Api/Layers/TrainableLayer.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Expression/ExpressionNode.h"

namespace Kavo {
namespace {

// Registration runs from static initializers in other source files, whose order relative to this
// one is not fixed. Creating the table on first use makes it ready for whichever comes first, and
// never deleting it keeps it usable during program exit. The mutex below follows the same pattern.
std::map<std::string, ArchitectureLoader::LayerLoader> &layerLoaders() {
    static auto *loaders = new std::map<std::string, ArchitectureLoader::LayerLoader>();
    return *loaders;
}

std::mutex &layerLoadersMutex() {
    static auto *mutex = new std::mutex();
    return *mutex;
}

uint64_t savedTensorId(const nlohmann::json &description) {
    if (!description.is_object() || !description.contains("id") || !description.at("id").is_number_unsigned())
        throw std::runtime_error("Saved network architecture: a tensor description lacks its unsigned \"id\": " +
                                 description.dump());
    return description.at("id").get<uint64_t>();
}

}  // namespace

const nlohmann::json &requiredField(const nlohmann::json &layer, const std::string &field) {
    if (!layer.is_object() || !layer.contains(field))
        throw std::runtime_error("Saved network architecture: layer " + layer.value("layer_type", std::string("<unknown>")) +
                                 " lacks the field \"" + field + "\".");
    return layer.at(field);
}

// Always throws. It tests the entry's shape before reading the layer type, so that building the
// message cannot fail with a JSON error that hides the real reason.
void refuseFieldValue(const nlohmann::json &layer, const std::string &field, const std::string &why) {
    throw SavedFieldError("Saved network architecture: field \"" + field + "\" of " +
                             (layer.is_object() && layer.contains("layer_type") && layer.at("layer_type").is_string()
                                  ? "layer " + layer.at("layer_type").get<std::string>()
                                  : std::string("an entry")) +
                             " " + why + ".");
}

DataType dataTypeField(const nlohmann::json &layer, const std::string &field) {
    const nlohmann::json &value = requiredField(layer, field);
    std::optional<DataType> dataType =
        value.is_string() ? KavoImplementation::dataTypeFromName(value.get<std::string>()) : std::nullopt;
    // A value that is not a string and a name that is not recognized both arrive here as an empty
    // optional, so one error covers both.
    if (!dataType.has_value())
        throw std::runtime_error("Saved network architecture: field \"" + field + "\" is not a data type name: " + value.dump());
    return dataType.value();
}

std::vector<uint64_t> dimensionsField(const nlohmann::json &layer, const std::string &field, bool allowEmpty) {
    const nlohmann::json &value = requiredField(layer, field);
    const std::string where = "Saved network architecture: field \"" + field + "\" of layer " +
                              layer.value("layer_type", std::string("<unknown>"));
    if (!value.is_array() || (value.empty() && !allowEmpty))
        throw std::runtime_error(where + " is not a list of extents: " + value.dump());
    std::vector<uint64_t> dimensions;
    uint64_t elements = 1;
    for (const nlohmann::json &extent : value) {
        if (!extent.is_number_unsigned() || extent.get<uint64_t>() == 0)
            throw std::runtime_error(where + " holds the extent " + extent.dump() + "; extents are integers >= 1.");
        const uint64_t dimension = extent.get<uint64_t>();
        // Dividing the limit avoids computing a product that could overflow. If the limit were 100
        // and elements 30, the next extent could be at most 100 / 30 = 3, so 4 is refused before
        // 120 is formed. The divisor is never zero, because extents of zero are rejected above.
        if (dimension > maxLoadedShapeElements / elements)
            throw std::runtime_error(where + " describes more than " + std::to_string(maxLoadedShapeElements) +
                                     " elements: " + value.dump());
        elements *= dimension;
        dimensions.push_back(dimension);
    }
    return dimensions;
}

Tensor ArchitectureLoader::tensor(const nlohmann::json &description) const {
    auto it = _tensorBySavedId.find(savedTensorId(description));
    if (it == _tensorBySavedId.end())
        throw std::runtime_error("Saved network architecture: tensor " + std::to_string(savedTensorId(description)) +
                                 " is used before any layer produces it.");
    return it->second;
}

void ArchitectureLoader::bind(const nlohmann::json &description, const Tensor &tensor) {
    // Binding an id again replaces the earlier tensor, so later entries see the newest one.
    _tensorBySavedId[savedTensorId(description)] = tensor;
    // The alias is optional: it lets the network relate the id in "original_id" to the rebuilt
    // tensor, and a description without that field is still bound.
    if (description.contains("original_id") && description.at("original_id").is_number_unsigned())
        _network.addApiTensorAlias(description.at("original_id").get<uint64_t>(), tensor);
}

bool ArchitectureLoader::registerLayerLoader(const std::string &layerType, LayerLoader loader) {
    std::lock_guard<std::mutex> lock(layerLoadersMutex());
    // The first registration of a type wins; a duplicate leaves the table unchanged and returns
    // false.
    return layerLoaders().emplace(layerType, std::move(loader)).second;
}

void ArchitectureLoader::loadLayers(const nlohmann::json &architecture) {
    const nlohmann::json &layers = architecture.at("layers");
    if (!layers.is_array())
        throw std::runtime_error("Saved network architecture: \"layers\" must be a list.");
    for (const nlohmann::json &layer : layers) {
        if (!layer.is_object() || !layer.contains("layer_type") || !layer.at("layer_type").is_string())
            throw std::runtime_error("Saved network architecture: a layer lacks its \"layer_type\".");
        const std::string type = layer.at("layer_type").get<std::string>();
        LayerLoader loader;
        {
            // The lock covers only the lookup and the copy. The loader runs after its release, so
            // a loader that itself registers or loads layers does not block on this non-recursive
            // mutex.
            std::lock_guard<std::mutex> lock(layerLoadersMutex());
            auto it = layerLoaders().find(type);
            if (it == layerLoaders().end())
                throw std::runtime_error("Saved network architecture: layer type \"" + type + "\" cannot be loaded.");
            loader = it->second;
        }
        const size_t layersBefore = _network.getLayers().size();
        loader(layer, *this);
        const std::vector<std::shared_ptr<Layer>> &layersAfter = _network.getLayers();
        // A layer saved by a version of its class that this build does not have is not guessed at.
        if (layer.contains("version") && layersAfter.size() > layersBefore) {
            // The expected version comes from the rebuilt layer, so the check can only follow the
            // loader call. It looks at the first layer the loader added; entries without a
            // "version" field skip it.
            const std::string expected = layersAfter[layersBefore]->getLayerVersion();
            const nlohmann::json &version = layer.at("version");
            if (!version.is_string() || version.get<std::string>() != expected)
                refuseFieldValue(layer, "version", "holds " + version.dump() + ", but this build loads version " + expected);
        }
        if (layer.contains("id") && layer.at("id").is_number_unsigned() && layersAfter.size() > layersBefore) {
            // One saved entry may expand into several layers, but its id maps to one: the last
            // trainable layer added, or the last layer if none is trainable. If the network grows
            // from 4 to 7 layers and only index 5 is trainable, the saved id maps to that layer
            // and not to index 6.
            std::shared_ptr<Layer> rebuilt = layersAfter.back();
            for (size_t i = layersBefore; i < layersAfter.size(); ++i)
                if (std::dynamic_pointer_cast<TrainableLayer>(layersAfter[i]))
                    rebuilt = layersAfter[i];
            _layerIdBySavedId[layer.at("id").get<uint64_t>()] = rebuilt->getId();
        }
    }
}

std::optional<uint64_t> ArchitectureLoader::layerIdForSavedLayer(uint64_t savedLayerId) const {
    auto it = _layerIdBySavedId.find(savedLayerId);
    // Also the result for an entry that was saved without an unsigned "id" or whose loader added
    // no layer.
    if (it == _layerIdBySavedId.end())
        return std::nullopt;
    return it->second;
}

}  // namespace Kavo
