// Placing a network: validation, then one stamp of physical layers per device and stamp index.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Network/StampContext.h"
#include "DeepLearning/Implementation/Device/DeviceRegistry.h"
#include "DeepLearning/Implementation/Device/Event.h"
#include "DeepLearning/Implementation/Expression/ShapeInference.h"
#include "DeepLearning/Implementation/Layers/MergedExpressionChain.h"
#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkInputLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/TensorFanout.h"
#include "Utilities/Random/Philox.h"

namespace Kavo {
namespace {

using KavoImplementation::TensorPlacement;

// A ragged input's row count is declared with it. A network whose ragged rows never meet the
// batch's dense tensors may be placed with another batch size; one whose rows do (a loss against
// dense labels) fails deep inside an expression's shape inference, which cannot name the inputs:
// that failure is given the two batch sizes. Layers that check the rows themselves say so already.
void explainRaggedBatchSizes(const std::vector<std::shared_ptr<Layer>> &layers, uint32_t batchSize, const std::exception &failure) {
    const std::string suffix = RaggedNetworkInput::Builder::offsetsInputName("");
    std::string declared;
    for (const std::shared_ptr<Layer> &layer : layers) {
        auto input = std::dynamic_pointer_cast<NetworkInput>(layer);
        if (!input || !input->getDimensionsIncludeBatch() || input->getDimensions().size() != 1)
            continue;
        const std::string name = input->getName();
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const uint64_t rows = input->getDimensions()[0] - 1;
        if (rows != batchSize)
            declared += std::string(declared.empty() ? "" : "; ") + "RaggedNetworkInput '" +
                        name.substr(0, name.size() - suffix.size()) + "' was declared with batch_size=" + std::to_string(rows);
    }
    if (declared.empty())
        return;
    throw std::runtime_error("Network.place: placing with batch_size=" + std::to_string(batchSize) + " failed: " + failure.what() +
                             " " + declared + ". A ragged input's rows meet the batch's dense tensors (labels, losses, "
                             "metrics) only when the two batch sizes agree: declare the ragged input with the batch size "
                             "given to place, or place with its batch size.");
}

std::vector<TensorPlacement> placementsFor(const std::vector<int32_t> &forcedDevices) {
    KavoImplementation::DeviceRegistry &registry = KavoImplementation::DeviceRegistry::instance();
    if (forcedDevices.empty())
        return {TensorPlacement(TensorPlacement::MemDevices::GPU, 0)};
    std::vector<TensorPlacement> placements;
    for (int32_t device : forcedDevices) {
        if (device == -1) {
            placements.emplace_back(TensorPlacement::MemDevices::CPU, 0);
            continue;
        }
        if (device < 0 || device >= registry.getNumGpus())
            throw std::invalid_argument("Network.place: forced device " + std::to_string(device) +
                                        " does not exist; use -1 for the CPU or a GPU number from 0 to " +
                                        std::to_string(registry.getNumGpus() - 1) + ".");
        placements.emplace_back(TensorPlacement::MemDevices::GPU, device);
    }
    return placements;
}

// The physical tensor carrying output `connection` of a physical layer.
std::optional<KavoImplementation::Tensor> physicalOutput(KavoImplementation::Layer &layer, uint32_t connection) {
    if (auto *multi = dynamic_cast<KavoImplementation::MultiConnectionLayer *>(&layer))
        return multi->getFeatureOutput(connection);
    return layer.getFeatureOutput();
}

class Stamper {
   public:
    Stamper(const Network &network, StampContext &context) : _network(network), _context(context) {}

    // Inference only: stamps every layer and chooses the merged chains, whose inner values get no
    // storage (absorbedOutputBytes). Once; stamp() does it when it was not done.
    void prepare() {
        if (_prepared)
            return;
        _prepared = true;
        const std::vector<std::shared_ptr<Layer>> order = _network.getTopologicalOrder();
        for (const std::shared_ptr<Layer> &layer : order)
            _layersById[layer->getId()] = layer;
        if (_context.inferenceOnly) {
            // Every layer first, in the order connecting them would stamp them: the chains are
            // chosen before any value they pass inside is given storage.
            for (const std::shared_ptr<Layer> &layer : order) {
                physicalFor(*layer);
                for (const Tensor &output : layer->getAllOutputTensors())
                    for (const std::shared_ptr<Layer> &consumer : _network.getConsumers(output))
                        physicalFor(*consumer);
            }
            chooseExpressionChains();
        }
    }

