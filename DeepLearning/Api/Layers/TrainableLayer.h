#pragma once

#include <atomic>
#include <memory>

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Parameters/Parameterizable.h"

namespace Kavo {

// A layer with trainable parameters. Whether training is frozen is state shared by every copy of
// the layer, so freezing through any handle (the caller's, the network's, or a placed network's)
// freezes the layer, also while it trains.
class TrainableLayer : public MultiConnectionLayer, public Parameterizable {
   public:
    TrainableLayer() = default;

    void freezeTraining() { _sharedTrainingState->frozen.store(true); }
    void unfreezeTraining() { _sharedTrainingState->frozen.store(false); }
    bool isTrainingFrozen() const { return _sharedTrainingState->frozen.load(); }

    uint64_t getParameterizableId() const override { return getId(); }
    std::string describeParameterizable() const override { return getLayerType() + " layer " + std::to_string(getId()); }

    // Called on a clone (a new layer made from this one): it gets switches of its own.
    void detachSharedState() { detachSharedTrainingState(); }
};

}  // namespace Kavo
