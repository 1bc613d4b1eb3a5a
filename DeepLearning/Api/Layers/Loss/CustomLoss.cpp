/*
 * Builds a loss from two user-supplied expressions, checking them against the predictions and
 * labels before the network is changed. Builder::build settles the tensor names, then the
 * constructor validates them and calls probe, which finds the raw loss shape and confirms the
 * gradient's shape. After that the loss is added to the network, with or without support layers
 * depending on the reported shape. stamp hands copies of the expressions to the runtime layer,
 * while architectureJson saves the definitions found by probe, from which the loader at the end
 * rebuilds the loss through the same builder.
 */
#include "DeepLearning/Api/Layers/Loss/CustomLoss.h"

#include <algorithm>
#include <stdexcept>

#include "DeepLearning/Api/Layers/DynamicExpressionPersistence.h"
#include "DeepLearning/Api/Layers/DynamicExpressionProbe.h"
#include "DeepLearning/Api/Layers/Loss/LossLoading.h"
#include "DeepLearning/Implementation/Layers/Metrics/MetricAggregation.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampContext.h"
#include "DeepLearning/Implementation/Layers/Loss/CustomLossLayer.h"

namespace Kavo {
namespace {

using KavoImplementation::DynamicExpression;
using KavoImplementation::TensorDescriptor;

std::string stringValueOr(const std::optional<std::string> &value, const char *fallback) { return value.value_or(fallback); }

// Gives text such as "[2, 3]" for error messages; a shape without dimensions, one scalar per
// example, gives "[]".
std::string describeDimensions(const std::vector<uint64_t> &dimensions) {
    std::string text = "[";
    for (size_t i = 0; i < dimensions.size(); ++i)
        text += (i ? ", " : "") + std::to_string(dimensions[i]);
    return text + "]";
}

}  // namespace

// Leaves the loss complete but outside any network; build adds it afterwards. The expressions are
// moved into shared pointers, so copies of a CustomLoss share them. Bad arguments throw
// std::invalid_argument with the layer's type and id in front.
CustomLoss::CustomLoss(DynamicExpression lossExpression,
                       DynamicExpression gradientExpression,
                       Tensor predictions,
                       Tensor labels,
                       std::string predictionsName,
                       std::string labelsName,
                       std::string lossName,
                       std::string gradientName,
                       std::optional<Tensor> lossTensor,
                       std::optional<DataType> lossDataType,
                       std::optional<float> lossWeight,
                       bool usesBatchValidity,
                       bool requiresFullBatch)
    : _lossExpression(std::make_shared<DynamicExpression>(std::move(lossExpression))),
      _gradientExpression(std::make_shared<DynamicExpression>(std::move(gradientExpression))),
      _predictionsName(std::move(predictionsName)),
      _labelsName(std::move(labelsName)),
      _lossName(std::move(lossName)),
      _gradientName(std::move(gradientName)),
      _usesBatchValidity(usesBatchValidity),
      _requiresFullBatch(requiresFullBatch) {
    const std::string owner = describe();
    KAVO_CHECK(predictions.isInitialized());
    KAVO_CHECK(labels.isInitialized());
    if (usesBatchValidity && requiresFullBatch)
        throw std::invalid_argument(owner + ": uses_batch_validity and requires_full_batch exclude each other.");
    if (_predictionsName.empty() || _labelsName.empty() || _lossName.empty() || _gradientName.empty())
        throw std::invalid_argument(owner + ": the predictions, labels, loss and gradient names must not be empty.");
    // Both tensors are passed to the expressions by name, so a shared name could not tell them
    // apart.
    if (_predictionsName == _labelsName)
        throw std::invalid_argument(owner + ": the predictions and the labels cannot both be named '" + _predictionsName + "'.");
    // The mask travels under this name beside the two tensors. The name is refused even when the
    // loss doesn't use the mask.
    for (const std::string *name : {&_predictionsName, &_labelsName})
        if (*name == KavoImplementation::BATCH_VALIDITY_MASK_NAME)
            throw std::invalid_argument(owner + ": the name '" + *name + "' is reserved for the batch-validity mask.");
    // probe() reads both tensors and the names, so these assignments have to come before it.
    _predictions = predictions;
    _labels = labels;
    _lossDataType = lossDataType.value_or(DataType::FP32);
    if (_lossDataType != DataType::FP32 && _lossDataType != DataType::FP16)
        throw std::invalid_argument(owner + ": the loss data type must be fp32 or fp16.");
    _lossWeight = normalizeLossWeight(lossWeight);
    // Sets _rawLossDimensions, on which the choice of loss tensor below depends.
    probe();
    if (lossTensor.has_value()) {
        // A scalar loss per example has no dimensions left once the batch is taken off, yet its
        // tensor is stored as {1}. An expression giving [batch] therefore expects {1}, and one
        // giving [batch, 4] expects {4}. A tensor supplied by the caller must match this shape and
        // the loss data type exactly.
        std::vector<uint64_t> expected = _rawLossDimensions.empty() ? std::vector<uint64_t>{1} : _rawLossDimensions;
        if (lossTensor->getDimensions() != expected || lossTensor->getDataType() != _lossDataType)
            throw std::invalid_argument(owner + ": the loss tensor must be " + TensorDescriptor::getElementTypeName(_lossDataType) + " " +
                                        describeDimensions(expected) + ", the raw loss of one example.");
        _lossShaperInput = lossTensor.value();
    } else {
        _lossShaperInput = Tensor(_lossDataType, _rawLossDimensions.empty() ? std::vector<uint64_t>{1} : _rawLossDimensions);
    }
    _featureInput = _predictions;
    _featureOutput = _lossShaperInput;
    _initialized = true;
}

// Both expressions see the predictions and labels under their names; the loss gives one value
// array per example, the gradient one value per prediction.
void CustomLoss::probe() {
    const std::string owner = describe();
    // One request serves both probes, because the expressions see the same inputs, including the
    // mask when it is used.
    DynamicExpressionProbeRequest request;
    request.owner = owner;
    request.inputs = {{_predictionsName, {_predictions.getDataType(), _predictions.getDimensions()}},
                      {_labelsName, {_labels.getDataType(), _labels.getDimensions()}}};
    if (_usesBatchValidity)
        request.batchValidityInputName = KavoImplementation::BATCH_VALIDITY_MASK_NAME;

    // The owner and the output name are replaced before each probe, so that an error names the
    // expression it came from.
    request.owner = owner + " loss expression";
    request.outputNames = {_lossName};
    DynamicExpressionProbeResult loss = probeDynamicExpression(*_lossExpression, request);
    _rawLossDimensions = loss.outputs.at(_lossName).dimensions;
    _lossDefinition = loss.definition;

    request.owner = owner + " gradient expression";
    request.outputNames = {_gradientName};
    DynamicExpressionProbeResult gradient = probeDynamicExpression(*_gradientExpression, request);
    const std::vector<uint64_t> &gradientDimensions = gradient.outputs.at(_gradientName).dimensions;
    // The shapes must be equal, with no broadcasting: for predictions of [10] per example, a
    // gradient of [1] is rejected. The layer needs one gradient value for each prediction.
    if (gradientDimensions != _predictions.getDimensions())
        throw std::invalid_argument(request.owner + ": its output '" + _gradientName + "' is " + describeDimensions(gradientDimensions) +
                                    " per example, but the predictions are " + describeDimensions(_predictions.getDimensions()) + ".");
    // Both definitions are kept for architectureJson, which writes them so the expressions can be
    // restored on loading.
    _gradientDefinition = gradient.definition;
}

// Names given by the caller win; the rest are worked out from what the expressions declare. The
// order matters, since the fallback gradient name is made from the final predictions name.
CustomLoss CustomLoss::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_lossExpression != nullptr);
    KAVO_CHECK(_gradientExpression != nullptr);
    KAVO_CHECK(_predictions.has_value());
    KAVO_CHECK(_labels.has_value());
    KAVO_CHECK(_predictions.value() != _labels.value());

    std::string predictionsName = stringValueOr(_predictionsName, "predictions");
    std::string labelsName = stringValueOr(_labelsName, "labels");
    std::string lossName = stringValueOr(_lossName, "loss");
    std::vector<std::string> inputNames = _lossExpression->expectedInputNames();
    // The mask is not a candidate for predictions or labels, so it is dropped before the inputs
    // are counted. An expression over two tensors and the mask then still counts as having two.
    if (_usesBatchValidity)
        inputNames.erase(std::remove(inputNames.begin(), inputNames.end(), std::string(KavoImplementation::BATCH_VALIDITY_MASK_NAME)),
                         inputNames.end());
    // Names are taken by position when neither was given, exactly two inputs remain and at least
    // one default name is absent. Inputs "logits" and "targets" become predictions and labels in
    // that order; inputs "labels" and "predictions" keep the defaults whichever comes first. With
    // any other number of inputs the defaults stand, and probe decides whether they fit.
    if (!_predictionsName.has_value() && !_labelsName.has_value() && inputNames.size() == 2 &&
        (std::find(inputNames.begin(), inputNames.end(), "predictions") == inputNames.end() ||
         std::find(inputNames.begin(), inputNames.end(), "labels") == inputNames.end())) {
        predictionsName = inputNames[0];
        labelsName = inputNames[1];
    }
    // A sole output can be used whatever it is called; with several, the name stays "loss" unless
    // the caller chose one.
    if (!_lossName.has_value() && _lossExpression->expectedOutputNames().size() == 1)
        lossName = _lossExpression->expectedOutputNames()[0];
    std::string gradientName;
    if (_gradientName.has_value())
        gradientName = _gradientName.value();
    else if (_gradientExpression->expectedOutputNames().size() == 1)
        gradientName = _gradientExpression->expectedOutputNames()[0];
    else
        gradientName = predictionsName + "_grad";
    const LossShape shape = _lossShape.value_or(LossShape::BATCH);

    // The constructor runs both probes, so an unsuitable expression throws here, before the
    // network has been given the loss.
    CustomLoss loss(*_lossExpression, *_gradientExpression, _predictions.value(), _labels.value(), predictionsName, labelsName,
                    lossName, gradientName, _lossTensor, _lossDataType, _lossWeight, _usesBatchValidity, _requiresFullBatch);
    // Passes the data type the constructor settled on, since the builder's own value may be unset.
    loss.setCommonFields(_network.value(), _predictions.value(), _labels.value(), loss._lossDataType, _lossWeight, shape);
    // These three shapes need support layers to reduce the raw loss. NONE and RAW add the loss by
    // itself, and RAW also exposes the raw tensor as the reported loss.
    if (shape == LossShape::BATCH || shape == LossShape::PER_EXAMPLE || shape == LossShape::PER_OUTPUT) {
        loss.buildSupportLayersAndAddToNetwork();
    } else {
        if (shape == LossShape::RAW)
            loss._lossTensor = loss._lossShaperInput;
        loss.addToNetwork(_network.value());
    }
    return loss;
}

