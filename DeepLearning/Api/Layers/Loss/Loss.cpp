/*
 * Carries what losses share whatever their formula: wiring into the network, reporting, naming of
 * tensors, and saving and loading of settings. A builder first fills the fields through
 * setCommonFields or setReportFields, then buildSupportLayersAndAddToNetwork creates the raw loss
 * tensor and, where the shape needs one, a shaper that turns it into the reported loss. Until that
 * second step the raw loss and report tensors are uninitialized, so the accessors and the json
 * writer test for this before using them. Saved descriptions are read back by the static loaders,
 * and bindLoadedTensors ties the saved tensors to the rebuilt ones.
 */
#include "DeepLearning/Api/Layers/Loss/Loss.h"

// GCC 12 reports the optional tensors of a destroyed temporary layer as possibly uninitialized
// (a known false positive of its inliner); they are always constructed.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "DeepLearning/Api/Layers/Loss/LossShaper.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {

using KavoImplementation::addChecked;
using KavoImplementation::multiplyChecked;

// With RAW this returns the same tensor as getRawLoss; with BATCH, PER_EXAMPLE or PER_OUTPUT it is
// the shaper's output. The NONE test comes first because no report tensor is ever made for that
// shape, and the caller then gets an error naming the loss type.
Tensor Loss::getLoss() const {
    if (_lossShape == LossShape::NONE)
        throw std::runtime_error(getLayerType() + " was configured with LossShape::NONE and does not expose a reported loss tensor.");
    KAVO_CHECK_TEXT(_lossTensor.isInitialized(), "lossTensor.isInitialized()");
    return _lossTensor;
}

std::optional<Tensor> Loss::getFeatureOutput() const {
    if (!_lossShaperInput.isInitialized())
        return std::nullopt;
    return _lossShaperInput;
}

// Counts connections without looking at which tensor was connected; the count may not exceed the
// number of loss inputs until resetGraphTraversalState sets it back to zero.
void Loss::informThatInputConnectionMade(Tensor inputTensor) {
    ++_numInputConnectionsMade;
    KAVO_CHECK_TEXT(_numInputConnectionsMade <= getLossInputTensors().size(), "numInputConnectionsMade <= getLossInputTensors().size()");
}

// The subclass is asked first, so its name wins if one of its own inputs is also a base tensor. An
// unknown tensor gives no name rather than an error.
std::optional<std::string> Loss::getInputTensorName(Tensor tensor) const {
    if (std::optional<std::string> own = getOwnInputTensorName(tensor))
        return own;
    if (tensor == _predictions)
        return "predictions";
    if (tensor == _labels)
        return "labels";
    if (_exampleWeights.has_value() && tensor == _exampleWeights.value())
        return "example_weights";
    return std::nullopt;
}

std::optional<std::string> Loss::getOutputTensorName(Tensor tensor) const {
    if (_lossShaperInput.isInitialized() && tensor == _lossShaperInput)
        return "raw_loss";
    return std::nullopt;
}

// Inputs and the raw loss all share type 0. A tensor that is neither is a caller error and ends in
// the unreachable check; the shaped report counts as foreign here unless the shape is RAW.
int Loss::getConnectionType(Tensor tensor) const {
    for (const Tensor &input : getLossInputTensors())
        if (input == tensor)
            return 0;
    if (_lossShaperInput.isInitialized() && tensor == _lossShaperInput)
        return 0;
    KAVO_UNREACHABLE();
}

// Sums bytes per example, then scales by the batch. With predictions, labels and raw loss of 40
// bytes each, the sum is 120 plus 40 for the returned error, so 160, and a batch of 32 needs 5120
// bytes.
uint64_t Loss::getMemRequirementInBytes(uint32_t batchSize) const {
    bool overflowed = false;
    uint64_t perExample = 0;
    for (const Tensor &input : getLossInputTensors())
        perExample = addChecked(perExample, input.getTotalSizeInBytes(), overflowed);
    // The raw loss, and the error sent back for the predictions.
    if (_lossShaperInput.isInitialized())
        perExample = addChecked(perExample, _lossShaperInput.getTotalSizeInBytes(), overflowed);
    perExample = addChecked(perExample, getLossInputTensors().front().getTotalSizeInBytes(), overflowed);
    const uint64_t bytes = multiplyChecked(perExample, batchSize, overflowed);
    // The flag collects overflow from every step, and the saturated result makes an impossible
    // size read as too large instead of wrapping to a small one.
    return overflowed ? UINT64_MAX : bytes;
}

nlohmann::json Loss::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    // Losses over tensors of their own (score tensors, anchors ...) describe those themselves.
    if (_predictions.isInitialized())
        j["predictions"] = _predictions.architectureJson();
    if (_labels.isInitialized())
        j["labels"] = _labels.architectureJson();
    if (_exampleWeights.has_value())
        j["example_weights"] = _exampleWeights->architectureJson();
    if (_lossShaperInput.isInitialized())
        j["raw_loss"] = _lossShaperInput.architectureJson();
    if (_lossTensor.isInitialized())
        j["loss"] = _lossTensor.architectureJson();
    j["loss_data_type"] = KavoImplementation::TensorDescriptor::getElementTypeName(_lossDataType);
    j["loss_shape"] = lossShapeName(_lossShape);
    // The key is written even without a weight, as null, because loadedLossWeight requires the
    // field and reads null as 1.
    j["loss_weight"] = _lossWeight.has_value() ? nlohmann::json(_lossWeight.value()) : nlohmann::json();
    return j;
}

