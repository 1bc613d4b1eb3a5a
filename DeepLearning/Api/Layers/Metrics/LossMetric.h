#pragma once

// A regression loss formula between predictions and labels of equal dimensions, tracked as a
// forward-only metric: the batch value is the formula's mean over every element of the batch's
// valid examples (LossExpression.h gives the formulas), combined over an epoch by example.

#include <optional>
#include <string>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Metrics/Metric.h"
#include "DeepLearning/Implementation/Layers/Metrics/LossExpression.h"

namespace Kavo {

class LossMetric : public Metric {
   public:
    class Builder;
    using Formula = KavoImplementation::LossExpression::Formula;

    LossMetric() = default;
    LossMetric(const LossMetric &) = default;
    LossMetric &operator=(const LossMetric &) = default;
    ~LossMetric() override = default;
    KAVO_LAYER_COPY_OPERATIONS(LossMetric)

    std::string getLayerType() const override { return "LossMetric"; }
    MetricAggregation getAggregation() const override { return MetricAggregation::MEAN_BY_EXAMPLE; }
    bool requiresLabels() const override { return true; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;

    // Stores the settings, creates the metric tensor when none is given and adds the metric to
    // the network. Predictions and labels must have equal dimensions (std::invalid_argument) and a
    // float type: fp8_e4m3, fp8_e5m2, fp16, bf16 or fp32 (std::runtime_error).
    void initialize(Network *network,
                    Tensor predictions,
                    Tensor labels,
                    Formula formula,
                    float epsilon,
                    float maxMagnitude,
                    std::string displayName,
                    std::optional<Tensor> metricTensor,
                    std::string predictionsName,
                    std::string labelsName,
                    std::string metricName);

    Formula getFormula() const { return formula; }
    float getEpsilon() const { return epsilon; }
    float getMaxMagnitude() const { return maxMagnitude; }
    const std::string &getDisplayName() const { return displayName; }

   private:
    Formula formula = Formula::MEAN_SQUARED_ERROR;
    float epsilon = 1e-4f;
    float maxMagnitude = 1000.0f;
    std::string predictionsName = "predictions";
    std::string labelsName = "labels";
    std::string metricName = "metric";
    std::string displayName = "Loss";
};

class LossMetric::Builder {
   public:
    virtual LossMetric build();
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &predictions(Tensor predictions)
        KAVO_SET_ONCE(_predictions, predictions, KAVO_CHECK(predictions.isInitialized()))
    virtual Builder &labels(Tensor labels) KAVO_SET_ONCE(_labels, labels, KAVO_CHECK(labels.isInitialized()))
    virtual Builder &formula(Formula formula) KAVO_SET_ONCE(_formula, formula)
    virtual Builder &meanSquaredError() { return formula(Formula::MEAN_SQUARED_ERROR); }
    virtual Builder &meanAbsoluteError() { return formula(Formula::MEAN_ABSOLUTE_ERROR); }
    virtual Builder &meanAbsolutePercentageError(float epsilon, float maxMagnitude) {
        KAVO_CHECK(epsilon >= 0.0f);
        KAVO_CHECK(maxMagnitude >= 0.0f);
        formula(Formula::MEAN_ABSOLUTE_PERCENTAGE_ERROR);
        _epsilon = epsilon;
        _maxMagnitude = maxMagnitude;
        return *this;
    }
    virtual Builder &displayName(std::string name) KAVO_SET_ONCE(_displayName, std::move(name))

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
    std::optional<Formula> _formula;
    std::optional<float> _epsilon;
    std::optional<float> _maxMagnitude;
    std::optional<std::string> _displayName;
};

}  // namespace Kavo