std::shared_ptr<KavoImplementation::Layer> CustomLoss::stamp(StampContext &context) const {
    KavoImplementation::CustomLossLayer::Settings settings;
    settings.owner = describe();
    // The runtime layer gets its own copies of the expressions, so it doesn't share expression
    // objects with this loss or with other stamped layers.
    settings.lossExpression = std::make_shared<DynamicExpression>(*_lossExpression);
    settings.gradientExpression = std::make_shared<DynamicExpression>(*_gradientExpression);
    settings.predictionsName = _predictionsName;
    settings.labelsName = _labelsName;
    settings.lossName = _lossName;
    settings.gradientName = _gradientName;
    // Without batch validity the name is left at its default in the settings, and no mask input is
    // requested.
    if (_usesBatchValidity)
        settings.batchValidityInputName = KavoImplementation::BATCH_VALIDITY_MASK_NAME;
    settings.requiresFullBatch = _requiresFullBatch;
    settings.rawLossDimensions = getRawLoss().getDimensions();
    settings.lossDataType = _lossDataType;
    settings.lossWeight = getEffectiveLossWeight();
    return std::make_shared<KavoImplementation::CustomLossLayer>(std::move(settings));
}

nlohmann::json CustomLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    // These are the settled names, not the caller's optional ones, so a reloaded loss doesn't
    // depend on the name matching in build.
    j["predictions_name"] = _predictionsName;
    j["labels_name"] = _labelsName;
    j["loss_name"] = _lossName;
    j["gradient_name"] = _gradientName;
    j["uses_batch_validity"] = _usesBatchValidity;
    j["requires_full_batch"] = _requiresFullBatch;
    j["loss_expression_definition"] = expressionDefinitionJson(_lossDefinition);
    j["gradient_expression_definition"] = expressionDefinitionJson(_gradientDefinition);
    return j;
}

