/*
 * Turns the settings collected by the CTC builder into a configured loss in the network, and gives
 * that loss its input list, memory estimate, saved JSON and runtime layer. Both the loader at the
 * end and any other caller go through populateAndAdd, which checks the inputs together, fills an
 * empty loss and then either adds it directly or lets the support layers do so. The keys
 * architectureJson writes are read back by the loader, so the two must change together.
 */
#include "DeepLearning/Api/Layers/Loss/CtcLoss.h"

#include "DeepLearning/Api/Layers/Loss/LossLoading.h"
#include "DeepLearning/Api/Layers/Utility/RaggedArchitecture.h"
#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {

using KavoImplementation::addChecked;
using KavoImplementation::multiplyChecked;

// The setters check each input by itself; the checks here are those that need the whole set. A
// failing one stops before `loss` or the network is touched.
void CtcLoss::Builder::populateAndAdd(CtcLoss &loss) {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_predictions.has_value());
    KAVO_CHECK(_labels.has_value());
    KAVO_CHECK(_inputLengths.has_value());
    const Tensor labelValues = _labels->getValues();
    const Tensor labelOffsets = _labels->getOffsets();
    // The ragged labels are split into values and offsets, which leaves four tensors and six
    // pairs; all six are compared so that no tensor plays two roles.
    KAVO_CHECK(_predictions.value() != labelValues);
    KAVO_CHECK(_predictions.value() != labelOffsets);
    KAVO_CHECK(_predictions.value() != _inputLengths.value());
    KAVO_CHECK(labelValues != labelOffsets);
    KAVO_CHECK(labelValues != _inputLengths.value());
    KAVO_CHECK(labelOffsets != _inputLengths.value());
    const std::vector<uint64_t> predictionDims = _predictions->getDimensions();
    KAVO_CHECK(predictionDims.size() == 2);
    KAVO_CHECK(predictionDims[0] > 0);
    // PER_OUTPUT is refused here as well as hidden in the builder, since each example has a single
    // loss value and nothing per output to report.
    const LossShape shape = lossShapeOrBatch();
    KAVO_CHECK(shape == LossShape::NONE || shape == LossShape::BATCH || shape == LossShape::PER_EXAMPLE || shape == LossShape::RAW);
    const DataType lossDataType = _lossDataType.value_or(DataType::FP32);
    KAVO_CHECK(lossDataType == DataType::FP32);

    // Has to precede the raw branch below, which reads loss._predictions. The label values stand
    // in as the common labels tensor, while the offsets stay reachable through
    // _labelsRaggedTensor.
    loss.setCommonFields(_network.value(), _predictions.value(), labelValues, lossDataType, _lossWeight, shape);
    loss._labelsRaggedTensor = _labels.value();
    loss._inputLengths = _inputLengths.value();
    loss._oobGradientMode = _oobGradientMode.value_or(OutOfBoundsGradients::ZERO);
    loss._rawLossAddedToNetwork = _rawLossAddedToNetwork.value_or(false);
    // One fp32 tensor of shape {1} is both the loss's output and the reported loss, so no support
    // layers are built. RAW without the flag, or the flag with another shape, takes the ordinary
    // path below.
    if (shape == LossShape::RAW && loss._rawLossAddedToNetwork) {
        loss._lossShaperInput = Tensor(DataType::FP32, {1});
        loss._lossTensor = loss._lossShaperInput;
        loss._featureInput = loss._predictions;
        loss._featureOutput = loss._lossShaperInput;
        loss.addToNetwork(_network.value());
        return;
    }
    loss.buildSupportLayersAndAddToNetwork();
}

std::vector<Tensor> CtcLoss::getLossInputTensors() const {
    return {_predictions, _labelsRaggedTensor.getValues(), _labelsRaggedTensor.getOffsets(), _inputLengths};
}

