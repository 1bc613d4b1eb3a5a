#pragma once

// Rebuilding losses from a saved network description through their builders.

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
        case Loss::LossShape::PER_OUTPUT: builder.reportsPerOutputLoss(); return;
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

}  // namespace Kavo
