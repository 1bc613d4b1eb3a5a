/*
 * Reports a loss formula as a metric, and handles its building, saving, stamping and loading. The
 * builder fills in defaults and passes everything to initialize(), which validates the inputs,
 * stores the settings and adds the metric to the network as its last step. The loader reads the
 * saved formula and settings and goes through the same builder, so a reloaded metric is validated
 * again.
 */
#include "DeepLearning/Api/Layers/Metrics/LossMetric.h"

#include <stdexcept>

#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Metrics/LossMetric.h"

namespace Kavo {
namespace {

// Formats a shape for error messages with a space before each element except the first: {32, 10}
// gives [32 10], and an empty shape gives [].
std::string dimensionsText(const std::vector<uint64_t> &dimensions) {
    std::string text = "[";
    for (size_t i = 0; i < dimensions.size(); ++i)
        text += (i ? " " : "") + std::to_string(dimensions[i]);
    return text + "]";
}

void validateLossMetricDataType(const char *argumentName, DataType dataType) {
    if (!isLossFloatDataType(dataType))
        throw std::runtime_error(std::string("Unsupported LossMetric ") + argumentName +
                                 " dtype: " + KavoImplementation::TensorDescriptor::getElementTypeName(dataType) +
                                 ". Supported dtypes are fp8_e4m3, fp8_e5m2, fp16, bf16, and fp32.");
}

}  // namespace

LossMetric LossMetric::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_predictions.has_value());
    KAVO_CHECK(_labels.has_value());
    KAVO_CHECK(_predictions.value() != _labels.value());
    // A builder with no formula set produces mean squared error.
    const Formula formula = _formula.value_or(Formula::MEAN_SQUARED_ERROR);
    const float epsilon = _epsilon.value_or(1e-4f);
    const float maxMagnitude = _maxMagnitude.value_or(1000.0f);
    // The default text depends on the formula, so the formula has to be settled first.
    const std::string defaultDisplayName = KavoImplementation::LossExpression::defaultDisplayName(formula);
    const std::string displayName = _displayName.value_or(defaultDisplayName);
    LossMetric metric;
    // The nullopt makes initialize() create the metric tensor, and the last three arguments fix
    // the names handed to the implementation layer.
    metric.initialize(_network.value(), _predictions.value(), _labels.value(), formula, epsilon, maxMagnitude, displayName,
                      std::nullopt, "predictions", "labels", "metric");
    return metric;
}

// Every check runs before the first member is assigned, so a call that fails validation leaves the
// metric unchanged and out of the network. Keep new checks above the assignments.
void LossMetric::initialize(Network *network,
                            Tensor predictions,
                            Tensor labels,
                            Formula formula,
                            float epsilon,
                            float maxMagnitude,
                            std::string displayName,
                            std::optional<Tensor> metricTensor,
                            std::string predictionsName,
                            std::string labelsName,
                            std::string metricName) {
    KAVO_CHECK(network != nullptr);
    KAVO_CHECK(predictions.isInitialized());
    KAVO_CHECK(labels.isInitialized());
    if (!KavoImplementation::LossExpression::isSupported(formula))
        throw std::invalid_argument("Unsupported loss expression formula.");
    // Shapes must match exactly and nothing is broadcast: [32 10] against [32 1] throws, even
    // though the second could be stretched.
    if (predictions.getDimensions() != labels.getDimensions())
        throw std::invalid_argument("LossMetric: predictions " + dimensionsText(predictions.getDimensions()) + " and labels " +
                                    dimensionsText(labels.getDimensions()) + " must have the same dimensions.");
    // Labels are held to the same floating-point types as predictions, so integer class indices
    // are refused.
    validateLossMetricDataType("predictions", predictions.getDataType());
    validateLossMetricDataType("labels", labels.getDataType());
    if (metricTensor.has_value() &&
        (metricTensor->getDataType() != DataType::FP32 || metricTensor->getDimensions() != std::vector<uint64_t>{1}))
        throw std::invalid_argument("LossMetric: the metric tensor must be fp32 with dimensions [1].");

    this->formula = formula;
    this->epsilon = epsilon;
    this->maxMagnitude = maxMagnitude;
    this->displayName = std::move(displayName);
    this->predictionsName = std::move(predictionsName);
    this->labelsName = std::move(labelsName);
    this->metricName = std::move(metricName);
    _featureInput = predictions;
    _labelsTensor = labels;
    // A supplied tensor has already been checked as fp32 [1], so both branches leave the same type
    // and shape.
    _metricTensor = metricTensor.has_value() ? metricTensor.value() : Tensor(DataType::FP32, {1});
    _initialized = true;
    // Comes last so that the network receives a metric with all its settings, tensors and the
    // initialized flag in place.
    addToNetwork(network);
}

nlohmann::json LossMetric::architectureJson() const {
    nlohmann::json j = Metric::architectureJson();
    // The formula is saved as text and read back with formulaFromName(), so reordering the enum
    // doesn't change the meaning of saved files, but renaming a formula does.
    j["formula"] = KavoImplementation::LossExpression::formulaName(formula);
    j["epsilon"] = epsilon;
    j["max_magnitude"] = maxMagnitude;
    j["display_name"] = displayName;
    return j;
}

std::shared_ptr<KavoImplementation::Layer> LossMetric::stamp(StampContext &context) const {
    KAVO_CHECK_TEXT(_initialized, "initialized");
    // Throws if the feature input is empty; the value is not needed here.
    getFeatureInput().value();
    return std::make_shared<KavoImplementation::LossMetric>(formula, epsilon, maxMagnitude, predictionsName, labelsName, metricName,
                                                            displayName);
}

namespace {

const bool lossMetricLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "loss_metric", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        LossMetric::Builder builder;
        builder.network(loader.network())
            .predictions(loader.tensor(requiredField(layer, "predictions")))
            .labels(loader.tensor(requiredField(layer, "labels")));
        const LossMetric::Formula formula =
            KavoImplementation::LossExpression::formulaFromName(requiredField(layer, "formula").get<std::string>());
        // Epsilon and max magnitude are read back for this formula alone. The other formulas pass
        // through formula() without touching the saved values.
        if (formula == LossMetric::Formula::MEAN_ABSOLUTE_PERCENTAGE_ERROR)
            builder.meanAbsolutePercentageError(typedField<float>(layer, "epsilon"),
                                                typedField<float>(layer, "max_magnitude"));
        else
            builder.formula(formula);
        // The saved text is set explicitly, so a custom display name survives loading instead of
        // falling back to the formula's default.
        builder.displayName(requiredField(layer, "display_name").get<std::string>());
        LossMetric metric = builder.build();
        // The metric tensor exists only after build(), so the saved output name is bound last.
        loader.bind(requiredField(layer, "metric"), metric.getMetric());
    });

}  // namespace
}  // namespace Kavo
