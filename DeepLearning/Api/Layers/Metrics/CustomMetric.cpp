/*
 * Turns a user-supplied dynamic expression into a metric, and saves, stamps and reloads it. The
 * builder first works out the tensor names, taking them from the expression's declared names where
 * the caller gave none, and the constructor then checks those names against the expression. Only a
 * metric that passes is added to the network. Saving, kernel source records and out-of-band keys
 * all depend on the expression having a serialized definition, and loading rebuilds the metric
 * through the builder.
 */
#include "DeepLearning/Api/Layers/Metrics/CustomMetric.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Metrics/CustomMetric.h"
#include "Utilities/Common/Strings.h"

namespace Kavo {
namespace {

using KavoImplementation::joinNames;

bool contains(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Going through a set sorts the names and drops duplicates, so b, a, b is listed as a, then b.
std::string braced(const std::vector<std::string> &names) { return "{" + joinNames(std::set<std::string>(names.begin(), names.end())) + "}"; }

void requireName(const std::string &name, const char *role) {
    if (name.empty())
        throw std::invalid_argument(std::string("CustomMetric: the ") + role + " name must not be empty.");
}

// Reserved names carry the validity mask or the ratio parts, so a user tensor with the same name
// could not be told apart from them.
void refuseReservedName(const std::string &name, const char *role, const std::string &reserved) {
    if (name == reserved)
        throw std::invalid_argument(std::string("CustomMetric: the ") + role + " name must not be the reserved name " + reserved + ".");
}

}  // namespace

CustomMetric::CustomMetric(KavoImplementation::DynamicExpression expression,
                           Tensor predictions,
                           Tensor labels,
                           MetricAggregation aggregation,
                           std::string predictionsName,
                           std::string labelsName,
                           std::string metricName,
                           std::optional<Tensor> metricTensor,
                           std::string displayName,
                           bool usesBatchValidity)
    : expression(std::move(expression)),
      predictionsName(std::move(predictionsName)),
      labelsName(std::move(labelsName)),
      metricName(std::move(metricName)),
      displayName(std::move(displayName)),
      aggregation(aggregation),
      usesBatchValidity(usesBatchValidity) {
    aggregationName(aggregation);
    // The parameters share the members' names and have been moved from, so the checks must read
    // through this->; a bare name would mean the moved-from parameter, whose content is
    // unspecified.
    requireName(this->predictionsName, "predictions");
    requireName(this->labelsName, "labels");
    requireName(this->metricName, "metric");
    if (this->predictionsName == this->labelsName)
        throw std::invalid_argument("CustomMetric: the predictions and labels names must differ; both are '" + this->predictionsName + "'.");
    refuseReservedName(this->predictionsName, "predictions", BATCH_VALIDITY_MASK_NAME);
    refuseReservedName(this->labelsName, "labels", BATCH_VALIDITY_MASK_NAME);
    // The metric's own output must stay distinct from the two ratio outputs, whatever the
    // aggregation is.
    refuseReservedName(this->metricName, "metric", METRIC_AGGREGATION_NUMERATOR_NAME);
    refuseReservedName(this->metricName, "metric", METRIC_AGGREGATION_DENOMINATOR_NAME);

    const std::vector<std::string> &inputs = this->expression.expectedInputNames();
    // An empty list means the expression declares no inputs, so there is nothing to compare yet.
    if (!inputs.empty()) {
        std::vector<std::string> metricInputs{this->predictionsName, this->labelsName};
        if (usesBatchValidity)
            metricInputs.push_back(BATCH_VALIDITY_MASK_NAME);
        // Comparing sets ignores order but demands an exact match. With names p and l, declared
        // inputs l, p pass; if the mask is declared too, they pass only when usesBatchValidity is
        // true.
        if (std::set<std::string>(inputs.begin(), inputs.end()) != std::set<std::string>(metricInputs.begin(), metricInputs.end()))
            throw std::invalid_argument("CustomMetric: the expression's inputs " + braced(inputs) + " do not match the metric's inputs " +
                                        braced(metricInputs) + ".");
    }
    const std::vector<std::string> &outputs = this->expression.expectedOutputNames();
    if (!outputs.empty()) {
        // Outputs are held to a looser rule than inputs: extra ones are allowed as long as the
        // required names are present.
        if (!contains(outputs, this->metricName))
            throw std::invalid_argument("CustomMetric: the expression's outputs " + braced(outputs) + " lack the metric output '" +
                                        this->metricName + "'.");
        if (aggregation == MetricAggregation::RATIO &&
            (!contains(outputs, METRIC_AGGREGATION_NUMERATOR_NAME) || !contains(outputs, METRIC_AGGREGATION_DENOMINATOR_NAME)))
            throw std::invalid_argument(std::string("CustomMetric: a RATIO metric's expression must also produce the outputs ") +
                                        METRIC_AGGREGATION_NUMERATOR_NAME + " and " + METRIC_AGGREGATION_DENOMINATOR_NAME +
                                        "; its outputs are " + braced(outputs) + ".");
    }
    // A caller's tensor must have the same type and shape as the one created below when none is
    // given.
    if (metricTensor.has_value() &&
        (metricTensor->getDataType() != DataType::FP32 || metricTensor->getDimensions() != std::vector<uint64_t>{1}))
        throw std::invalid_argument("CustomMetric: the metric tensor must be fp32 with dimensions [1].");

    // These members come from the base class, so they can't go in the initializer list. They are
    // filled after the last check, and a throw above means no metric exists at all.
    _featureInput = predictions;
    _labelsTensor = labels;
    _metricTensor = metricTensor.has_value() ? metricTensor.value() : Tensor(DataType::FP32, {1});
    _initialized = true;
}

CustomMetric CustomMetric::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_expr != nullptr);
    KAVO_CHECK(_predictions.has_value());
    KAVO_CHECK(_labels.has_value());
    KAVO_CHECK(_aggregation.has_value());
    KAVO_CHECK(_predictions.value() != _labels.value());