    // What the layers' memory requirements count for the values passed inside merged chains.
    uint64_t absorbedOutputBytes(uint32_t batchSize) const {
        uint64_t bytes = 0;
        for (const auto &[from, into] : _mergedInto)
            bytes += layerById(from)->getFeatureOutputMemRequirementInBytes(batchSize);
        return bytes;
    }

    void stamp() {
        prepare();
        KavoImplementation::StampedNetwork &stamped = *_context.stampedNetwork;
        for (const std::shared_ptr<Layer> &layer : _network.getTopologicalOrder()) {
            std::shared_ptr<KavoImplementation::Layer> physical = physicalFor(*layer);
            std::vector<Tensor> outputs = layer->getAllOutputTensors();
            for (uint32_t j = 0; j < outputs.size(); ++j)
                connectOutput(*layer, *physical, j, outputs[j]);
        }
        if (_context.inferenceOnly)
            confirmExpressionChains();
        stamped.compileAndInitialize();
        if (_context.inferenceOnly)
            mergeExpressionChains();
    }

   private:
    // `connected`: the layers are connected, and canMergeForward is asked; before that,
    // mayMergeForward, which checks only what an unconnected layer can tell.
    KavoImplementation::MergeableExpressionLayer *mergeable(const Layer &layer, bool connected) const {
        KavoImplementation::MultiConnectionLayer *multi = physicalLayer(layer);
        if (multi == nullptr || multi->getNumInputConnections() != layer.getAllInputTensors().size())
            return nullptr;
        auto *candidate = dynamic_cast<KavoImplementation::MergeableExpressionLayer *>(multi);
        if (candidate == nullptr || !(connected ? candidate->canMergeForward() : candidate->mayMergeForward()))
            return nullptr;
        return candidate;
    }

    const std::shared_ptr<Layer> &layerById(uint64_t id) const { return _layersById.at(id); }

    KavoImplementation::MultiConnectionLayer *physicalLayer(const Layer &layer) const {
        return dynamic_cast<KavoImplementation::MultiConnectionLayer *>(_context.stampedNetwork->getLayerForApiLayer(layer.getId()).get());
    }

    // The layer that reads a layer's only output, when both are expression layers that may merge,
    // that output is its only input from the layer, and nothing else (a network output included)
    // reads it.
    std::shared_ptr<Layer> mergingConsumer(const Layer &layer) const {
        const std::vector<Tensor> outputs = layer.getAllOutputTensors();
        if (outputs.size() != 1 || mergeable(layer, false) == nullptr)
            return nullptr;
        const std::vector<std::shared_ptr<Layer>> consumers = _network.getConsumers(outputs[0]);
        if (consumers.size() != 1 || mergeable(*consumers[0], false) == nullptr)
            return nullptr;
        const std::vector<Tensor> inputs = consumers[0]->getAllInputTensors();
        if (std::count(inputs.begin(), inputs.end(), outputs[0]) != 1)
            return nullptr;
        return consumers[0];
    }

    // Inference only: each chain of expression layers that hand their values on to one reader
    // runs as one merged expression on the chain's last layer (MergedExpressionChain.h).
    // A chain holds at most this many layers: its gain is in the steps next to each other, and a
    // chain of thousands would be one expression too deep to plan.
    static constexpr size_t kMaxChainLayers = 64;

