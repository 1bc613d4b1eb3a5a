/*
 * Builds and describes softmax cross-entropy for dense labels and for class indices. The builder's
 * populateAndAdd validates the shapes and types for the given label type, copies its settings into
 * the loss, and then takes one of two routes: support layers compute and report the loss, or the
 * loss adds itself alone with a raw report. The label type steers both that choice and the raw
 * loss shape, so it has to be set before either is asked for. The sparse class adds the optional
 * mask as an input and makes its own memory estimate.
 */
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"

#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {

using KavoImplementation::addChecked;
using KavoImplementation::multiplyChecked;

// Compares shapes only; labels and masks both go through it. Predictions [7, 10] accept [7] or [7,
// 1], while predictions [10] accept just [1].
bool CategoricalCrossEntropy::sparseLabelDimensionsMatchPredictionPrefix(const std::vector<uint64_t> &labelDimensions,
                                                                        const std::vector<uint64_t> &predictionDimensions) {
    if (predictionDimensions.empty())
        return false;
    // Handled apart because the prefix is empty here, and the general comparison below would then
    // also accept labels without dimensions.
    if (predictionDimensions.size() == 1)
        return labelDimensions == std::vector<uint64_t>{1};
    const std::vector<uint64_t> prefix(predictionDimensions.begin(), predictionDimensions.end() - 1);
    if (labelDimensions == prefix)
        return true;
    std::vector<uint64_t> withSingleton = prefix;
    withSingleton.push_back(1);
    return labelDimensions == withSingleton;
}

bool CategoricalCrossEntropy::usesSupportLayers() const {
    // Each label type looks at its own option, so setting the other type's option doesn't change
    // the result. Only a raw report together with the matching option avoids support layers.
    const bool option = _labelType == LabelType::INDEX ? _logitsNativeLossAddedToNetwork : _softmaxAddedToNetwork;
    return !(_lossShape == LossShape::RAW && option);
}

std::vector<uint64_t> CategoricalCrossEntropy::getRawLossDimensions() const {
    std::vector<uint64_t> dimensions = _predictions.getDimensions();
    if (_labelType == LabelType::INDEX) {
        // The class dimension goes away because index labels yield one loss per position: [7, 10]
        // becomes [7], and [10] becomes [1] rather than an empty shape. Predictions must have at
        // least one dimension, which the builder checks.
        dimensions.pop_back();
        if (dimensions.empty())
            dimensions = {1};
    }
    return dimensions;
}

