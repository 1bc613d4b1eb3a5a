#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include <stdexcept>

namespace Kavo {

PlacedNetwork::PlacedNetwork(Network network,
                             std::vector<std::shared_ptr<KavoImplementation::StampedNetwork>> stampedNetworks,
                             bool inferenceOnly)
    : _network(std::move(network)),
      _stampedNetworks(std::move(stampedNetworks)),
      _inferenceOnly(inferenceOnly),
      _trainingDropoutEnabled(_network.isTrainingDropoutEnabled()) {}

std::map<std::string, KavoImplementation::Tensor> PlacedNetwork::inferLogical(const Batch &batch, uint64_t stampIndex) {
    if (stampIndex >= _stampedNetworks.size())
        throw std::out_of_range("PlacedNetwork.infer: stamp index " + std::to_string(stampIndex) + " is out of range; " +
                                "the network has " + std::to_string(_stampedNetworks.size()) + " stamps.");
    return _stampedNetworks[stampIndex]->infer(batch.getTensors());
}

void PlacedNetwork::setTrainingDropoutEnabled(bool enabled) {
    // Drain submitted work so that no batch runs half with the old setting.
    for (const std::shared_ptr<KavoImplementation::StampedNetwork> &stamp : _stampedNetworks)
        Stream(stamp->getStream()).synchronize();
    _trainingDropoutEnabled = enabled;
    _network.setTrainingDropoutEnabled(enabled);
}

Tensor PlacedNetwork::resolveApiTensor(const Tensor &tensor) const {
    std::optional<Tensor> own = _network.getApiTensorByOriginalId(tensor.getOriginalId());
    if (!own.has_value())
        throw std::invalid_argument("Tensor " + std::to_string(tensor.getId()) + " is not part of placed network " +
                                    getNetworkName() + ".");
    return own.value();
}

std::vector<Tensor> PlacedNetwork::resolveApiTensors(const std::vector<Tensor> &tensors) const {
    std::vector<Tensor> resolved;
    resolved.reserve(tensors.size());
    for (const Tensor &tensor : tensors)
        resolved.push_back(resolveApiTensor(tensor));
    return resolved;
}

bool PlacedNetwork::hasNetworkInput(const std::string &name) const {
    return !_stampedNetworks.empty() && _stampedNetworks[0]->hasNetworkInput(name);
}

std::vector<std::string> PlacedNetwork::getNetworkInputNames(uint64_t stampIndex) {
    return getStampedNetwork(stampIndex).getNetworkInputNames();
}

}  // namespace Kavo