    // Before connecting: the values passed inside chains, whose connections then carry described
    // tensors instead of stored ones.
    void chooseExpressionChains() {
        std::map<uint64_t, uint64_t> &mergedInto = _mergedInto;
        const std::vector<std::shared_ptr<Layer>> order = _network.getTopologicalOrder();
        for (const std::shared_ptr<Layer> &layer : order)
            if (std::shared_ptr<Layer> consumer = mergingConsumer(*layer))
                mergedInto[layer->getId()] = consumer->getId();
        // Layers per chain, in topological order: a layer whose chain would grow past the limit
        // starts a new one (the chains that reach it end before it).
        std::map<uint64_t, size_t> chainLayers;
        for (const std::shared_ptr<Layer> &layer : order) {
            size_t count = 1;
            std::vector<uint64_t> producers;
            for (const Tensor &input : layer->getAllInputTensors())
                if (std::shared_ptr<Layer> producer = _network.getProducer(input)) {
                    auto merged = mergedInto.find(producer->getId());
                    if (merged != mergedInto.end() && merged->second == layer->getId()) {
                        count += chainLayers[producer->getId()];
                        producers.push_back(producer->getId());
                    }
                }
            if (count > kMaxChainLayers) {
                for (uint64_t producer : producers)
                    mergedInto.erase(producer);
                count = 1;
            }
            chainLayers[layer->getId()] = count;
        }
        for (const auto &[from, into] : mergedInto)
            physicalLayer(*layerById(from))->setOutputComputedByConsumer(0);
    }

    // Connected, before compiling: a pair of layers that cannot merge after all (canMergeForward
    // sees the connected tensors) stores the value between them; then every layer of a chain is
    // told so, and compiles no plan of its own.
    void confirmExpressionChains() {
        for (auto it = _mergedInto.begin(); it != _mergedInto.end();) {
            const std::shared_ptr<Layer> from = layerById(it->first);
            if (mergeable(*from, true) != nullptr && mergeable(*layerById(it->second), true) != nullptr) {
                ++it;
                continue;
            }
            const KavoImplementation::Tensor stored = physicalLayer(*from)->storeFeatureOutput(0);
            _context.stampedNetwork->registerApiTensor(from->getAllOutputTensors()[0].getId(), stored);
            it = _mergedInto.erase(it);
        }
        for (const auto &[from, into] : _mergedInto) {
            mergeable(*layerById(from), true)->setComputedByConsumer();
            if (!_mergedInto.count(into))
                mergeable(*layerById(into), true)->setRunsMergedChain();
        }
    }

    // Compiled: each chain's plan, run by its last layer.
    void mergeExpressionChains() {
        std::set<uint64_t> absorbing;
        for (const auto &[from, into] : _mergedInto)
            absorbing.insert(into);
        for (const std::shared_ptr<Layer> &layer : _network.getTopologicalOrder()) {
            if (!absorbing.count(layer->getId()) || _mergedInto.count(layer->getId()))
                continue;
            std::vector<KavoImplementation::MergedChainMember> members;
            addChainMember(*layer, _mergedInto, members);
            KavoImplementation::mergeExpressionChain(members);
        }
    }

    // The members computing `layer` (those it reads first, in input order), then the layer; returns its index.
    size_t addChainMember(const Layer &layer, const std::map<uint64_t, uint64_t> &mergedInto,
                          std::vector<KavoImplementation::MergedChainMember> &members) const {
        KavoImplementation::MergedChainMember member;
        member.layer = dynamic_cast<KavoImplementation::MultiConnectionLayer *>(
            _context.stampedNetwork->getLayerForApiLayer(layer.getId()).get());
        member.mergeable = mergeable(layer, true);
        KAVO_CHECK(member.layer != nullptr && member.mergeable != nullptr);
        for (const Tensor &input : layer.getAllInputTensors()) {
            std::shared_ptr<Layer> producer = _network.getProducer(input);
            auto merged = producer ? mergedInto.find(producer->getId()) : mergedInto.end();
            if (merged != mergedInto.end() && merged->second == layer.getId())
                member.computedBy.push_back(addChainMember(*producer, mergedInto, members));
            else
                member.computedBy.push_back(std::nullopt);
        }
        members.push_back(std::move(member));
        return members.size() - 1;
    }

    std::shared_ptr<KavoImplementation::Layer> physicalFor(const Layer &layer) {
        KavoImplementation::StampedNetwork &stamped = *_context.stampedNetwork;
        std::shared_ptr<KavoImplementation::Layer> physical = stamped.getLayerForApiLayer(layer.getId());
        if (physical)
            return physical;
        _context.parameterSeed = parameterSeedFor(layer);
        physical = layer.stamp(_context);
        KAVO_CHECK(physical != nullptr);
        prepare(*physical);
        giveSavedParameters(layer, *physical);
        stamped.addLayer(physical, layer.getId());
        return physical;
    }