namespace {

// The expressions come back from their saved definitions; an expression saved without one makes
// loading fail with a message naming the loss.
const bool customLossLoaderRegistered = registerBuilderLossLoader<CustomLoss>(
    "CustomLoss", [](CustomLoss::Builder &builder, const nlohmann::json &layer, ArchitectureLoader &loader) {
        // The saved id goes into the owner text, so a definition that fails to load can be traced
        // to its layer.
        const std::string owner = "CustomLoss layer " + requiredField(layer, "id").dump();
        builder.lossExpression(loadDynamicExpression(layer, "loss_expression_definition", loader, owner));
        builder.gradientExpression(loadDynamicExpression(layer, "gradient_expression_definition", loader, owner));
        builder.predictions(loader.tensor(requiredField(layer, "predictions")));
        builder.labels(loader.tensor(requiredField(layer, "labels")));
        // Setting all four names explicitly turns off the inference in build, and the loss comes
        // back with the names it was saved under.
        builder.predictionsName(requiredField(layer, "predictions_name").get<std::string>());
        builder.labelsName(requiredField(layer, "labels_name").get<std::string>());
        builder.lossName(requiredField(layer, "loss_name").get<std::string>());
        builder.gradientName(requiredField(layer, "gradient_name").get<std::string>());
        // Each setter can only switch its flag on and rejects the other one, so it is called just
        // for a saved true. A saved layer with both flags true fails here.
        if (loadedBoolField(layer, "uses_batch_validity"))
            builder.usesBatchValidity();
        if (loadedBoolField(layer, "requires_full_batch"))
            builder.requiresFullBatch();
    });

}  // namespace
}  // namespace Kavo
