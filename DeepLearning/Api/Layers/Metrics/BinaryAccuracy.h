#pragma once

#include <optional>

#include "DeepLearning/Api/Layers/Metrics/Metric.h"

namespace Kavo {

// The fraction of the batch's valid examples whose single prediction, thresholded at 0.5 (0.5
// itself counts as class 1), equals the label. Predictions and labels are [1] per example.
class BinaryAccuracy : public Metric {
   public:
    class Builder;

    BinaryAccuracy() = default;
    KAVO_LAYER_COPY_OPERATIONS(BinaryAccuracy)

    std::string getLayerType() const override { return "BinaryAccuracy"; }
    MetricAggregation getAggregation() const override { return MetricAggregation::MEAN_BY_EXAMPLE; }
    bool requiresLabels() const override { return true; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
};

class BinaryAccuracy::Builder {
   public:
    virtual BinaryAccuracy build();
    virtual Builder &network(Network &network) {
        KAVO_CHECK(!this->_network.has_value());
        _network = &network;
        return *this;
    }
    virtual Builder &predictions(Tensor _predictions) {
        KAVO_CHECK(!this->_predictions.has_value());
        KAVO_CHECK(!_predictions.getDimensions().empty());
        this->_predictions = _predictions;
        return *this;
    }
    virtual Builder &labels(Tensor _labels) {
        KAVO_CHECK(!this->_labels.has_value());
        KAVO_CHECK(!_labels.getDimensions().empty());
        this->_labels = _labels;
        return *this;
    }

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
};

}  // namespace Kavo