    std::string predictionsName = _predictionsName.value_or("predictions");
    std::string labelsName = _labelsName.value_or("labels");
    std::string metricName = _metricName.value_or("metric");
    const std::string displayName = _displayName.value_or("Metric");

    // The mask is left out of the candidates when the metric uses it, so an expression with two
    // inputs plus the mask still counts as having two. Without batch validity the mask name stays
    // in and the count becomes three.
    std::vector<std::string> inputs;
    for (const std::string &name : _expr->expectedInputNames())
        if (!(_usesBatchValidity && name == BATCH_VALIDITY_MASK_NAME))
            inputs.push_back(name);
    // Names are inferred by position only if the caller set neither. Declared inputs logits,
    // target become predictions and labels in that order. If the list is labels, predictions, the
    // defaults already match by name and are kept, so the two roles are not swapped.
    if (!_predictionsName.has_value() && !_labelsName.has_value() && inputs.size() == 2 &&
        (!contains(inputs, "predictions") || !contains(inputs, "labels"))) {
        predictionsName = inputs[0];
        labelsName = inputs[1];
    }
    // The ratio outputs are helpers, so they don't count here: outputs accuracy, numerator and
    // denominator under their reserved names leave accuracy as the metric name. With two or more
    // public outputs the choice is ambiguous and the default "metric" stays, which the constructor
    // rejects if the expression doesn't declare it.
    if (!_metricName.has_value()) {
        std::vector<std::string> publicOutputs;
        for (const std::string &name : _expr->expectedOutputNames())
            if (name != METRIC_AGGREGATION_NUMERATOR_NAME && name != METRIC_AGGREGATION_DENOMINATOR_NAME)
                publicOutputs.push_back(name);
        if (publicOutputs.size() == 1)
            metricName = publicOutputs[0];
    }

    // The constructor throws on conflicting names, so a rejected metric never reaches
    // addToNetwork().
    CustomMetric metric(*_expr, _predictions.value(), _labels.value(), _aggregation.value(), predictionsName, labelsName, metricName,
                        _metricTensor, displayName, _usesBatchValidity);
    metric.addToNetwork(_network.value());
    return metric;
}

