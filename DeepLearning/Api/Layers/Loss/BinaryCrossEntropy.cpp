/*
 * Builds the sigmoid cross-entropy loss and adds it to the network in one of two ways: with
 * support layers, or directly with its raw loss as output.
 */
#include "DeepLearning/Api/Layers/Loss/BinaryCrossEntropy.h"

#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

BinaryCrossEntropy BinaryCrossEntropy::Builder::build() {
    KAVO_LOSS_BUILDER_CHECK_REQUIRED();
    // The default is written into the builder itself, so it persists after build(). It also means
    // that raw mode needs an explicit PER_EXAMPLE shape, as BATCH filled in here fails the check
    // below.
    if (!_lossShape.has_value())
        _lossShape = LossShape::BATCH;
    const std::vector<uint64_t> predictionDimensions = _predictions->getDimensions();
    const std::vector<uint64_t> labelDimensions = _labels->getDimensions();
    KAVO_CHECK(!predictionDimensions.empty());
    // Shapes must match exactly, with no broadcasting: [4] against [4, 1] is refused.
    KAVO_CHECK(predictionDimensions == labelDimensions);
    if (!_lossDataType.has_value())
        _lossDataType = DataType::FP32;
    const DataType lossDataType = _lossDataType.value();
    KAVO_CHECK(lossDataType == DataType::FP32 || lossDataType == DataType::FP16);

    BinaryCrossEntropy binaryCrossEntropy;
    binaryCrossEntropy.setCommonFields(_network.value(), _predictions.value(), _labels.value(), lossDataType, _lossWeight,
                                       _lossShape.value());
    binaryCrossEntropy._rawLossAddedToNetwork = _rawLossAddedToNetwork.value_or(false);
    if (binaryCrossEntropy._rawLossAddedToNetwork) {
        KAVO_CHECK_TEXT(binaryCrossEntropy._lossShape == LossShape::PER_EXAMPLE, "binaryCrossEntropy.lossShape == LossShape::PER_EXAMPLE");
        // One raw loss value per prediction element. The same tensor serves as loss and feature
        // output, since no support layers follow.
        binaryCrossEntropy._lossShaperInput = Tensor(lossDataType, predictionDimensions);
        binaryCrossEntropy._lossTensor = binaryCrossEntropy._lossShaperInput;
        binaryCrossEntropy._featureInput = binaryCrossEntropy._predictions;
        binaryCrossEntropy._featureOutput = binaryCrossEntropy._lossShaperInput;
        binaryCrossEntropy.addToNetwork(_network.value());
    } else {
        binaryCrossEntropy.buildSupportLayersAndAddToNetwork();
    }
    return binaryCrossEntropy;
}

}  // namespace Kavo