    // A network loaded from a saved placed network starts from the saved values.
    void giveSavedParameters(const Layer &layer, KavoImplementation::Layer &physical) const {
        const Network::SavedParameters *saved = _network.getSavedParameters();
        auto *trainable = dynamic_cast<KavoImplementation::TrainableLayer *>(&physical);
        if (saved == nullptr || trainable == nullptr)
            return;
        auto values = saved->values.find(layer.getId());
        auto states = saved->optimizerStates.find(layer.getId());
        trainable->setSavedParameters(values == saved->values.end() ? std::map<std::string, KavoImplementation::Tensor>{} : values->second,
                                      states == saved->optimizerStates.end()
                                          ? std::map<std::string, KavoImplementation::OptimizerState>{}
                                          : states->second);
    }

    // Mixes the network's seed with the layer's position among the trainable layers, which is the
    // same on every stamp and for every network declared the same way.
    uint64_t parameterSeedFor(const Layer &layer) const {
        const std::vector<std::shared_ptr<Layer>> &trainable = _network.getTrainableLayers();
        for (size_t i = 0; i < trainable.size(); ++i)
            if (trainable[i]->getId() == layer.getId())
                return KavoImplementation::Philox::mix(_network.getParameterInitializationSeed() ^ KavoImplementation::Philox::mix(i + 1));
        return 0;
    }

    void prepare(KavoImplementation::Layer &physical) {
        physical.setConstructForInferenceOnly(_context.inferenceOnly);
        if (!_context.inferenceOnly && dynamic_cast<KavoImplementation::NetworkInputLayer *>(&physical) == nullptr)
            physical.setConnectToBackPropErrorIn(true);
    }

    void connectOutput(const Layer &layer, KavoImplementation::Layer &physical, uint32_t connection, const Tensor &output) {
        struct Use {
            std::shared_ptr<Layer> consumer;
            int inputConnection;
        };
        std::vector<Use> uses;
        for (const std::shared_ptr<Layer> &consumer : _network.getConsumers(output)) {
            std::vector<Tensor> inputs = consumer->getAllInputTensors();
            for (size_t i = 0; i < inputs.size(); ++i)
                if (inputs[i] == output)
                    uses.push_back({consumer, static_cast<int>(i)});
        }
        if (uses.empty())
            return;

        KavoImplementation::Layer *driver = &physical;
        int driverConnection = static_cast<int>(connection);
        bool fannedOut = false;
        if (uses.size() > 1) {
            auto fanout = std::make_shared<KavoImplementation::TensorFanout>(static_cast<uint32_t>(uses.size()));
            prepare(*fanout);
            _context.stampedNetwork->addLayer(fanout, 0);
            physical.connectToNextLayer(fanout.get(), driverConnection, 0);
            driver = fanout.get();
            driverConnection = 0;
            fannedOut = true;
        }
        for (const Use &use : uses) {
            std::shared_ptr<KavoImplementation::Layer> consumer = physicalFor(*use.consumer);
            driver->connectToNextLayer(consumer.get(), driverConnection, use.inputConnection);
            if (fannedOut)
                ++driverConnection;
        }
        // A value computed inside a merged chain has no storage to find.
        if (std::optional<KavoImplementation::Tensor> tensor = physicalOutput(physical, connection); tensor && tensor->isInitialized())
            _context.stampedNetwork->registerApiTensor(output.getId(), tensor.value());
    }

