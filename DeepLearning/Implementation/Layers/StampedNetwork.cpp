/*
 * Holds the layers of one stamp and drives whole passes through them. Layers and named inputs and
 * outputs are registered first, compileAndInitialize then starts the layers, and after that
 * evaluate and train may run. A pass takes the lock, checks the batch, hands it to the input
 * layers, waits for the stream and gathers what the output layers hold. A failed training pass
 * also restarts the layers before the error reaches the caller.
 */
#include "DeepLearning/Implementation/Layers/StampedNetwork.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "DeepLearning/Implementation/Device/StreamQueue.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkInputLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkOutputLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/RaggedNetworkOutputLayer.h"

namespace KavoImplementation {
namespace {

std::string describeShape(const TensorDescriptor &descriptor) {
    std::ostringstream text;
    text << TensorDescriptor::getElementTypeName(descriptor.getDataType()) << " [";
    const std::vector<uint64_t> &dimensions = descriptor.getDimensions();
    for (size_t i = 0; i < dimensions.size(); ++i)
        text << (i ? ", " : "") << dimensions[i];
    text << "]";
    return text.str();
}

std::string joinQuoted(const std::vector<std::string> &names) {
    std::string joined;
    for (const std::string &name : names)
        joined += (joined.empty() ? "" : ", ") + ("'" + name + "'");
    return joined.empty() ? "<none>" : joined;
}

}  // namespace

StampedNetwork::~StampedNetwork() {
    // Work still queued may reference the layers' tensors: let it finish first.
    try {
        // A failure of the queued work is swallowed, because an exception leaving a destructor
        // would end the program.
        if (_stream.isInitialized())
            _stream.synchronize();
    } catch (...) {
    }
    // The stamp may be destroyed before its layers were started, so only running ones are cleaned
    // up.
    for (const std::shared_ptr<Layer> &layer : _layers)
        if (layer->isRunning())
            layer->cleanup();
}

void StampedNetwork::addLayer(std::shared_ptr<Layer> layer, uint64_t apiLayerId) {
    KAVO_CHECK(layer != nullptr);
    // An id of 0 marks a layer without an API layer: it takes part in passes but can not be looked
    // up. A repeated id refers to the layer added last.
    if (apiLayerId != 0)
        _layerByApiLayerId[apiLayerId] = layer;
    // The move must come after the map has taken its copy, or the map would store a null pointer.
    _layers.push_back(std::move(layer));
}

std::shared_ptr<Layer> StampedNetwork::getLayerForApiLayer(uint64_t apiLayerId) const {
    auto it = _layerByApiLayerId.find(apiLayerId);
    return it == _layerByApiLayerId.end() ? nullptr : it->second;
}

void StampedNetwork::registerNetworkInput(const std::string &name, NetworkInputLayer *input) {
    KAVO_CHECK(_inputs.emplace(name, input).second);
}

void StampedNetwork::registerNetworkOutput(const std::string &name, NetworkOutputLayer *output) {
    // Dense and ragged outputs share one set of names because collectOutputs puts both in a single
    // map, where emplace would silently drop the second of two equal names.
    KAVO_CHECK(!_raggedOutputs.count(name));
    KAVO_CHECK(_outputs.emplace(name, output).second);
}

void StampedNetwork::registerRaggedNetworkOutput(const std::string &name, RaggedNetworkOutputLayer *output) {
    KAVO_CHECK(!_outputs.count(name));
    KAVO_CHECK(_raggedOutputs.emplace(name, output).second);
}

void StampedNetwork::registerApiTensor(uint64_t apiTensorId, const Tensor &physicalTensor) {
    _physicalTensorByApiTensorId[apiTensorId] = physicalTensor;
}

std::optional<Tensor> StampedNetwork::getPhysicalTensor(uint64_t apiTensorId) const {
    auto it = _physicalTensorByApiTensorId.find(apiTensorId);
    if (it == _physicalTensorByApiTensorId.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> StampedNetwork::getNetworkInputNames() const {
    std::vector<std::string> names;
    for (const auto &[name, input] : _inputs)
        names.push_back(name);
    return names;
}

std::vector<std::string> StampedNetwork::getNetworkOutputNames() const {
    std::vector<std::string> names;
    for (const auto &[name, output] : _outputs)
        names.push_back(name);
    for (const auto &[name, output] : _raggedOutputs)
        names.push_back(name);
    // Each map is sorted on its own, but the two lists joined are not, hence the sort here and
    // none for the inputs.
    std::sort(names.begin(), names.end());
    return names;
}

void StampedNetwork::compileAndInitialize() {
    // Pruning comes before compilation, so the layers compile with only the error connections that
    // remain. Every layer is compiled before the first one is initialized.
    pruneBackwardPaths();
    for (const std::shared_ptr<Layer> &layer : _layers)
        layer->compile();
    for (const std::shared_ptr<Layer> &layer : _layers)
        layer->initialize();
}

// Compares the names in both directions before looking at tensors, so a misspelled input is
// reported as unknown rather than as missing.
void StampedNetwork::checkInputs(const std::map<std::string, Tensor> &inputs) const {
    std::vector<std::string> unknown;
    for (const auto &[name, tensor] : inputs)
        if (!_inputs.count(name))
            unknown.push_back(name);
    if (!unknown.empty())
        throw std::invalid_argument("Unknown network input " + joinQuoted(unknown) + "; the network inputs are " +
                                    joinQuoted(getNetworkInputNames()) + ".");
    std::vector<std::string> missing;
    for (const auto &[name, input] : _inputs)
        if (!inputs.count(name))
            missing.push_back(name);
    if (!missing.empty())
        throw std::invalid_argument("Missing network input " + joinQuoted(missing) + "; the network inputs are " +
                                    joinQuoted(getNetworkInputNames()) + ".");
    for (const auto &[name, tensor] : inputs) {
        if (tensor.uninitialized())
            throw std::invalid_argument("Network input '" + name + "' was given an uninitialized tensor.");
        // Unknown names were rejected above, so at() finds an entry for every input here.
        const TensorDescriptor &expected = _inputs.at(name)->getBatchDescriptor();
        // The full batch shape is required even for a partly valid batch: with batch size 32 and
        // 20 valid examples, the tensor still holds 32.
        if (tensor.descriptor() != expected)
            throw std::invalid_argument("Network input '" + name + "' expects " + describeShape(expected) +
                                        " (batch size " + std::to_string(_batchSize) + "), but got " +
                                        describeShape(tensor.descriptor()) + ".");
    }
}

// Relies on being destroyed before the pass lock, which evaluate and train declare earlier, so the
// next pass can not start until these reads have ended.
StampedNetwork::BatchReads::~BatchReads() {
    // A pass left early may still have queued work reading the batches: let it run first (its
    // failure is not this exit's to report).
    if (std::uncaught_exceptions() > _uncaughtAtStart) {
        // Comparing with the count at construction tells this pass's own exception from one
        // already unwinding when the pass began: starting at 1, only 2 or more means that this
        // pass failed. A normal exit skips the wait because the pass has already synchronized.
        try {
            _stamp._stream.synchronize();
        } catch (...) {
        }
    }
    for (const auto &[name, input] : _stamp._inputs)
        input->endBatch();
}

std::map<std::string, LogicalTensor> StampedNetwork::infer(const std::map<std::string, Tensor> &inputs) {
    return evaluate(inputs, _batchSize);
}

std::map<std::string, LogicalTensor> StampedNetwork::evaluate(const std::map<std::string, Tensor> &inputs,
                                                              uint32_t numValidExamples) {
    std::unique_lock<std::mutex> pass = lockPasses();
    // Zero is refused as well, so the layers never see a batch without a valid example.
    if (numValidExamples == 0 || numValidExamples > _batchSize)
        throw std::invalid_argument("A batch has between 1 and " + std::to_string(_batchSize) + " valid examples, but " +
                                    std::to_string(numValidExamples) + " were given.");
    checkInputs(inputs);
    // Created only after the checks, so a rejected batch leaves the input layers untouched.
    BatchReads reads(*this);
    {
        // The pass is synchronized right after: this thread runs its work, with no wake-up.
        StreamQueue::DeferredWake deferred(_stream.queue());
        // The flag true marks a validation pass; train passes false here.
        for (const auto &[name, input] : _inputs)
            input->forwardBatch(inputs.at(name), true, numValidExamples);
    }
    _stream.synchronize();
    // The outputs are gathered before the locals are destroyed, so the lock is still held and no
    // other pass can replace them.
    return collectOutputs();
}

std::map<std::string, LogicalTensor> StampedNetwork::collectOutputs() const {
    std::map<std::string, LogicalTensor> outputs;
    for (const auto &[name, output] : _outputs) {
        // An output fed by a layer that makes nothing here (a metric placed for inference only)
        // has nothing to report.
        if (!output->getFeatureInput().has_value())
            continue;
        std::optional<Tensor> latest = output->getLatestOutput();
        // An output that has an input must have produced a tensor by now, since the callers
        // synchronize the stream first.
        KAVO_CHECK(latest.has_value());
        outputs.emplace(name, latest.value());
    }
    for (const auto &[name, output] : _raggedOutputs)
        outputs.emplace(name, output->getLatestOutput());
    return outputs;
}

std::map<std::string, LogicalTensor> StampedNetwork::train(const std::map<std::string, Tensor> &inputs,
                                                           uint32_t numValidExamples,
                                                           const OptimizerStep &step) {
    std::unique_lock<std::mutex> pass = lockPasses();
    // One inference-only layer is enough to refuse training, and the refusal comes before anything
    // is enqueued or stored.
    for (const std::shared_ptr<Layer> &layer : _layers)
        if (layer->isInferenceOnly())
            throw std::invalid_argument("This network was placed for inference only; place it with inference_only=False "
                                        "to train it.");
    if (numValidExamples == 0 || numValidExamples > _batchSize)
        throw std::invalid_argument("A training batch has between 1 and " + std::to_string(_batchSize) +
                                    " valid examples, but " + std::to_string(numValidExamples) + " were given.");
    checkInputs(inputs);
    // Stored before the forward pass because trainable layers read it through getOptimizerStep
    // while the pass runs. A batch rejected above leaves the previous step in place.
    _optimizerStep = step;
    BatchReads reads(*this);
    try {
        for (const auto &[name, input] : _inputs)
            input->forwardBatch(inputs.at(name), false, numValidExamples);
        // Waits for the backward pass and the updates too, as they run on the same stream;
        // failures in that work surface here, inside the try.
        _stream.synchronize();
    } catch (...) {
        // An interrupted pass can leave layers holding part of their inputs or errors, which the
        // next pass would mix with its own. The original exception is rethrown afterwards.
        restartLayers();
        throw;
    }
    return collectOutputs();
}

// A layer that neither starts the backward pass nor receives errors will never send any: its
// producers must not wait for it. Withdrawing may leave a producer without errors in turn, so
// the walk repeats until nothing changes (consumers mostly follow their producers, so walking
// backwards usually settles it in one round).
void StampedNetwork::pruneBackwardPaths() {
    bool changed = true;
    // In a chain A, B, C where C neither starts the backward pass nor receives errors, C withdraws
    // first, then B and A find themselves without errors in the same backward walk. A second round
    // changes nothing and ends the loop.
    while (changed) {
        changed = false;
        for (auto it = _layers.rbegin(); it != _layers.rend(); ++it)
            if (!(*it)->startsBackwardPass() && !(*it)->receivesErrors())
                changed = (*it)->withdrawErrorOutputs() || changed;
    }
}

void StampedNetwork::restartLayers() {
    try {
        // The queue must be empty before layers are cleaned up, since pending work may still use
        // their state. An error thrown here is swallowed so that the caller can rethrow the one
        // that caused the restart.
        _stream.synchronize();
    } catch (...) {
    }
    for (const std::shared_ptr<Layer> &layer : _layers) {
        // A layer that is not running skips the cleanup but is still initialized, so all layers
        // end up started again. Nothing is recompiled.
        if (layer->isRunning())
            layer->cleanup();
        layer->initialize();
    }
}

}  // namespace KavoImplementation
