/*
 * Implements what the four box IoU losses share; each concrete class supplies just a kind number
 * and a kind name. A builder hands its settings to populateAndAdd, which checks shapes, data type
 * and eps, fills the loss and adds it with its support layers to the network. Stamping later turns
 * those fields into the physical layer. Loaders registered during static initialization rebuild a
 * loss from the JSON that architectureJson writes, going through the same builders.
 */
#include "DeepLearning/Api/Layers/Loss/BoxIouLoss.h"

#include "DeepLearning/Api/Layers/Loss/LossLoading.h"
#include "DeepLearning/Api/Layers/Loss/LossShaper.h"
#include "DeepLearning/Api/Layers/Loss/LossStamping.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Loss/BoxIouLoss.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {

using KavoImplementation::addChecked;
using KavoImplementation::multiplyChecked;

// One loss per box: predictions [8, 4] give [8], and a single box [4] gives [1].
std::vector<uint64_t> BoxIouLoss::getRawLossDimensions() const {
    const std::vector<uint64_t> dimensions = _predictions.getDimensions();
    return dimensions.size() == 1 ? std::vector<uint64_t>{1} : std::vector<uint64_t>{dimensions[0]};
}

std::vector<Tensor> BoxIouLoss::getOutputsFromInput(Tensor inputTensor) {
    // The raw loss is released only once all loss inputs are connected. Until then the empty
    // result tells the caller that no output is ready yet.
    if (_numInputConnectionsMade == getLossInputTensors().size())
        return {getRawLoss()};
    return {};
}

uint64_t BoxIouLoss::getMemRequirementInBytes(uint32_t batchSize) const {
    bool overflowed = false;
    const Tensor reported = _lossTensor.isInitialized() ? _lossTensor : getRawLoss();
    uint64_t bytes = 0;
    // Shaper memory counts only when the report is reduced; a raw report has no shaper.
    if (needsLossShaper()) {
        LossShaper::Builder shaper;
        shaper.lossInput(reported).reportsBatchLoss();
        bytes = shaper.getFirstInstanceMemRequirementInBytes(batchSize, 0);
    }
    // Predictions count twice. With predictions and labels of 128 bytes each, a reported tensor of
    // 32 bytes and batch 2, this adds 2 * (256 + 128 + 32) = 832 bytes, plus the final 4.
    uint64_t perExample = multiplyChecked(2, _predictions.getTotalSizeInBytes(), overflowed);
    perExample = addChecked(perExample, _labels.getTotalSizeInBytes(), overflowed);
    perExample = addChecked(perExample, reported.getTotalSizeInBytes(), overflowed);
    bytes = addChecked(bytes, multiplyChecked(batchSize, perExample, overflowed), overflowed);
    bytes = addChecked(bytes, 4, overflowed);
    // An overflow reports the largest value, so a wrapped sum can't pass for a small requirement.
    return overflowed ? UINT64_MAX : bytes;
}

int BoxIouLoss::getConnectionType(Tensor tensor) const {
    if (tensor == _labels)
        return 4290;
    if (tensor == _predictions)
        return 4289;
    if (tensor == getRawLoss())
        return 0;
    KAVO_UNREACHABLE();
}

nlohmann::json BoxIouLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["kind"] = getKindName();
    j["box_format"] = "xyxy";
    j["eps"] = _eps;
    return j;
}

void BoxIouLoss::populateAndAdd(BoxIouLoss &loss, Network *network, Tensor predictions, Tensor labels, LossShape lossShape,
                                DataType lossDataType, float eps, std::optional<float> lossWeight) {
    const std::vector<uint64_t> dimensions = predictions.getDimensions();
    KAVO_CHECK((dimensions.size() == 1 && dimensions[0] == 4) || (dimensions.size() == 2 && dimensions[1] == 4));
    KAVO_CHECK(labels.getDimensions() == dimensions);
    KAVO_CHECK(lossDataType == DataType::FP16 || lossDataType == DataType::FP32);
    // This comparison also rejects NaN.
    KAVO_CHECK(eps > 0.0f);
    loss.setCommonFields(network, predictions, labels, lossDataType, lossWeight, lossShape);
    // Set before the loss is added, so the network never receives it with the default eps.
    loss._eps = eps;
    loss.buildSupportLayersAndAddToNetwork();
}

std::shared_ptr<KavoImplementation::Layer> BoxIouLoss::stamp(StampContext &context) const {
    KAVO_CHECK_TEXT(_initialized, "initialized");
    // The cast relies on getKind's numbers 0 to 3 matching the physical enum's values.
    const auto kind = static_cast<KavoImplementation::BoxIouLoss::Kind>(getKind());
    return std::make_shared<KavoImplementation::BoxIouLoss>(kind, lossLayerSettings(*this), _eps);
}

namespace {

template <class LossClass>
void registerBoxIouLoader(const std::string &typeName) {
    ArchitectureLoader::registerLayerLoader(Layer::toSnakeCase(typeName), [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        typename LossClass::Builder builder;
        builder.network(loader.network())
            .predictions(loader.tensor(requiredField(layer, "predictions")))
            .labels(loader.tensor(requiredField(layer, "labels")))
            .eps(loadedFloatField(layer, "eps"));
        setLoadedLossSettings(builder, layer);
        LossClass loss;
        builder.populate(loss);
        // Binding needs the loss that populate has just filled.
        loss.bindLoadedTensors(layer, loader);
    });
}

const bool boxIouLoadersRegistered = [] {
    registerBoxIouLoader<IoULoss>("IoULoss");
    registerBoxIouLoader<GIoULoss>("GIoULoss");
    registerBoxIouLoader<DIoULoss>("DIoULoss");
    registerBoxIouLoader<CIoULoss>("CIoULoss");
    return true;
}();

}  // namespace

}  // namespace Kavo
