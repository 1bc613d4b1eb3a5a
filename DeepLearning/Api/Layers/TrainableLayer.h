#pragma once

#include <atomic>
#include <memory>

#include "DeepLearning/Api/Layers/Layer.h"

namespace Kavo {

// A layer with trainable parameters. Whether training is frozen is state shared by every copy of
// the layer, so freezing through any handle (the caller's or the network's) freezes the layer.
class TrainableLayer : public MultiConnectionLayer {
   public:
    struct SharedTrainingState {
        std::atomic<bool> frozen{false};
    };

    TrainableLayer() : _sharedTrainingState(std::make_shared<SharedTrainingState>()) {}

    void freezeTraining() { _sharedTrainingState->frozen.store(true); }
    void unfreezeTraining() { _sharedTrainingState->frozen.store(false); }
    bool isTrainingFrozen() const { return _sharedTrainingState->frozen.load(); }

   protected:
    std::shared_ptr<SharedTrainingState> _sharedTrainingState;
};

}  // namespace Kavo
