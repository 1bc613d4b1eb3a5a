#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/Parameters/ParameterReference.h"
#include "DeepLearning/Implementation/Layers/PhysicalParameter.h"

namespace Kavo {

// One parameter of a placed network, across all of its stamps. Copies share one state, so
// switching training through any copy switches it for the placed network.
class BoundParameter {
   public:
    struct State {
        ParameterReference reference;
        bool trainable = true;
        bool hasOptimizer = false;
        // The flag every stamp's physical parameter reads.
        std::shared_ptr<std::atomic<bool>> trainingEnabled;
        // One physical parameter per stamp, in stamp order.
        std::vector<std::shared_ptr<KavoImplementation::PhysicalParameter>> stamps;
    };

    BoundParameter() = default;
    explicit BoundParameter(std::shared_ptr<State> state) : _state(std::move(state)) {}

    bool isInitialized() const { return _state != nullptr; }
    const std::string &getName() const { return state().reference.getParameterName(); }
    const ParameterReference &getReference() const { return state().reference; }
    bool isTrainable() const { return state().trainable; }
    bool isTrainingEnabled() const { return state().trainingEnabled->load(); }
    void setTrainingEnabled(bool enabled) { state().trainingEnabled->store(enabled); }
    bool hasOptimizer() const { return state().hasOptimizer; }

    uint32_t getNumStamps() const { return static_cast<uint32_t>(state().stamps.size()); }
    // The parameter's storage on one stamp (a handle on the stamp's memory).
    const KavoImplementation::Tensor &getStorage(uint64_t stampIndex) const { return physical(stampIndex).getStorage(); }
    // Waits until the work queued on the parameter of one stamp (its fill, its updates) has run,
    // so that its storage can be read on any stream.
    void synchronize(uint64_t stampIndex) const { physical(stampIndex).synchronize(); }
    // The gradient of the latest training pass on one stamp, when the parameter trains.
    const std::optional<KavoImplementation::Tensor> &getGradient(uint64_t stampIndex) const {
        return physical(stampIndex).getGradient();
    }
    KavoImplementation::PhysicalParameter &physical(uint64_t stampIndex) const;

   private:
    State &state() const {
        KAVO_CHECK_TEXT(_state != nullptr, "initialized");
        return *_state;
    }
    std::shared_ptr<State> _state;
};

}  // namespace Kavo
