#pragma once

#include <optional>

#include "DeepLearning/Api/Layers/Loss/Loss.h"

// The common checks of every build, reported in the calling build function: the three required
// settings, and distinct predictions and labels.
#define KAVO_LOSS_BUILDER_CHECK_REQUIRED()                  \
    do {                                                    \
        KAVO_CHECK(_network.has_value());                   \
        KAVO_CHECK(_predictions.has_value());               \
        KAVO_CHECK(_labels.has_value());                    \
        KAVO_CHECK(_predictions.value() != _labels.value()); \
    } while (0)

namespace Kavo {

// The settings every loss builder has, with their once-only checks; Derived is the concrete
// builder, which the setters return for chaining.
template <class Derived>
class LossBuilder {
   public:
    using LossShape = Loss::LossShape;
    virtual ~LossBuilder() = default;

    virtual Derived &network(Network &network) {
        KAVO_CHECK(!this->_network.has_value());
        _network = &network;
        return self();
    }
    virtual Derived &predictions(const Tensor &_predictions) {
        KAVO_CHECK(!this->_predictions.has_value());
        KAVO_CHECK(!_predictions.getDimensions().empty());
        this->_predictions = _predictions;
        return self();
    }
    virtual Derived &labels(const Tensor &_labels) {
        KAVO_CHECK(!this->_labels.has_value());
        KAVO_CHECK(!_labels.getDimensions().empty());
        this->_labels = _labels;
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

   protected:
    // The text of the once-only check of the five reporting setters; a builder may spell it
    // as its header does.
    static constexpr const char *lossShapeCheckText = "!_lossShape.has_value()";

    Derived &self() { return static_cast<Derived &>(*this); }
    Derived &reports(LossShape shape) {
        KAVO_CHECK_TEXT(!_lossShape.has_value(), Derived::lossShapeCheckText);
        _lossShape = shape;
        return self();
    }

    std::optional<Network *> _network;
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
    std::optional<LossShape> _lossShape;
    // Normalized: 1 is stored as no weight, so _lossWeightSet tells a given weight apart.
    std::optional<float> _lossWeight;
    bool _lossWeightSet = false;
    std::optional<DataType> _lossDataType;
};

}  // namespace Kavo
