#pragma once

#include <atomic>
#include <memory>

namespace KavoImplementation {

// Mix-in of layers that apply dropout while training. The switch lives in a State shared by every
// copy of the layer (the caller's, the network's, and the physical layers stamped from it).
class TrainingDropoutControllable {
   public:
    struct State {
        std::atomic<bool> enabled{true};
    };

    TrainingDropoutControllable() : _trainingDropoutState(std::make_shared<State>()) {}
    virtual ~TrainingDropoutControllable() = default;

    void setTrainingDropoutEnabled(bool enabled) { _trainingDropoutState->enabled.store(enabled); }
    bool isTrainingDropoutEnabled() const { return _trainingDropoutState->enabled.load(); }
    const std::shared_ptr<State> &getTrainingDropoutState() const { return _trainingDropoutState; }

   protected:
    // A clone is another layer: it gets a switch of its own, starting in the same position.
    void detachTrainingDropoutState() {
        auto state = std::make_shared<State>();
        state->enabled.store(_trainingDropoutState->enabled.load());
        _trainingDropoutState = std::move(state);
    }

    std::shared_ptr<State> _trainingDropoutState;
};

}  // namespace KavoImplementation
