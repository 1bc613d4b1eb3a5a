#pragma once

// Rebuilding losses from a saved network description through their builders.

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {

// Calls the builder's reporting setter of the shape.
template <class Builder>
void setBuilderLossShape(Builder &builder, Loss::LossShape shape) {
    switch (shape) {
        case Loss::LossShape::NONE: builder.reportsNoLoss(); return;
        case Loss::LossShape::BATCH: builder.reportsBatchLoss(); return;
        case Loss::LossShape::PER_EXAMPLE: builder.reportsPerExampleLoss(); return;
        case Loss::LossShape::PER_OUTPUT:
            // Losses without a per-output report refuse the shape at build.
            if constexpr (requires { builder.reportsPerOutputLoss(); })
                builder.reportsPerOutputLoss();
            else
                throw std::runtime_error("Saved network architecture: the loss cannot report a per-output loss.");
            return;
        case Loss::LossShape::RAW: builder.reportsRawLoss(); return;
    }
    KAVO_UNREACHABLE();
}

// The loss data type, weight and reported shape of a saved loss, set on its builder.
template <class Builder>
void setLoadedLossSettings(Builder &builder, const nlohmann::json &layer) {
    builder.lossDataType(dataTypeField(layer, "loss_data_type"));
    builder.lossWeight(Loss::loadedLossWeight(layer));
    setBuilderLossShape(builder, Loss::loadedLossShape(layer));
}

// A saved 32-bit float parameter.
inline float loadedFloatField(const nlohmann::json &layer, const std::string &field) {
    const nlohmann::json &value = requiredField(layer, field);
    if (!value.is_number())
        throw std::runtime_error("Saved network architecture: field \"" + field + "\" is not a number: " + value.dump());
    return value.get<float>();
}

// A saved true/false parameter.
inline bool loadedBoolField(const nlohmann::json &layer, const std::string &field) {
    const nlohmann::json &value = requiredField(layer, field);
    if (!value.is_boolean())
        throw std::runtime_error("Saved network architecture: field \"" + field + "\" is not true or false: " + value.dump());
    return value.get<bool>();
}

// The rebuilt tensor of a saved tensor field that may be absent.
inline std::optional<Tensor> loadedOptionalTensor(const nlohmann::json &layer, const std::string &field, ArchitectureLoader &loader) {
    if (!layer.contains(field) || layer.at(field).is_null())
        return std::nullopt;
    return loader.tensor(layer.at(field));
}

// Registers the loader of a loss type (named as its getLayerType) that is rebuilt through its
// builder: the network and the saved data type, weight and shape are set, then
// `setRest(builder, layer, loader)` sets its tensors and parameters; the rebuilt loss's raw loss
// and report stand for the saved ones.
template <class LossClass, class SetRest>
bool registerBuilderLossLoader(const std::string &typeName, SetRest setRest) {
    return ArchitectureLoader::registerLayerLoader(
        Layer::toSnakeCase(typeName), [setRest](const nlohmann::json &layer, ArchitectureLoader &loader) {
            typename LossClass::Builder builder;
            builder.network(loader.network());
            setLoadedLossSettings(builder, layer);
            setRest(builder, layer, loader);
            builder.build().bindLoadedTensors(layer, loader);
        });
}

}  // namespace Kavo
