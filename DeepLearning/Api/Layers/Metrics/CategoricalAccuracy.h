/*
 * Declares the categorical accuracy metric and the builder that configures it. The builder records
 * the label type, and for index labels the class count, until build() checks them against the
 * tensor shapes and copies them into the metric. The metric then hands both to its JSON form and
 * to the implementation layer.
 */
#pragma once

#include <optional>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Layers/Metrics/Metric.h"

namespace Kavo {

// The fraction of the batch's valid examples whose predicted class (the first largest of the
// numClasses predictions) is the label's class: a class index ([1], uint8, uint16 or uint32), or
// the first largest entry of a one-hot label vector (the predictions' dimensions).
class CategoricalAccuracy : public Metric {
   public:
    class Builder;

    CategoricalAccuracy() = default;
    CategoricalAccuracy(const CategoricalAccuracy &) = default;
    CategoricalAccuracy &operator=(const CategoricalAccuracy &) = default;
    KAVO_LAYER_COPY_OPERATIONS(CategoricalAccuracy)

    std::string getLayerType() const override { return "CategoricalAccuracy"; }
    MetricAggregation getAggregation() const override { return MetricAggregation::MEAN_BY_EXAMPLE; }
    bool requiresLabels() const override { return true; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;

    Loss::LabelType getLabelType() const { return labelType; }
    uint32_t getNumClasses() const { return numClasses; }

   private:
    // A default-constructed metric reports INDEX with 0 classes until build() replaces both
    // values.
    Loss::LabelType labelType = Loss::LabelType::INDEX;
    uint32_t numClasses = 0;
};

// One of the two receives methods must run before build(), which refuses an unset label type.
class CategoricalAccuracy::Builder {
   public:
    using LabelType = Loss::LabelType;

    virtual CategoricalAccuracy build();
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &predictions(Tensor _predictions)
        KAVO_SET_ONCE(_predictions, _predictions, KAVO_CHECK(!_predictions.getDimensions().empty()))
    virtual Builder &labels(Tensor _labels)
        KAVO_SET_ONCE(_labels, _labels, KAVO_CHECK(!_labels.getDimensions().empty()))
    virtual Builder &receivesClassIndexLabels(uint32_t numClasses) {
        // Either receives method fills _labelType, so a second call to the same or the other one
        // fails here.
        KAVO_CHECK(!_labelType.has_value());
        // Two is the smallest class count accepted.
        KAVO_CHECK(numClasses > 1);
        _labelType = LabelType::INDEX;
        _numClasses = numClasses;
        return *this;
    }
    virtual Builder &receivesOneHotLabels() {
        KAVO_CHECK(!_labelType.has_value());
        // _numClasses stays empty in this mode, since build() takes the count from the
        // predictions' dimensions.
        _labelType = LabelType::ONE_HOT;
        return *this;
    }

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
    std::optional<LabelType> _labelType;
    // Filled for index labels alone; build() requires it in that mode.
    std::optional<uint32_t> _numClasses;
};

}  // namespace Kavo
