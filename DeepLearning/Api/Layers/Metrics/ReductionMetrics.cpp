/*
 * Builds, describes, stamps and reloads the reduction metrics. A builder validates its tensors,
 * creates the one-element fp32 metric tensor and adds the layer to the network; stamping then
 * creates the matching physical layer. The JSON keys written by architectureJson are the ones the
 * loaders at the end read back, so the two must change together. Loading goes through the same
 * builders as direct construction, so a loaded metric passes the same checks.
 */
#include "DeepLearning/Api/Layers/Metrics/ReductionMetrics.h"

#include <stdexcept>

#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetrics.h"

namespace Kavo {

// Common tail of the single-input builders. Every field is filled in before addToNetwork, so the
// network receives a complete layer.
void UnaryReductionMetric::initializeUnaryReductionMetric(Network *network, Tensor values) {
    KAVO_CHECK(network != nullptr);
    KAVO_CHECK(values.isInitialized());
    KAVO_CHECK(!values.getDimensions().empty());
    validateReductionMetricDataType(getLayerType(), "values", values.getDataType());
    _featureInput = values;
    _metricTensor = Tensor(DataType::FP32, {1});
    _initialized = true;
    addToNetwork(network);
}

nlohmann::json UnaryReductionMetric::architectureJson() const {
    // Starting from the shared base rather than Metric::architectureJson() stores the input under
    // "values" instead of "predictions".
    nlohmann::json j = metricArchitectureJsonBase();
    j["values"] = getValues().architectureJson();
    return j;
}

std::shared_ptr<KavoImplementation::Layer> UnaryReductionMetric::stampUnaryReductionMetric(KavoImplementation::ExprOp op) const {
    KAVO_CHECK_TEXT(_initialized, "initialized");
    // The result is discarded; the call is there to throw if no feature input is set.
    getFeatureInput().value();
    KavoImplementation::DynamicExpression expression = KavoImplementation::ReductionMetricDetail::makeUnaryReductionExpression(op);
    // The op selects the physical class, while the layer type and aggregation come from the
    // concrete subclass through virtual calls. Ops other than these four are rejected.
    switch (op) {
        case KavoImplementation::ExprOp::REDUCE_MEAN:
            return std::make_shared<KavoImplementation::Mean>(std::move(expression), getLayerType(), getAggregation());
        case KavoImplementation::ExprOp::REDUCE_SUM:
            return std::make_shared<KavoImplementation::Sum>(std::move(expression), getLayerType(), getAggregation());
        case KavoImplementation::ExprOp::REDUCE_MIN:
            return std::make_shared<KavoImplementation::Min>(std::move(expression), getLayerType(), getAggregation());
        case KavoImplementation::ExprOp::REDUCE_MAX:
            return std::make_shared<KavoImplementation::Max>(std::move(expression), getLayerType(), getAggregation());
        default:
            throw std::invalid_argument("Unsupported reduction metric op.");
    }
}

WeightedMean WeightedMean::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_values.has_value());
    KAVO_CHECK(_weights.has_value());
    // Connections are found by comparing tensors, feature input first, so if one tensor served
    // both roles the weights would resolve to connection 0.
    KAVO_CHECK(_values.value() != _weights.value());
    KAVO_CHECK(!_values.value().getDimensions().empty());
    // Each value needs its own weight; shapes must match exactly, with no broadcasting.
    KAVO_CHECK(_values.value().getDimensions() == _weights.value().getDimensions());
    validateReductionMetricDataType(TYPE_NAME, "values", _values->getDataType());
    validateReductionMetricDataType(TYPE_NAME, "weights", _weights->getDataType());

    WeightedMean metric;
    metric._featureInput = _values.value();
    // Weights occupy the labels slot, which lets the base class count, number and list them as the
    // second input.
    metric._labelsTensor = _weights.value();
    metric._metricTensor = Tensor(DataType::FP32, {1});
    metric._initialized = true;
    metric.addToNetwork(_network.value());
    return metric;
}

nlohmann::json WeightedMean::architectureJson() const {
    nlohmann::json j = metricArchitectureJsonBase();
    j["values"] = getValues().architectureJson();
    j["weights"] = getWeights().architectureJson();
    return j;
}

std::shared_ptr<KavoImplementation::Layer> WeightedMean::stamp(StampContext &context) const {
    KAVO_CHECK_TEXT(_initialized, "initialized");
    getFeatureInput().value();
    return std::make_shared<KavoImplementation::WeightedMean>();
}

namespace {

template <typename MetricClass>
bool registerUnaryReductionLoader() {
    // The key is the snake-case form of TYPE_NAME, so renaming a metric class also changes the
    // name under which its descriptions load.
    return ArchitectureLoader::registerLayerLoader(
        Layer::toSnakeCase(MetricClass::TYPE_NAME), [](const nlohmann::json &layer, ArchitectureLoader &loader) {
            typename MetricClass::Builder builder;
            builder.network(loader.network()).values(loader.tensor(requiredField(layer, "values")));
            MetricClass metric = builder.build();
            // Associates the metric tensor named in the description with the newly created one.
            loader.bind(requiredField(layer, "metric"), metric.getMetric());
        });
}

// These constants exist for their initializers, which register the loaders during static
// initialization.
const bool meanLoaderRegistered = registerUnaryReductionLoader<Mean>();
const bool sumLoaderRegistered = registerUnaryReductionLoader<Sum>();
const bool minLoaderRegistered = registerUnaryReductionLoader<Min>();
const bool maxLoaderRegistered = registerUnaryReductionLoader<Max>();

// WeightedMean needs its own loader because it has a second required input, "weights".
const bool weightedMeanLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "weighted_mean", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        WeightedMean::Builder builder;
        builder.network(loader.network())
            .values(loader.tensor(requiredField(layer, "values")))
            .weights(loader.tensor(requiredField(layer, "weights")));
        WeightedMean metric = builder.build();
        loader.bind(requiredField(layer, "metric"), metric.getMetric());
    });

}  // namespace
}  // namespace Kavo
