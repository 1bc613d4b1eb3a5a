#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <variant>

#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Optimizers/OptimizerStep.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"

namespace KavoImplementation {

class NetworkInputLayer;
class NetworkOutputLayer;
class RaggedNetworkOutputLayer;

// A result handed out of a stamp: dense, or ragged (values with their row partition).
using LogicalTensor = std::variant<Tensor, RaggedTensor>;

// One stamp of a placed network: the physical layers on one device, fed by named inputs and
// delivering named outputs, all work enqueued on the stamp's stream.
class StampedNetwork {
   public:
    StampedNetwork(TensorPlacement placement, Stream stream, uint32_t batchSize)
        : _placement(placement), _stream(std::move(stream)), _batchSize(batchSize) {}
    ~StampedNetwork();
    StampedNetwork(const StampedNetwork &) = delete;
    StampedNetwork &operator=(const StampedNetwork &) = delete;

    void addLayer(std::shared_ptr<Layer> layer, uint64_t apiLayerId);
    // The physical layer stamped from an API layer, or null.
    std::shared_ptr<Layer> getLayerForApiLayer(uint64_t apiLayerId) const;
    void registerNetworkInput(const std::string &name, NetworkInputLayer *input);
    void registerNetworkOutput(const std::string &name, NetworkOutputLayer *output);
    void registerRaggedNetworkOutput(const std::string &name, RaggedNetworkOutputLayer *output);
    void registerApiTensor(uint64_t apiTensorId, const Tensor &physicalTensor);
    std::optional<Tensor> getPhysicalTensor(uint64_t apiTensorId) const;

    std::vector<std::string> getNetworkInputNames() const;
    std::vector<std::string> getNetworkOutputNames() const;
    bool hasNetworkInput(const std::string &name) const { return _inputs.count(name) != 0; }

    // Compiles and starts every layer; called once after all connections are made.
    void compileAndInitialize();

    // Runs the inputs through the network (validation / inference pass) and returns a fresh
    // tensor for every output. Names and shapes are checked before any work is enqueued.
    std::map<std::string, LogicalTensor> infer(const std::map<std::string, Tensor> &inputs);
    // A validation pass over the first numValidExamples examples of the batch (the rest is
    // padding that no loss or metric sees); outputs as infer.
    std::map<std::string, LogicalTensor> evaluate(const std::map<std::string, Tensor> &inputs, uint32_t numValidExamples);

    // One training pass: a forward pass that is not a validation pass over the first
    // numValidExamples examples of the batch (the rest is padding that no loss or metric sees);
    // the losses start the backward pass and every learning layer updates its parameters with
    // the given step. Returns the outputs as infer does, once the whole pass has run.
    std::map<std::string, LogicalTensor> train(const std::map<std::string, Tensor> &inputs,
                                               uint32_t numValidExamples,
                                               const OptimizerStep &step);
    // The update the current training pass applies (read by trainable layers).
    const OptimizerStep &getOptimizerStep() const { return _optimizerStep; }

    const std::vector<std::shared_ptr<Layer>> &getLayers() const { return _layers; }
    const TensorPlacement &getPlacement() const { return _placement; }
    const Stream &getStream() const { return _stream; }
    uint32_t getBatchSize() const { return _batchSize; }

    // A stamp runs one pass at a time: the layers keep the pass's tensors between its stages and
    // hand out the latest outputs. evaluate() and train() hold this lock for their whole pass;
    // other readers of the stamp's state (saving, switching dropout) hold it too.
    std::unique_lock<std::mutex> lockPasses() const { return std::unique_lock<std::mutex>(_passMutex); }

   private:
    void checkInputs(const std::map<std::string, Tensor> &inputs) const;
    std::map<std::string, LogicalTensor> collectOutputs() const;
    // After a failed pass: every layer forgets what had arrived, so the next pass starts clean.
    void restartLayers();

    // Ends the inputs' in-place reads of a pass's batches when the pass returns or throws.
    class BatchReads {
       public:
        explicit BatchReads(StampedNetwork &stamp) : _stamp(stamp), _uncaughtAtStart(std::uncaught_exceptions()) {}
        ~BatchReads();
        BatchReads(const BatchReads &) = delete;
        BatchReads &operator=(const BatchReads &) = delete;

       private:
        StampedNetwork &_stamp;
        int _uncaughtAtStart;
    };
    void pruneBackwardPaths();

    TensorPlacement _placement;
    Stream _stream;
    uint32_t _batchSize;
    std::vector<std::shared_ptr<Layer>> _layers;
    std::map<uint64_t, std::shared_ptr<Layer>> _layerByApiLayerId;
    std::map<std::string, NetworkInputLayer *> _inputs;
    std::map<std::string, NetworkOutputLayer *> _outputs;
    std::map<std::string, RaggedNetworkOutputLayer *> _raggedOutputs;
    std::map<uint64_t, Tensor> _physicalTensorByApiTensorId;
    OptimizerStep _optimizerStep;
    mutable std::mutex _passMutex;
};

}  // namespace KavoImplementation