void Loss::validateLossWeight(float weight) {
    // The negated comparison also catches NaN, for which every ordered comparison is false;
    // testing for greater than the maximum would let it through. Zero and negative weights pass.
    if (!(std::fabs(weight) <= std::numeric_limits<float>::max()))
        throw std::invalid_argument("Loss weight must be finite.");
}

std::optional<float> Loss::normalizeLossWeight(std::optional<float> weight) {
    if (!weight.has_value())
        return std::nullopt;
    validateLossWeight(weight.value());
    // Storing 1 as no weight gives the default a single representation: 1.0 and an unset weight
    // both end up empty, while 0.5 is kept.
    if (weight.value() == 1.0f)
        return std::nullopt;
    return weight;
}

std::string Loss::lossShapeName(LossShape shape) {
    switch (shape) {
        case LossShape::NONE: return "none";
        case LossShape::BATCH: return "batch";
        case LossShape::PER_EXAMPLE: return "per_example";
        case LossShape::PER_OUTPUT: return "per_output";
        case LossShape::RAW: return "raw";
    }
    KAVO_UNREACHABLE();
}

// Inverts lossShapeName by trying each shape, so the spellings live in one place. A new shape must
// be added to this list as well as to the switch, or its saved name is refused.
Loss::LossShape Loss::lossShapeFromName(const std::string &name) {
    for (LossShape shape : {LossShape::NONE, LossShape::BATCH, LossShape::PER_EXAMPLE, LossShape::PER_OUTPUT, LossShape::RAW})
        if (lossShapeName(shape) == name)
            return shape;
    throw std::runtime_error("Saved network architecture: \"" + name + "\" is not a loss shape.");
}

Loss::LossShape Loss::loadedLossShape(const nlohmann::json &layer) {
    const nlohmann::json &shape = requiredField(layer, "loss_shape");
    // Checked before conversion so that the error names the field and shows the bad value.
    if (!shape.is_string())
        throw std::runtime_error("Saved network architecture: field \"loss_shape\" is not a loss shape: " + shape.dump());
    return lossShapeFromName(shape.get<std::string>());
}

float Loss::loadedLossWeight(const nlohmann::json &layer) {
    const nlohmann::json &weight = requiredField(layer, "loss_weight");
    if (weight.is_null())
        return 1.0f;
    if (!weight.is_number())
        throw std::runtime_error("Saved network architecture: field \"loss_weight\" is not a number: " + weight.dump());
    return weight.get<float>();
}

// Binds only what is present on both sides: a loss saved with NONE has no "loss" entry, and one
// rebuilt with NONE has no report tensor. It must run after the loss is built.
void Loss::bindLoadedTensors(const nlohmann::json &layer, ArchitectureLoader &loader) const {
    if (layer.contains("raw_loss") && _lossShaperInput.isInitialized())
        loader.bind(layer.at("raw_loss"), _lossShaperInput);
    if (layer.contains("loss") && _lossTensor.isInitialized())
        loader.bind(layer.at("loss"), _lossTensor);
}

void Loss::setCommonFields(Network *network, const Tensor &predictions, const Tensor &labels, DataType lossDataType,
                           std::optional<float> lossWeight, LossShape lossShape) {
    setReportFields(network, lossDataType, lossWeight, lossShape);
    _labels = labels;
    _predictions = predictions;
}

void Loss::setReportFields(Network *network, DataType lossDataType, std::optional<float> lossWeight, LossShape lossShape) {
    const LossShape shape = lossShape;
    // An enum can hold an integer outside its named values through a cast, so the shape is checked
    // before any field is changed.
    KAVO_CHECK(shape == LossShape::NONE || shape == LossShape::BATCH || shape == LossShape::PER_EXAMPLE ||
               shape == LossShape::PER_OUTPUT || shape == LossShape::RAW);
    _network = network;
    _lossDataType = lossDataType;
    _lossWeight = normalizeLossWeight(lossWeight);
    _lossShape = lossShape;
    _initialized = true;
}

// The loss itself computes the raw loss; a shaper reduces it for the report unless the report is
// the raw loss itself (RAW) or there is none (NONE). Every tensor is made before anything is
// added, so the network's record of the loss knows its report.
void Loss::buildSupportLayersAndAddToNetwork() {
    KAVO_CHECK(_network != nullptr);
    std::vector<uint64_t> rawDimensions = getRawLossDimensions();
    // An empty list from the subclass means a scalar per example, stored as one dimension of size
    // 1.
    if (rawDimensions.empty())
        rawDimensions = {1};
    _lossShaperInput = Tensor(_lossDataType, rawDimensions);
    _featureInput = getLossInputTensors().front();
    _featureOutput = _lossShaperInput;
    std::unique_ptr<LossShaper> shaper;
    if (_lossShape == LossShape::RAW) {
        // No shaper is needed, since report and raw loss are one tensor. With NONE neither branch
        // runs and _lossTensor stays uninitialized, which getLoss relies on.
        _lossTensor = _lossShaperInput;
    } else if (_lossShape != LossShape::NONE) {
        LossShaper::Builder builder;
        builder.network(*_network);
        builder.lossInput(_lossShaperInput);
        if (_lossShape == LossShape::BATCH)
            builder.reportsBatchLoss();
        else if (_lossShape == LossShape::PER_EXAMPLE)
            builder.reportsPerExampleLoss();
        else
            builder.reportsPerOutputLoss();
        shaper = std::make_unique<LossShaper>(builder.construct());
        _lossTensor = shaper->getLossOutput();
    }
    // The loss goes in ahead of the shaper, which consumes the raw loss it produces.
    addToNetwork(_network);
    if (shaper)
        shaper->addToNetwork(_network);
}

}  // namespace Kavo
