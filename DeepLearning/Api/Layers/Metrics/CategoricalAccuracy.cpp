/*
 * Builds a categorical accuracy metric for class-index or one-hot labels, saves and reloads its
 * settings, and creates its implementation layer. The label type chosen on the builder decides
 * which shape checks apply and where the class count comes from. The loader repeats that choice
 * from the saved text and then calls the same build().
 */
#include "DeepLearning/Api/Layers/Metrics/CategoricalAccuracy.h"

#include <stdexcept>

#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Metrics/CategoricalAccuracy.h"

namespace Kavo {

CategoricalAccuracy CategoricalAccuracy::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_predictions.has_value());
    KAVO_CHECK(_labels.has_value());
    KAVO_CHECK(_predictions.value() != _labels.value());
    KAVO_CHECK(_labelType.has_value());
    KAVO_CHECK(_labelType.value() == LabelType::INDEX || _labelType.value() == LabelType::ONE_HOT);
    const std::vector<uint64_t> labelDimensions = _labels->getDimensions();
    const std::vector<uint64_t> predictionDimensions = _predictions->getDimensions();
    uint32_t numClasses = 0;
    if (_labelType.value() == LabelType::ONE_HOT) {
        // A one-hot vector needs at least two entries, so [10] passes while [1] and [10, 1] fail.
        KAVO_CHECK(labelDimensions.size() == 1 && labelDimensions[0] > 1);
        KAVO_CHECK(_predictions.value().getDimensions() == _labels.value().getDimensions());
        // The equality check above proves the predictions have one dimension, so element 0 exists.
        // Labels and predictions of [10] give 10 classes.
        numClasses = static_cast<uint32_t>(predictionDimensions[0]);
    } else {
        KAVO_CHECK(labelDimensions.size() == 1 && labelDimensions[0] == 1);
        const DataType labelsDataType = _labels->getDataType();
        // A class index must be stored as an unsigned integer, so even a [1] label in fp32 is
        // refused.
        KAVO_CHECK(labelsDataType == DataType::UINT8 || labelsDataType == DataType::UINT16 || labelsDataType == DataType::UINT32);
        KAVO_CHECK(_numClasses.has_value());
        // A [1] label says nothing about the class count, so the declared count must match the
        // prediction width: 10 classes accept [10] and refuse [9].
        KAVO_CHECK(predictionDimensions.size() == 1 && predictionDimensions[0] == _numClasses.value());
        numClasses = _numClasses.value();
    }

    CategoricalAccuracy metric;
    metric._featureInput = _predictions.value();
    metric._labelsTensor = _labels.value();
    metric._metricTensor = Tensor(DataType::FP32, {1});
    metric.labelType = _labelType.value();
    metric.numClasses = numClasses;
    metric._initialized = true;
    metric.addToNetwork(_network.value());
    return metric;
}

nlohmann::json CategoricalAccuracy::architectureJson() const {
    nlohmann::json j = Metric::architectureJson();
    // build() admits two label types, so whatever is not INDEX is one-hot here. The loader
    // compares against these exact strings, so both places must change together.
    j["label_type"] = labelType == Loss::LabelType::INDEX ? "index" : "one_hot";
    j["num_classes"] = numClasses;
    return j;
}

std::shared_ptr<KavoImplementation::Layer> CategoricalAccuracy::stamp(StampContext &context) const {
    KAVO_CHECK_TEXT(_initialized, "initialized");
    // Throws if the feature input is empty; the value itself is not used.
    getFeatureInput().value();
    return std::make_shared<KavoImplementation::CategoricalAccuracy>(labelType == Loss::LabelType::ONE_HOT, numClasses);
}

namespace {

const bool categoricalAccuracyLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "categorical_accuracy", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        CategoricalAccuracy::Builder builder;
        builder.network(loader.network())
            .predictions(loader.tensor(requiredField(layer, "predictions")))
            .labels(loader.tensor(requiredField(layer, "labels")));
        const std::string labelType = requiredField(layer, "label_type").get<std::string>();
        // One-hot layers don't read the saved num_classes, because build() derives it again from
        // the prediction width.
        if (labelType == "one_hot")
            builder.receivesOneHotLabels();
        else if (labelType == "index")
            builder.receivesClassIndexLabels(typedField<uint32_t>(layer, "num_classes"));
        else
            throw std::runtime_error("Saved network architecture: categorical_accuracy has an unknown label_type \"" + labelType + "\".");
        CategoricalAccuracy metric = builder.build();
        loader.bind(requiredField(layer, "metric"), metric.getMetric());
    });

}  // namespace
}  // namespace Kavo
