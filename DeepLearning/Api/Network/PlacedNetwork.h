#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "DeepLearning/Api/Network/Batch.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Parameters/BoundParameter.h"
#include "DeepLearning/Implementation/Layers/StampedNetwork.h"

namespace Kavo {

// A network stamped onto devices, once or several times. It keeps its own copy of the network
// description, so later changes to the API network do not affect it.
class PlacedNetwork {
   public:

    PlacedNetwork(Network network, std::vector<std::shared_ptr<KavoImplementation::StampedNetwork>> stampedNetworks,
                  bool inferenceOnly);
    virtual std::string getNetworkName() const { return _network.getNetworkName(); }
    virtual ~PlacedNetwork() = default;
    PlacedNetwork(const PlacedNetwork &) = default;

    uint32_t getNumStamps() const { return static_cast<uint32_t>(_stampedNetworks.size()); }
    KavoImplementation::StampedNetwork &getStampedNetwork(uint64_t i) {
        const uint64_t stampedNetworksSize = _stampedNetworks.size();
        KAVO_CHECK_TEXT(i < stampedNetworksSize, "i < stampedNetworks.size()");
        return *_stampedNetworks[i];
    }
    const std::vector<std::shared_ptr<KavoImplementation::StampedNetwork>> &getStampedNetworks() const {
        return _stampedNetworks;
    }
    uint32_t getNumTrainableLayers() const { return _network.getNumTrainableLayers(); }
    const Network &getNetwork() const { return _network; }
    bool isInferenceOnly() const { return _inferenceOnly; }

    // One inference batch through one stamp; outputs keyed by name in ascending order. Every call
    // returns tensors of its own: never one that a caller still holds.
    std::map<std::string, KavoImplementation::LogicalTensor> inferLogical(const Batch &batch, uint64_t stampIndex);
    // An evaluation batch through one stamp (see StampedNetwork::evaluate): the first
    // numValidExamples examples are real, the rest padding. Outputs as inferLogical.
    std::map<std::string, KavoImplementation::LogicalTensor> evaluateLogical(const Batch &batch,
                                                                             uint64_t stampIndex,
                                                                             uint32_t numValidExamples);
    // One training batch through one stamp (see StampedNetwork::train): the first
    // numValidExamples examples are real, the rest padding. Outputs as inferLogical.
    std::map<std::string, KavoImplementation::LogicalTensor> trainLogical(const Batch &batch,
                                                                          uint64_t stampIndex,
                                                                          uint32_t numValidExamples,
                                                                          const KavoImplementation::OptimizerStep &step);

    void setTrainingDropoutEnabled(bool enabled);
    bool isTrainingDropoutEnabled() const { return _trainingDropoutEnabled; }
    uint32_t getNumTrainingDropoutControllableLayers() const { return _network.getNumTrainingDropoutControllableLayers(); }

    // Saves the network with the parameter values of stamp 0 (and optimizer states on request)
    // into a directory that Network._load_from_path reads back; atomically.
    void save(const std::string &directory, bool overwrite, bool saveOptimizerState);

    bool hasApiTensor(const Tensor &tensor) const { return _network.hasApiTensorByOriginalId(tensor.getOriginalId()); }
    Tensor resolveApiTensor(const Tensor &tensor) const;
    std::vector<Tensor> resolveApiTensors(const std::vector<Tensor> &tensors) const;
    bool hasNetworkInput(const std::string &name) const;
    std::vector<std::string> getNetworkInputNames(uint64_t stampIndex);

    // The parameter a reference names, bound to this placement (all of its stamps).
    BoundParameter resolveParameterReference(const ParameterReference &parameterReference) const;
    std::vector<BoundParameter> resolveParameterReferences(const std::vector<ParameterReference> &parameterReferences) const;
    // Every bound parameter, in the order of getTrainableParameterReferences(false) of the network.
    std::vector<BoundParameter> getBoundParameters() const;

   private:
    void bindParameters();
    KavoImplementation::StampedNetwork &stampFor(uint64_t stampIndex, const char *operation) const;
    // The stamp's physical inputs for a batch of logical ones (ragged ones split in values and offsets).
    std::map<std::string, KavoImplementation::Tensor> physicalInputs(const Batch &batch,
                                                                     const KavoImplementation::StampedNetwork &stamped) const;

    Network _network;
    std::vector<std::shared_ptr<KavoImplementation::StampedNetwork>> _stampedNetworks;
    bool _inferenceOnly;
    bool _trainingDropoutEnabled;
    std::map<ParameterReference, BoundParameter> _boundParameters;
    std::vector<ParameterReference> _boundParameterOrder;
};

}  // namespace Kavo