nlohmann::json CustomMetric::architectureJson() const {
    nlohmann::json j = Metric::architectureJson();
    j["predictions_name"] = predictionsName;
    j["labels_name"] = labelsName;
    j["metric_name"] = metricName;
    j["display_name"] = displayName;
    j["uses_batch_validity"] = usesBatchValidity;
    const std::shared_ptr<KavoImplementation::ExpressionDefinition> &definition = expression.serializedDefinition();
    // Without a definition a JSON null is stored rather than leaving the key out; the loader
    // requires the key and tests for that null to explain the failure.
    j["expression"] = definition ? definition->architectureJson() : nlohmann::json();
    return j;
}

std::vector<KavoImplementation::CudaKernelSourceRecord> CustomMetric::getCudaKernelSourceRecords() const {
    const std::shared_ptr<KavoImplementation::ExpressionDefinition> &definition = expression.serializedDefinition();
    // An expression without a definition has no records to report, so the result is an empty list
    // rather than an error.
    return definition ? definition->cudaKernelSourceInfo() : std::vector<KavoImplementation::CudaKernelSourceRecord>{};
}

std::vector<KavoImplementation::CudaKernelTrustedKeys> CustomMetric::getCudaKernelOutOfBandKeys() const {
    const std::shared_ptr<KavoImplementation::ExpressionDefinition> &definition = expression.serializedDefinition();
    return definition ? definition->cudaKernelOutOfBandKeys() : std::vector<KavoImplementation::CudaKernelTrustedKeys>{};
}

std::shared_ptr<KavoImplementation::Layer> CustomMetric::stamp(StampContext &context) const {
    KAVO_CHECK_TEXT(_initialized, "initialized");
    getFeatureInput().value();
    // Left empty when the metric doesn't use batch validity, so the implementation layer receives
    // a mask name only when one applies.
    std::optional<std::string> batchValidityName;
    if (usesBatchValidity)
        batchValidityName = BATCH_VALIDITY_MASK_NAME;
    return std::make_shared<KavoImplementation::CustomMetric>(expression, predictionsName, labelsName, metricName, displayName,
                                                              aggregation, batchValidityName);
}

namespace {

const bool customMetricLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "custom_metric", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        // Read first so that the error below can name the metric.
        const std::string displayName = requiredField(layer, "display_name").get<std::string>();
        const nlohmann::json &saved = requiredField(layer, "expression");
        if (saved.is_null())
            throw std::runtime_error("Saved network architecture: custom_metric '" + displayName +
                                     "' was made from a Python builder, which a saved network cannot hold; rebuild the metric "
                                     "after loading, or make its dynamic expression from an expression definition.");
        // The expression comes from the saved layer, but the permission for loaded source and both
        // keys come from the loader's own settings, so a saved file can't set them.
        KavoImplementation::ExpressionDefinition definition = KavoImplementation::ExpressionDefinition::deserialize(
            saved, loader.cudaKernelTrust().allowUnsafeLoadedSource, loader.cudaKernelTrust().publicKey,
            loader.cudaKernelTrust().sourceDecryptionKey);
        CustomMetric::Builder builder;
        // All three tensor names are set explicitly, which switches off the inference in build()
        // and keeps the names exactly as saved.
        builder.network(loader.network())
            .expression(KavoImplementation::DynamicExpression::fromExpressionDefinition(definition))
            .predictions(loader.tensor(requiredField(layer, "predictions")))
            .labels(loader.tensor(requiredField(layer, "labels")))
            .aggregation(Metric::aggregationFromName(requiredField(layer, "aggregation").get<std::string>()))
            .predictionsName(requiredField(layer, "predictions_name").get<std::string>())
            .labelsName(requiredField(layer, "labels_name").get<std::string>())
            .metricName(requiredField(layer, "metric_name").get<std::string>())
            .displayName(displayName);
        // The builder method takes no argument and can only turn the option on, so it is called
        // just for a saved true.
        if (typedField<bool>(layer, "uses_batch_validity"))
            builder.usesBatchValidity();
        CustomMetric metric = builder.build();
        loader.bind(requiredField(layer, "metric"), metric.getMetric());
    });

}  // namespace
}  // namespace Kavo
