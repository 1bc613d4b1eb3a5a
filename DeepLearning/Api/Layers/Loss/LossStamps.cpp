// Stamping of the losses and the loss shaper.

#include "DeepLearning/Api/Layers/Loss/BinaryCrossEntropy.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"
#include "DeepLearning/Api/Layers/Loss/LossShaper.h"
#include "DeepLearning/Api/Layers/Loss/LossStamping.h"
#include "DeepLearning/Api/Network/StampContext.h"
#include "DeepLearning/Implementation/Layers/Loss/CrossEntropy.h"
#include "DeepLearning/Implementation/Layers/Loss/LossShaperLayer.h"

namespace Kavo {

// Reads everything through the getters of the finished loss, so the raw loss tensor must already
// have its dimensions when this is called.
KavoImplementation::LossLayer::Settings lossLayerSettings(const Loss &loss) {
    KavoImplementation::LossLayer::Settings settings;
    settings.lossType = loss.getLayerType();
    settings.numInputs = static_cast<uint32_t>(loss.getLossInputTensors().size());
    settings.rawLossDimensions = loss.getRawLoss().getDimensions();
    settings.lossDataType = loss.getLossDataType();
    settings.lossWeight = loss.getEffectiveLossWeight();
    return settings;
}

std::shared_ptr<KavoImplementation::Layer> stampExpressionLoss(const Loss &loss, KavoImplementation::ExpressionLoss::Definition definition) {
    return std::make_shared<KavoImplementation::ExpressionLoss>(lossLayerSettings(loss), std::move(definition));
}

// Multiplies the extents starting from 1: [3, 4] becomes [12], and an empty list becomes [1].
std::vector<uint64_t> flatShape(const std::vector<uint64_t> &dimensions) {
    uint64_t elements = 1;
    for (uint64_t extent : dimensions)
        elements *= extent;
    return {elements};
}

std::shared_ptr<KavoImplementation::Layer> BinaryCrossEntropy::stamp(StampContext &context) const {
    using KavoImplementation::CrossEntropy;
    // The last two arguments are where the categorical loss passes its class count and ignored
    // index; the binary loss passes 0 and no index.
    return std::make_shared<CrossEntropy>(CrossEntropy::Kind::BINARY, lossLayerSettings(*this), 0, std::nullopt);
}

std::shared_ptr<KavoImplementation::Layer> CategoricalCrossEntropy::stamp(StampContext &context) const {
    using KavoImplementation::CrossEntropy;
    // INDEX labels select the sparse kind; any other label type is handled as CATEGORICAL.
    const CrossEntropy::Kind kind = _labelType == LabelType::INDEX ? CrossEntropy::Kind::SPARSE : CrossEntropy::Kind::CATEGORICAL;
    return std::make_shared<CrossEntropy>(kind, lossLayerSettings(*this), _numClasses, _ignoreIndex);
}

std::shared_ptr<KavoImplementation::Layer> LossShaper::stamp(StampContext &context) const {
    // The namespace must be spelled out, since plain LossShaper here names the API class itself.
    // Only the output type is handed over, not the tensor shapes.
    return std::make_shared<KavoImplementation::LossShaper>(_outputLossType);
}

}  // namespace Kavo
