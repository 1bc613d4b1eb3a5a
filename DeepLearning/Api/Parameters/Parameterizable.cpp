/*
 * Keeps a layer's parameter specifications in declaration order, with a map from name to position
 * beside them. Lookups go through the map, while listings walk the vector. Turning a parameter
 * into a bound one takes two steps: a reference is made from the object's id and the parameter's
 * name, and the placed network then resolves it.
 */
#include "DeepLearning/Api/Parameters/Parameterizable.h"

#include <stdexcept>

#include "DeepLearning/Api/Network/PlacedNetwork.h"

namespace Kavo {
namespace {

std::string quotedNames(const std::vector<std::shared_ptr<ParameterSpecification>> &parameters) {
    std::string names;
    for (const std::shared_ptr<ParameterSpecification> &parameter : parameters)
        names += (names.empty() ? "'" : ", '") + parameter->getName() + "'";
    return names.empty() ? "<none>" : names;
}

}  // namespace

void Parameterizable::addParameter(std::shared_ptr<ParameterSpecification> parameter) {
    KAVO_CHECK(parameter != nullptr);
    // Checked before either container changes, so a rejected duplicate leaves both as they were.
    if (hasParameter(parameter->getName()))
        throw std::invalid_argument(describeParameterizable() + " already has a parameter named '" + parameter->getName() + "'.");
    // The size before the push is the new parameter's position: 0 for the first, 1 for the second.
    // Pushing first would store an index one too high.
    _parameterIndexByName.emplace(parameter->getName(), _parameters.size());
    _parameters.push_back(std::move(parameter));
}

std::shared_ptr<ParameterSpecification> Parameterizable::getParameter(const std::string &name) const {
    auto it = _parameterIndexByName.find(name);
    if (it == _parameterIndexByName.end())
        throw std::invalid_argument(describeParameterizable() + " has no parameter named '" + name +
                                    "'; its parameters are " + quotedNames(_parameters) + ".");
    return _parameters[it->second];
}

ParameterReference Parameterizable::getParameterReference(const std::string &name) const {
    // Going through getParameter makes an unknown name throw here, with the known names listed,
    // before any reference exists.
    return ParameterReference(getParameterizableId(), getParameter(name)->getName());
}

std::vector<ParameterReference> Parameterizable::getParameterReferences(bool trainableOnly, bool trainingEnabledOnly) const {
    std::vector<ParameterReference> references;
    // The frozen flag is shared by the layer's copies, so freezing through one copy empties this
    // result for the others too, unless a copy was detached.
    if (trainingEnabledOnly && _sharedTrainingState->frozen.load())
        return references;
    for (const std::shared_ptr<ParameterSpecification> &parameter : _parameters) {
        // The two filters are independent; a parameter must pass each one that is switched on.
        if (trainableOnly && !parameter->isTrainable())
            continue;
        if (trainingEnabledOnly && !parameter->isTrainingInitiallyEnabled())
            continue;
        references.emplace_back(getParameterizableId(), parameter->getName());
    }
    return references;
}

BoundParameter Parameterizable::getBoundParameter(PlacedNetwork *placedNetwork, const std::string &name) const {
    KAVO_CHECK(placedNetwork != nullptr);
    return placedNetwork->resolveParameterReference(getParameterReference(name));
}

std::vector<BoundParameter> Parameterizable::getBoundParameters(PlacedNetwork *placedNetwork) const {
    KAVO_CHECK(placedNetwork != nullptr);
    std::vector<BoundParameter> bound;
    // The result keeps declaration order, so entry i belongs to _parameters[i].
    for (const std::shared_ptr<ParameterSpecification> &parameter : _parameters)
        bound.push_back(placedNetwork->resolveParameterReference(ParameterReference(getParameterizableId(), parameter->getName())));
    return bound;
}

}  // namespace Kavo
