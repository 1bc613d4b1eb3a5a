#pragma once

// What the API losses hand to their physical layers when a network is stamped.

#include <memory>

#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Implementation/Layers/Loss/ExpressionLoss.h"

namespace Kavo {

// The loss type, input count, raw-loss dimensions, data type and weight of a built loss.
KavoImplementation::LossLayer::Settings lossLayerSettings(const Loss &loss);

// The physical loss computing `definition`'s formula for a built loss.
std::shared_ptr<KavoImplementation::Layer> stampExpressionLoss(const Loss &loss, KavoImplementation::ExpressionLoss::Definition definition);

// The per-example dimensions as one flat axis: [d0 * d1 * ...].
std::vector<uint64_t> flatShape(const std::vector<uint64_t> &dimensions);

}  // namespace Kavo
