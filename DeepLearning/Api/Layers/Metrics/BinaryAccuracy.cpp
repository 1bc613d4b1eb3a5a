/*
 * Builds a binary accuracy metric, adds it to a network, creates its implementation layer and
 * reloads it from a saved architecture. The builder checks its inputs before it fills the metric,
 * and loading goes through the same builder, so both routes meet the same checks.
 */
#include "DeepLearning/Api/Layers/Metrics/BinaryAccuracy.h"

#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Metrics/BinaryAccuracy.h"

namespace Kavo {

BinaryAccuracy BinaryAccuracy::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_predictions.has_value());
    KAVO_CHECK(_labels.has_value());
    // One tensor in both roles would score the predictions against themselves.
    KAVO_CHECK(_predictions.value() != _labels.value());
    const std::vector<uint64_t> labelDimensions = _labels->getDimensions();
    const std::vector<uint64_t> predictionDimensions = _predictions->getDimensions();
    // The size is tested first, so an empty shape fails before element 0 is read; [2] and [1, 1]
    // fail too.
    KAVO_CHECK(labelDimensions.size() == 1 && labelDimensions[0] == 1);
    KAVO_CHECK(predictionDimensions.size() == 1 && predictionDimensions[0] == 1);

    BinaryAccuracy metric;
    metric._featureInput = _predictions.value();
    metric._labelsTensor = _labels.value();
    metric._metricTensor = Tensor(DataType::FP32, {1});
    // Set before addToNetwork() so the metric is complete when the network receives it.
    metric._initialized = true;
    metric.addToNetwork(_network.value());
    return metric;
}

std::shared_ptr<KavoImplementation::Layer> BinaryAccuracy::stamp(StampContext &context) const {
    KAVO_CHECK_TEXT(_initialized, "initialized");
    // Called for its check alone: value() throws when the feature input is empty.
    getFeatureInput().value();
    return std::make_shared<KavoImplementation::BinaryAccuracy>(KavoImplementation::BinaryAccuracy::makeExpression(), "predictions",
                                                                "labels", "metric", "Accuracy", MetricAggregation::MEAN_BY_EXAMPLE,
                                                                BATCH_VALIDITY_MASK_NAME);
}

namespace {

const bool binaryAccuracyLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "binary_accuracy", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        BinaryAccuracy::Builder builder;
        builder.network(loader.network())
            .predictions(loader.tensor(requiredField(layer, "predictions")))
            .labels(loader.tensor(requiredField(layer, "labels")));
        BinaryAccuracy metric = builder.build();
        // Binding must follow build(), which creates the metric tensor.
        loader.bind(requiredField(layer, "metric"), metric.getMetric());
    });

}  // namespace
}  // namespace Kavo