void CategoricalCrossEntropy::Builder::populateAndAdd(CategoricalCrossEntropy &loss,
                                                      LabelType labelType,
                                                      std::optional<uint32_t> sparseNumClasses) {
    KAVO_LOSS_BUILDER_CHECK_REQUIRED();
    KAVO_CHECK(labelType == LabelType::INDEX || labelType == LabelType::ONE_HOT);
    const std::vector<uint64_t> predictionDimensions = _predictions->getDimensions();
    const std::vector<uint64_t> labelDimensions = _labels->getDimensions();
    // With a single class softmax is 1 whatever the logit, so there would be nothing to learn.
    KAVO_CHECK(!predictionDimensions.empty() && predictionDimensions.back() > 1);
    uint32_t numClasses = 0;
    if (labelType == LabelType::ONE_HOT) {
        KAVO_CHECK(predictionDimensions == labelDimensions);
        numClasses = static_cast<uint32_t>(predictionDimensions.back());
    } else {
        KAVO_CHECK(sparseLabelDimensionsMatchPredictionPrefix(labelDimensions, predictionDimensions));
        const DataType labelDataType = _labels->getDataType();
        KAVO_CHECK(labelDataType == DataType::UINT8 || labelDataType == DataType::UINT16 || labelDataType == DataType::UINT32);
        KAVO_CHECK(sparseNumClasses.has_value());
        KAVO_CHECK(sparseNumClasses.value() > 1);
        // The caller's class count has to agree with the tensor: predictions [7, 10] require
        // exactly 10.
        KAVO_CHECK(predictionDimensions.back() == sparseNumClasses.value());
        if (_mask.has_value()) {
            KAVO_CHECK(sparseLabelDimensionsMatchPredictionPrefix(_mask->getDimensions(), predictionDimensions));
            const DataType maskDataType = _mask->getDataType();
            KAVO_CHECK(maskDataType == DataType::BOOLEAN || maskDataType == DataType::UINT8 || maskDataType == DataType::FP16 ||
                       maskDataType == DataType::FP32);
            KAVO_CHECK(_mask.value() != _predictions.value() && _mask.value() != _labels.value());
        }
        numClasses = sparseNumClasses.value();
    }

    // Defaults are written back into the builder, so its fields hold the values the loss was built
    // with.
    if (!_lossDataType.has_value())
        _lossDataType = DataType::FP32;
    const DataType lossDataType = _lossDataType.value();
    KAVO_CHECK(lossDataType == DataType::FP32 || lossDataType == DataType::FP16);
    if (!_lossShape.has_value())
        _lossShape = LossShape::BATCH;

    CategoricalCrossEntropy &categoricalCrossEntropy = loss;
    categoricalCrossEntropy._numClasses = numClasses;
    categoricalCrossEntropy._softmaxAddedToNetwork = _softmaxAddedToNetwork.value_or(false);
    categoricalCrossEntropy._logitsNativeLossAddedToNetwork = _logitsNativeLossAddedToNetwork.value_or(false);
    // An ignored class and a mask carry over for index labels only; dense labels clear both.
    categoricalCrossEntropy._ignoreIndex = labelType == LabelType::INDEX ? _ignoreIndex : std::nullopt;
    categoricalCrossEntropy._mask = labelType == LabelType::INDEX ? _mask : std::nullopt;
    // The logits stay uninitialized without either option, and the sparse class's getPredictions
    // then falls back to _predictions.
    if (categoricalCrossEntropy._softmaxAddedToNetwork || categoricalCrossEntropy._logitsNativeLossAddedToNetwork)
        categoricalCrossEntropy._logits = _predictions.value();
    categoricalCrossEntropy.setCommonFields(_network.value(), _predictions.value(), _labels.value(), lossDataType, _lossWeight,
                                            _lossShape.value());
    // Must come before usesSupportLayers and getRawLossDimensions are called below, as both branch
    // on it; the field otherwise still holds its ONE_HOT default.
    categoricalCrossEntropy._labelType = labelType;

    if (categoricalCrossEntropy.usesSupportLayers()) {
        categoricalCrossEntropy.buildSupportLayersAndAddToNetwork();
        return;
    }
    // The base usesSupportLayers returns false only for a raw report, but it is virtual, so this
    // holds overrides to the same rule.
    KAVO_CHECK_TEXT(categoricalCrossEntropy._lossShape == LossShape::RAW, "categoricalCrossEntropy.lossShape == LossShape::RAW");
    // With no shaper in between, one tensor serves as shaper input, reported loss and feature
    // output.
    categoricalCrossEntropy._lossShaperInput = Tensor(lossDataType, categoricalCrossEntropy.getRawLossDimensions());
    categoricalCrossEntropy._lossTensor = categoricalCrossEntropy._lossShaperInput;
    categoricalCrossEntropy._featureInput = categoricalCrossEntropy._predictions;
    categoricalCrossEntropy._featureOutput = categoricalCrossEntropy._lossShaperInput;
    categoricalCrossEntropy.addToNetwork(_network.value());
}

nlohmann::json CategoricalCrossEntropy::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["label_type"] = _labelType == LabelType::INDEX ? "index" : "one_hot";
    j["num_classes"] = _numClasses;
    // A missing ignore index is written as null, whereas a missing mask leaves its key out.
    j["ignore_index"] = _ignoreIndex.has_value() ? nlohmann::json(_ignoreIndex.value()) : nlohmann::json();
    if (_mask.has_value())
        j["mask"] = _mask->architectureJson();
    return j;
}

// A mask counts as a further loss input, making three instead of two.
std::vector<Tensor> SparseCategoricalCrossEntropy::getLossInputTensors() const {
    std::vector<Tensor> inputs = {getPredictions(), _labels};
    if (_mask.has_value())
        inputs.push_back(_mask.value());
    return inputs;
}

// Tensors that match none of the inputs, the raw loss among them, get 0 instead of an error.
int SparseCategoricalCrossEntropy::getConnectionType(Tensor tensor) const {
    getRawLoss();
    if (_mask.has_value() && tensor == _mask.value())
        return 9341;
    if (tensor == _labels)
        return 4290;
    if (tensor == getPredictions())
        return 4289;
    if (_exampleWeights.has_value() && tensor == _exampleWeights.value())
        return 4290;
    return 0;
}

// For labels of 4 bytes, predictions of 40, a raw loss of 4 and batch 32, the result is 32 * (4 +
// 80 + 4) + 4 = 2820 bytes. Example weights add their size per example, and an overflow at any
// step yields UINT64_MAX.
uint64_t SparseCategoricalCrossEntropy::getMemRequirementInBytes(uint32_t batchSize) const {
    bool overflowed = false;
    uint64_t perExample = addChecked(_labels.getTotalSizeInBytes(), multiplyChecked(2, _predictions.getTotalSizeInBytes(), overflowed),
                                     overflowed);
    if (_exampleWeights.has_value())
        perExample = addChecked(perExample, _exampleWeights->getTotalSizeInBytes(), overflowed);
    perExample = addChecked(perExample, getRawLoss().getTotalSizeInBytes(), overflowed);
    const uint64_t bytes = addChecked(multiplyChecked(batchSize, perExample, overflowed), 4, overflowed);
    return overflowed ? UINT64_MAX : bytes;
}

}  // namespace Kavo
