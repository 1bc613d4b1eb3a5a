#pragma once

// A training program: ordered steps, each running some phases of a network and updating some of
// its parameters with an optimizer, every batch.
//
// Per training batch the trainer runs every step of the compiled program in order, each
// repeatCount times: a training pass over the batch (forward, losses, backward) that updates only
// the step's parameters, with the step's optimizer for those parameters that have none of their
// own. A step whose phases are all disabled does nothing and is left out of the compilation; a
// step listing no phase runs the whole network.
//
// JSON forms are versioned documents of our own. Networks, optimizers and archives are not
// serialized: a deserialized phase keeps its network's name and a deserialized step its
// optimizer's class name, so that their JSON is the same text again, but neither has a live
// network or optimizer.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeepLearning/Api/Parameters/BoundParameter.h"
#include "DeepLearning/Api/Parameters/ParameterReference.h"
#include "DeepLearning/Api/Tensor/Tensor.h"

namespace Kavo {

// The archive of a saved training session, from which phases restore their networks.
class TarReader;

class Network;
class Optimizer;
class PlacedNetwork;

// Feeds one network input from one batch field.
class TrainingInputBinding {
   public:
    TrainingInputBinding() = default;
    // Both names must be non-empty (std::invalid_argument).
    TrainingInputBinding(std::string networkInputName, std::string batchInputName);

    const std::string &getNetworkInputName() const { return _networkInputName; }
    const std::string &getBatchInputName() const { return _batchInputName; }
    bool isInitialized() const { return _initialized; }

    nlohmann::json architectureJson() const;
    std::string architectureJsonString() const { return architectureJson().dump(); }
    static TrainingInputBinding deserialize(const nlohmann::json &j);

    bool operator==(const TrainingInputBinding &other) const {
        return _networkInputName == other._networkInputName && _batchInputName == other._batchInputName &&
               _initialized == other._initialized;
    }

   private:
    std::string _networkInputName;
    std::string _batchInputName;
    bool _initialized = false;
};

// A named, switchable part of the work on one network; its outputs are the network's outputs.
class TrainingPhase {
   public:
    TrainingPhase() = default;
    // The name must be non-empty; the network may be empty.
    TrainingPhase(std::string name, std::shared_ptr<Network> network, bool enabled);

    const std::string &getName() const { return _name; }
    const std::shared_ptr<Network> &getNetwork() const { return _network; }
    // The network's name, also for a phase restored without its network.
    const std::string &getNetworkName() const { return _networkName; }
    // The tensors of the network's outputs, by output name.
    const std::map<std::string, Tensor> &getOutputs() const { return _outputs; }
    bool isEnabled() const { return _enabled; }
    void setEnabled(bool enabled) { _enabled = enabled; }
    void enable() { _enabled = true; }
    void disable() { _enabled = false; }
    bool isInitialized() const { return _initialized; }

    nlohmann::json architectureJson() const;
    std::string architectureJsonString() const { return architectureJson().dump(); }
    static TrainingPhase deserialize(const nlohmann::json &j, std::shared_ptr<TarReader> archive);

   private:
    std::string _name;
    std::shared_ptr<Network> _network;
    std::string _networkName;
    std::map<std::string, Tensor> _outputs;
    // The outputs' names, also for a phase restored without its network.
    std::vector<std::string> _outputNames;
    bool _enabled = true;
    bool _initialized = false;
};

class TrainingStep {
   public:
    enum class GradientClearPolicy : int32_t { CLEAR_BEFORE_STEP = 0, ACCUMULATE = 1 };

    TrainingStep() = default;
    // std::invalid_argument for an empty name, an empty phase handle, two phases of one name, an
    // uninitialized parameter reference or binding, two bindings of one network input, or a
    // repeat count of 0.
    TrainingStep(std::string name,
                 std::vector<std::shared_ptr<TrainingPhase>> phases,
                 std::shared_ptr<Optimizer> optimizer,
                 std::vector<ParameterReference> updateParameters,
                 uint32_t repeatCount,
                 GradientClearPolicy gradientClearPolicy,
                 std::vector<TrainingInputBinding> inputBindings,
                 bool enabled);