    const Network &_network;
    StampContext &_context;
    bool _prepared = false;
    std::map<uint64_t, std::shared_ptr<Layer>> _layersById;
    std::map<uint64_t, uint64_t> _mergedInto;  // layer id -> the id of the layer that computes it
};

}  // namespace

std::shared_ptr<PlacedNetwork> Network::place(uint32_t batchSize,
                                              std::vector<KavoImplementation::Event> &initDoneEvents,
                                              bool inferenceOnly,
                                              std::vector<int32_t> forcedDevices,
                                              uint32_t forcedNumStampsPerGpu,
                                              bool networkOutputsOnGpu) {
    if (batchSize == 0)
        throw std::invalid_argument("Network.place: batch_size must be > 0.");
    if (validateGraph() != StatusCode::SUCCESS)
        throw std::runtime_error(_lastGraphValidationError);
    // Saving such a network makes the only keys that can load it again; training would be lost
    // unless they are captured, so training placement waits until capture is configured.
    if (!inferenceOnly && !isCudaKernelSaveKeyCaptureConfigured() && hasCudaKernelExpressions())
        throw std::runtime_error(
            "Network.place: network '" + _networkName +
            "' contains CudaKernelExpression CUDA source, whose save-time keys are needed to load it again. Call "
            "Network.capture_cuda_kernel_save_keys_to_file(path) before placing it for training, or place it with "
            "inference_only=True.");
    std::vector<TensorPlacement> placements = placementsFor(forcedDevices);

    KavoImplementation::DeviceRegistry &registry = KavoImplementation::DeviceRegistry::instance();
    const uint32_t stampsPerDevice = forcedNumStampsPerGpu == 0 ? 1 : forcedNumStampsPerGpu;
    // One stamp of the network: its physical layers and the context they were stamped with.
    struct Stamp {
        std::shared_ptr<KavoImplementation::StampedNetwork> stamped;
        StampContext context;
        std::optional<Stamper> stamper;
    };
    auto makeStamp = [&](const TensorPlacement &placement) {
        auto stamp = std::make_unique<Stamp>();
        KavoImplementation::Stream stream(placement);
        stamp->stamped = std::make_shared<KavoImplementation::StampedNetwork>(placement, stream, batchSize);
        stamp->context.placement = placement;
        stamp->context.stream = stream;
        stamp->context.batchSize = batchSize;
        stamp->context.inferenceOnly = inferenceOnly;
        stamp->context.networkOutputsOnGpu = networkOutputsOnGpu;
        stamp->context.stampedNetwork = stamp->stamped.get();
        stamp->context.defaultOptimizer = _defaultOptimizer;
        stamp->stamper.emplace(*this, stamp->context);
        return stamp;
    };
    auto explained = [&](const std::function<void()> &work) {
        try {
            work();
        } catch (const KavoImplementation::ShapeInferenceError &failure) {
            explainRaggedBatchSizes(_layers, batchSize, failure);
            throw;
        }
    };

    uint64_t required = 0;
    for (const std::shared_ptr<Layer> &layer : _layers)
        required += layer->getTotalMemRequirementInBytes(batchSize);
    // Measured before any stamp is begun (stamping a layer may allocate, a network input its batch).
    std::vector<uint64_t> inUse;
    for (const TensorPlacement &placement : placements)
        inUse.push_back(registry.getBytesInUse(placement));
    // An inference placement stores no value that a merged chain passes inside: the chains, the
    // same on every stamp, are chosen on the first before anything is counted.
    std::unique_ptr<Stamp> first;
    if (inferenceOnly) {
        first = makeStamp(placements.front());
        explained([&] { first->stamper->prepare(); });
        required -= std::min(required, first->stamper->absorbedOutputBytes(batchSize));
    }
    for (size_t p = 0; p < placements.size(); ++p) {
        const TensorPlacement &placement = placements[p];
        if (placement.getMemDevice() != TensorPlacement::MemDevices::GPU)
            continue;
        uint64_t budget = registry.getGpuMemoryBudgetBytes(placement.getDeviceNum());
        uint64_t available = budget - std::min(budget, inUse[p]);
        if (required > available / stampsPerDevice) {
            failValidation(StatusCode::GPU_OUT_OF_MEMORY,
                           "the network needs about " + std::to_string(required) + " bytes per stamp at batch size " +
                               std::to_string(batchSize) + ", but " + placement.toString() + " has " +
                               std::to_string(available) + " bytes available.");
            throw std::runtime_error(_lastGraphValidationError);
        }
    }

    std::vector<std::shared_ptr<KavoImplementation::StampedNetwork>> stamps;
    for (const TensorPlacement &placement : placements) {
        for (uint32_t s = 0; s < stampsPerDevice; ++s) {
            std::unique_ptr<Stamp> stamp = first ? std::move(first) : makeStamp(placement);
            explained([&] { stamp->stamper->stamp(); });
            initDoneEvents.push_back(stamp->context.stream.putEvent(false, true));
            stamps.push_back(std::move(stamp->stamped));
        }
    }
    return std::make_shared<PlacedNetwork>(*this, std::move(stamps), inferenceOnly);
}

}  // namespace Kavo
