#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "DeepLearning/Api/Parameters/BoundParameter.h"
#include "DeepLearning/Api/Parameters/ParameterReference.h"
#include "DeepLearning/Api/Parameters/ParameterSpecification.h"
#include "DeepLearning/Implementation/Layers/SharedTrainingState.h"

namespace Kavo {

class PlacedNetwork;

// The parameters of a layer: their ParameterSpecifications in declaration order, found by name, and
// the training switch that every copy of the layer shares.
class Parameterizable {
   public:
    using SharedTrainingState = KavoImplementation::SharedTrainingState;

    Parameterizable() : _sharedTrainingState(std::make_shared<SharedTrainingState>()) {}
    Parameterizable(const Parameterizable &) = default;
    Parameterizable &operator=(const Parameterizable &) = default;
    virtual ~Parameterizable() = default;

    virtual std::vector<std::shared_ptr<ParameterSpecification>> getParameters() const { return _parameters; }
    bool hasParameter(const std::string &name) const { return _parameterIndexByName.count(name) != 0; }
    std::shared_ptr<ParameterSpecification> getParameter(const std::string &name) const;

    ParameterReference getParameterReference(const std::string &name) const;
    // trainingEnabledOnly keeps the parameters whose training starts enabled, and none while the
    // layer is frozen.
    std::vector<ParameterReference> getParameterReferences(bool trainableOnly, bool trainingEnabledOnly) const;
    BoundParameter getBoundParameter(PlacedNetwork *placedNetwork, const std::string &name) const;
    std::vector<BoundParameter> getBoundParameters(PlacedNetwork *placedNetwork) const;

    // The id parameter references name this object by (a layer's id).
    virtual uint64_t getParameterizableId() const = 0;
    // "FullyConnected layer 7", for messages.
    virtual std::string describeParameterizable() const = 0;

    const std::shared_ptr<SharedTrainingState> &getSharedTrainingState() const { return _sharedTrainingState; }

   protected:
    // Declares one more parameter; names are unique within the object.
    void addParameter(std::shared_ptr<ParameterSpecification> parameter);
    // A copy that is a new object (a clone) shares nothing mutable with its source.
    void detachSharedTrainingState() { _sharedTrainingState = std::make_shared<SharedTrainingState>(); }

    std::vector<std::shared_ptr<ParameterSpecification>> _parameters;
    std::unordered_map<std::string, size_t> _parameterIndexByName;
    uint64_t _parameterState = 0;
    std::shared_ptr<SharedTrainingState> _sharedTrainingState;
};

}  // namespace Kavo
