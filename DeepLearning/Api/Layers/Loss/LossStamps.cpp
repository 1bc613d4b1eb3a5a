// Stamping of the losses and the loss shaper.

#include <stdexcept>

#include "DeepLearning/Api/Layers/Loss/BinaryCrossEntropy.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"
#include "DeepLearning/Api/Layers/Loss/LossShaper.h"
#include "DeepLearning/Api/Network/StampContext.h"

namespace Kavo {
namespace {

[[noreturn]] void notYetPlaceable(const Layer &layer) {
    throw std::runtime_error(layer.getLayerType() + " layer " + std::to_string(layer.getId()) +
                             " cannot be placed yet: its computation runs on the expression engine, which this build "
                             "does not include.");
}

}  // namespace

std::shared_ptr<KavoImplementation::Layer> BinaryCrossEntropy::stamp(StampContext &context) const { notYetPlaceable(*this); }
std::shared_ptr<KavoImplementation::Layer> CategoricalCrossEntropy::stamp(StampContext &context) const { notYetPlaceable(*this); }
std::shared_ptr<KavoImplementation::Layer> LossShaper::stamp(StampContext &context) const { notYetPlaceable(*this); }

}  // namespace Kavo