std::optional<std::string> CtcLoss::getOwnInputTensorName(Tensor tensor) const {
    // The isInitialized tests keep a default-constructed loss from being asked for offsets it
    // lacks. The logits and label values get nullopt because they have no name of their own here.
    if (_labelsRaggedTensor.isInitialized() && tensor == _labelsRaggedTensor.getOffsets())
        return "label_offsets";
    if (_inputLengths.isInitialized() && tensor == _inputLengths)
        return "input_lengths";
    return std::nullopt;
}

// The logits and their error, the input lengths and the raw loss per example, plus the packed
// labels and their offsets once (their tensors already span the batch).
uint64_t CtcLoss::getMemRequirementInBytes(uint32_t batchSize) const {
    // One flag runs through all the arithmetic and is read once at the end. With fp32 logits [50,
    // 30], an example needs 2 * 6000 + 4 + 4 = 12008 bytes, so a batch of 32 needs 384256 plus the
    // labels. On overflow the result is UINT64_MAX, not a small wrapped number that would look
    // affordable.
    bool overflowed = false;
    uint64_t perExample = multiplyChecked(2, _predictions.getTotalSizeInBytes(), overflowed);
    perExample = addChecked(perExample, _inputLengths.getTotalSizeInBytes(), overflowed);
    perExample = addChecked(perExample, getRawLoss().getTotalSizeInBytes(), overflowed);
    uint64_t bytes = multiplyChecked(perExample, batchSize, overflowed);
    bytes = addChecked(bytes, _labelsRaggedTensor.getValues().getTotalSizeInBytes(), overflowed);
    bytes = addChecked(bytes, _labelsRaggedTensor.getOffsets().getTotalSizeInBytes(), overflowed);
    return overflowed ? UINT64_MAX : bytes;
}

nlohmann::json CtcLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    describeRaggedInput(j, _labelsRaggedTensor);
    j["input_lengths"] = _inputLengths.architectureJson();
    j["out_of_bounds_gradients"] = _oobGradientMode == OutOfBoundsGradients::SKIP ? "skip" : "zero";
    j["raw_loss_added_to_network"] = _rawLossAddedToNetwork;
    return j;
}

std::shared_ptr<KavoImplementation::Layer> CtcLoss::stamp(StampContext &context) const {
    return std::make_shared<KavoImplementation::CtcLoss>(getEffectiveLossWeight(), _oobGradientMode);
}

namespace {

// The constant exists for its initializer, which registers the loader for "ctc_loss" during static
// initialization.
const bool ctcLossLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "ctc_loss", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        const Tensor values = loader.tensor(requiredField(layer, "labels"));
        // An empty result means the layer was saved without row offsets, and the label values
        // alone cannot be divided into sequences.
        const std::optional<RaggedTensor> labels = loadRaggedInput(layer, loader, values);
        if (!labels.has_value())
            throw std::runtime_error("Saved network architecture: layer ctc_loss lacks the field \"ragged_offsets\".");
        CtcLoss::Builder builder;
        builder.network(loader.network())
            .predictions(loader.tensor(requiredField(layer, "predictions")))
            .labels(labels.value())
            .inputLengths(loader.tensor(requiredField(layer, "input_lengths")));
        const nlohmann::json &mode = requiredField(layer, "out_of_bounds_gradients");
        if (mode == "skip")
            builder.skipOutOfBoundsGradients();
        else if (mode == "zero")
            builder.zeroOutOfBoundsGradients();
        else
            throw std::runtime_error("Saved network architecture: \"" + mode.dump() + "\" is not a CTC out-of-bounds gradient mode.");
        // The setter takes no argument and can only switch the flag on, so a saved false is
        // expressed by not calling it.
        if (loadedBoolField(layer, "raw_loss_added_to_network"))
            builder.rawLossAddedToNetwork();
        setLoadedLossSettings(builder, layer);
        // The loss is filled in place because bindLoadedTensors needs the same object after
        // populateAndAdd has given it its tensors.
        CtcLoss loss;
        builder.populateAndAdd(loss);
        loss.bindLoadedTensors(layer, loader);
    });

}  // namespace

}  // namespace Kavo