    const std::string &getName() const { return _name; }
    const std::vector<std::shared_ptr<TrainingPhase>> &getPhases() const { return _phases; }
    const std::shared_ptr<Optimizer> &getOptimizer() const { return _optimizer; }
    // Empty stands for every trainable parameter (see TrainingProgram::compile).
    const std::vector<ParameterReference> &getUpdateParameters() const { return _updateParameters; }
    const std::vector<TrainingInputBinding> &getInputBindings() const { return _inputBindings; }
    uint32_t getRepeatCount() const { return _repeatCount; }
    GradientClearPolicy getGradientClearPolicy() const { return _gradientClearPolicy; }
    bool isEnabled() const { return _enabled; }
    void setEnabled(bool enabled) { _enabled = enabled; }
    void enable() { _enabled = true; }
    void disable() { _enabled = false; }
    bool isInitialized() const { return _initialized; }

    // The names of the enabled phases, in order.
    std::vector<std::string> getActivePhaseNames() const;
    // True when the step names the parameter, or names none (then it updates every trainable one).
    bool updatesParameter(const ParameterReference &parameter) const;

    nlohmann::json architectureJson() const;
    std::string architectureJsonString() const { return architectureJson().dump(); }
    static TrainingStep deserialize(const nlohmann::json &j, std::shared_ptr<TarReader> archive, Network *network);

    static const char *gradientClearPolicyName(GradientClearPolicy policy);

   private:
    std::string _name;
    std::vector<std::shared_ptr<TrainingPhase>> _phases;
    std::shared_ptr<Optimizer> _optimizer;
    // The optimizer's class name of a step restored from JSON without its optimizer.
    std::optional<std::string> _optimizerClassName;
    std::vector<ParameterReference> _updateParameters;
    std::vector<TrainingInputBinding> _inputBindings;
    uint32_t _repeatCount = 1;
    GradientClearPolicy _gradientClearPolicy = GradientClearPolicy::CLEAR_BEFORE_STEP;
    bool _enabled = true;
    bool _initialized = false;
};

// One step of a program compiled against a placed network.
struct StepExecutable {
    std::string name;
    // The output tensors of the active phases, and the loss tensors of the network.
    std::vector<Tensor> phaseOutputs;
    std::vector<Tensor> lossTensors;
    std::vector<std::string> activePhaseNames;
    std::shared_ptr<Optimizer> optimizer;
    std::vector<ParameterReference> updateParameterReferences;
    std::vector<BoundParameter> resolvedUpdateParameters;
    std::vector<TrainingInputBinding> inputBindings;
    // One binding per network input of the placed network, in the order of the input names: the
    // step's own, else the input fed by the batch field of its own name.
    std::vector<TrainingInputBinding> resolvedInputBindings;
    // The batch fields the resolved bindings read, in ascending order.
    std::vector<std::string> requiredBatchInputNames;
    uint32_t repeatCount = 1;
    TrainingStep::GradientClearPolicy gradientClearPolicy = TrainingStep::GradientClearPolicy::CLEAR_BEFORE_STEP;
    bool initialized = false;

    nlohmann::json architectureJson() const;
    std::string architectureJsonString() const { return architectureJson().dump(); }
};

class TrainingProgram {
   public:
    TrainingProgram() = default;
    // std::invalid_argument for an empty step handle or two steps of one name.
    explicit TrainingProgram(std::vector<std::shared_ptr<TrainingStep>> steps);

    void addStep(std::shared_ptr<TrainingStep> step);
    const std::vector<std::shared_ptr<TrainingStep>> &getSteps() const { return _steps; }
    uint64_t getNumSteps() const { return _steps.size(); }
    // std::out_of_range past the last step.
    std::shared_ptr<TrainingStep> getStepReference(uint64_t index) const;
    bool isInitialized() const { return _initialized; }

    // The executables of the enabled steps that have an enabled phase (or list none), in program
    // order. With
    // resolveEmptyUpdateParametersAsAllTrainable, a step naming no parameter updates every
    // trainable parameter of the placed network; otherwise it updates none. std::invalid_argument
    // when a phase belongs to another network, a parameter or a bound input is not the placed
    // network's.
    std::vector<StepExecutable> compile(const PlacedNetwork &placedNetwork, bool resolveEmptyUpdateParametersAsAllTrainable) const;

    nlohmann::json architectureJson() const;
    std::string architectureJsonString() const { return architectureJson().dump(); }
    static TrainingProgram deserialize(const nlohmann::json &j, std::shared_ptr<TarReader> archive, Network *network);

   private:
    std::vector<std::shared_ptr<TrainingStep>> _steps;
    bool _initialized = false;
};

}  // namespace Kavo
