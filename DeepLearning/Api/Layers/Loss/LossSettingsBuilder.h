#pragma once

// The settings that the builders of the losses over tensors of their own kinds (score tensors,
// boxes, embeddings, lists ...) share: network, reported shape, fp16/fp32 loss data type and loss
// weight, each settable once. The builders add their tensors and parameters with the setter
// macros below, whose check texts name the builder's fields.

#include <optional>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/Loss.h"

namespace Kavo {

class Network;

template <class Derived>
class LossSettingsBuilder {
   public:
    using LossShape = Loss::LossShape;
    virtual ~LossSettingsBuilder() = default;

    virtual Derived &network(Network &network) {
        KAVO_CHECK(!this->_network.has_value());
        _network = &network;
        return self();
    }
    virtual Derived &reportsBatchLoss() { return reports(LossShape::BATCH); }
    virtual Derived &reportsPerExampleLoss() { return reports(LossShape::PER_EXAMPLE); }
    virtual Derived &reportsPerOutputLoss() { return reports(LossShape::PER_OUTPUT); }
    virtual Derived &reportsNoLoss() { return reports(LossShape::NONE); }
    virtual Derived &reportsRawLoss() { return reports(LossShape::RAW); }
    virtual Derived &lossWeight(float lossWeight) {
        KAVO_CHECK_TEXT(!_lossWeightSet, "!this->_lossWeight.has_value()");
        Loss::validateLossWeight(lossWeight);
        _lossWeight = Loss::normalizeLossWeight(lossWeight);
        _lossWeightSet = true;
        return self();
    }
    virtual Derived &lossDataType(DataType _lossDataType) {
        KAVO_CHECK(!this->_lossDataType.has_value());
        KAVO_CHECK(_lossDataType == DataType::FP16 || _lossDataType == DataType::FP32);
        this->_lossDataType = _lossDataType;
        return self();
    }

   protected:
    Derived &self() { return static_cast<Derived &>(*this); }
    Derived &reports(LossShape shape) {
        KAVO_CHECK(!this->_lossShape.has_value());
        _lossShape = shape;
        return self();
    }
    // The shape, BATCH when none was set.
    LossShape lossShapeOrBatch() const { return _lossShape.value_or(LossShape::BATCH); }

    std::optional<Network *> _network;
    std::optional<LossShape> _lossShape;
    std::optional<DataType> _lossDataType;
    // Normalized: 1 is stored as no weight, so _lossWeightSet tells a given weight apart.
    std::optional<float> _lossWeight;
    bool _lossWeightSet = false;
};

}  // namespace Kavo

// A tensor setter of a builder with field `_<name>`: set once, with at least one dimension.
#define KAVO_LOSS_TENSOR_SETTER(name) \
    virtual Builder &name(const Tensor &_##name) KAVO_SET_ONCE(_##name, _##name, KAVO_CHECK(!_##name.getDimensions().empty()))

// A 32-bit float parameter setter of a builder with field `field`: set once, `condition` holding
// of the given value (the condition names the value as the field).
#define KAVO_LOSS_PARAMETER_SETTER(setter, field, condition) \
    virtual Builder &setter(float field) KAVO_SET_ONCE(field, field, KAVO_CHECK(condition))
