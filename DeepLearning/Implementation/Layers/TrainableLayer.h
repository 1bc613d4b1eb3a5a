#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Implementation/Layers/ParameterDeclaration.h"
#include "DeepLearning/Implementation/Layers/PhysicalParameter.h"
#include "DeepLearning/Implementation/Layers/SharedTrainingState.h"
#include "DeepLearning/Implementation/Optimizers/ParameterOptimizer.h"

namespace KavoImplementation {

class StampedNetwork;

// What a physical trainable layer takes from its API layer and its placement.
struct TrainableLayerSettings {
    // The frozen switch every copy of the API layer shares.
    std::shared_ptr<SharedTrainingState> sharedTrainingState;
    // The seed this layer's parameters are drawn from (each parameter mixes in its name).
    uint64_t parameterSeed = 0;
    // Updates the parameters that have no optimizer of their own; may be null.
    std::shared_ptr<ParameterOptimizer> defaultOptimizer;
    // The stamp the layer belongs to, which says what the current update is (epoch, learning
    // rate multiplier).
    StampedNetwork *stampedNetwork = nullptr;
};

// A physical layer with parameters. When compiled it creates each parameter's storage on the
// stamp's device (and a gradient when it trains) and enqueues the fill by its initializer.
//
// In a training pass the layer asks for the error of its outputs even when it sends none to its
// producers (lacksErrorOutput is false), because it needs that error for its parameter
// gradients. Backward work is split: the subclass computes its error outputs and, when the layer
// learns this pass, the parameter gradients (backPropagate); then this base enqueues each
// trainable, enabled parameter's update by its optimizer (its own, else the network default),
// followed by its constraints.
class TrainableLayer : public MultiConnectionLayer {
   public:
    TrainableLayer(uint32_t numInputs,
                   uint32_t numOutputs,
                   const ParameterDeclarations &parameters,
                   TrainableLayerSettings settings);

    bool lacksErrorOutput() const override { return false; }

    const std::vector<std::shared_ptr<PhysicalParameter>> &getParameters() const { return _parameters; }
    std::shared_ptr<PhysicalParameter> getParameter(const std::string &name) const;
    bool isTrainingFrozen() const { return _settings.sharedTrainingState && _settings.sharedTrainingState->frozen.load(); }
    // True when a training pass computes parameter gradients in this layer.
    bool learns() const;
    // Values (and optimizer states) of a saved network that replace the initializers' fills,
    // by parameter name; given by the placement before the layer is compiled.
    void setSavedParameters(std::map<std::string, Tensor> values, std::map<std::string, OptimizerState> optimizerStates) {
        _savedValues = std::move(values);
        _savedOptimizerStates = std::move(optimizerStates);
    }

   protected:
    void compileImpl() override;
    // After the parameters exist (subclasses prepare their computation here).
    virtual void compileTrainable() {}
    // The tensors deferred-storage parameters may inspect: the first input as "feature_input".
    virtual PhysicalParameter::StorageContext makeStorageContext() const;
    // (fanIn, fanOut) of a parameter for its initializer.
    virtual std::pair<uint64_t, uint64_t> getInitializerFans(const PhysicalParameter &parameter) const;

    void computeBackward(uint32_t batchSize) final;
    // Enqueues the error outputs and, with computeGradients, the gradients of the parameters
    // that train (those whose getGradient() is present and whose training is enabled).
    virtual void backPropagate(uint32_t batchSize, bool computeGradients) = 0;
    // True for a parameter whose gradient this pass must produce.
    bool needsGradient(const PhysicalParameter &parameter) const;

   private:
    void enqueueParameterUpdates();
    void refuseUnknownSavedParameter(const std::string &name, const std::string &what) const;

    std::vector<std::shared_ptr<PhysicalParameter>> _parameters;
    TrainableLayerSettings _settings;
    std::map<std::string, Tensor> _savedValues;
    std::map<std::string, OptimizerState> _savedOptimizerStates;
};

}  // namespace KavoImplementation
