#pragma once

#include <optional>

#include "DeepLearning/Api/BuilderSetters.h"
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
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &predictions(Tensor _predictions)
        KAVO_SET_ONCE(_predictions, _predictions, KAVO_CHECK(!_predictions.getDimensions().empty()))
    virtual Builder &labels(Tensor _labels)
        KAVO_SET_ONCE(_labels, _labels, KAVO_CHECK(!_labels.getDimensions().empty()))

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
};

}  // namespace Kavo
