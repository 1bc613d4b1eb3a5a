#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Parameters/ParameterReference.h"
#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Implementation/CudaKernels/CudaKernelSourceRecord.h"
#include "DeepLearning/Implementation/Optimizers/OptimizerState.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {
class DirectoryHandle;
class Event;
}

namespace Kavo {

class ArchitectureLoader;
class Optimizer;
class PlacedNetwork;

// The container that layers add themselves to while a model is declared, and the object that is
// placed onto devices. Layers are kept as their own records (copies sharing ids with the callers').
class Network {
   public:
    enum class StatusCode : int32_t {
        SUCCESS = 0,
        FLOATING_INPUT = 1,
        DANGLING_OUTPUT = 2,
        GPU_OUT_OF_MEMORY = 3,
        DUPLICATE_NAMED_NETWORK_INPUT = 4,
        DUPLICATE_NAMED_NETWORK_OUTPUT = 5,
        DEADLOCK_CYCLE = 6,
    };

    explicit Network(std::string networkName);
    Network(const Network &) = default;
    Network &operator=(const Network &) = default;
    virtual ~Network() = default;

    virtual std::string statusCodeToString(StatusCode statusCode) const;
    virtual std::shared_ptr<PlacedNetwork> place(uint32_t batchSize,
                                                 std::vector<KavoImplementation::Event> &initDoneEvents,
                                                 bool inferenceOnly,
                                                 std::vector<int32_t> forcedDevices,
                                                 uint32_t forcedNumStampsPerGpu,
                                                 bool networkOutputsOnGpu);
    virtual std::string getNetworkName() const { return _networkName; }
    // Writes the network's description to a directory (model.json), atomically: a reader finds
    // the old directory or the complete new one.
    virtual void save(const std::string &directory, bool overwrite);
    // Replaces this network's layers with those of a saved network. Custom CUDA-kernel source in it
    // is decrypted and verified with the out-of-band keys; it compiles only when allowed.
    virtual void load(const std::string &directory,
                      bool allowUnsafeLoadedCudaKernelSource,
                      const std::string &trustedCudaKernelPublicKey,
                      const std::string &trustedCudaKernelSourceDecryptionKey);
    virtual std::string getArchitectureJson() const;
    nlohmann::json architectureJson() const;

    // Custom CUDA-kernel sources carried by the network's expressions, and their protection.
    bool hasCudaKernelExpressions() const { return !cudaKernelSourceInfo().empty(); }
    std::vector<KavoImplementation::CudaKernelSourceRecord> cudaKernelSourceInfo() const;
    std::vector<std::string> cudaKernelSources() const;
    std::string cudaKernelSourceInfoJsonString() const;
    std::vector<std::string> cudaKernelSigningPublicKeys() const;
    std::vector<KavoImplementation::CudaKernelTrustedKeys> cudaKernelOutOfBandKeys() const;
    // Creates the key-capture file at once (0600, never through a symlink) with a pending marker;
    // save() overwrites it with the final save-time keys.
    void captureCudaKernelSaveKeysToFile(const std::string &path, bool overwrite);
    void clearCudaKernelSaveKeyCapture();
    bool isCudaKernelSaveKeyCaptureConfigured() const { return _cudaKernelSaveKeyCapturePath.has_value(); }
    // After a save into directory: replaces the capture file's contents with the keys of that save.
    void writeCudaKernelSaveKeyCapture(const std::string &directory) const;

    // Checks the graph: every input produced, every output consumed, unique input and output
    // names, no cycle. On failure the detail is kept for getLastGraphValidationError().
    StatusCode validateGraph();
    std::string getLastGraphValidationError() const { return _lastGraphValidationError; }

    std::shared_ptr<Optimizer> getDefaultOptimizer() const { return _defaultOptimizer; }
    void setDefaultOptimizer(std::shared_ptr<Optimizer> optimizer) { _defaultOptimizer = std::move(optimizer); }

    void freezeTraining();
    void unfreezeTraining();
    void resetOptimizers() { _optimizerResetRequested = true; }
    bool isOptimizerResetRequested() const { return _optimizerResetRequested; }
    void clearOptimizerResetRequest() { _optimizerResetRequested = false; }
    void setTrainingDropoutEnabled(bool enabled);
    bool isTrainingDropoutEnabled() const { return _trainingDropoutEnabled; }
    uint32_t getNumTrainingDropoutControllableLayers() const;
    uint32_t getNumTrainableLayers() const { return static_cast<uint32_t>(_trainableLayers.size()); }
    // The trainable parameters of every trainable layer, layer by layer in the order the layers
    // were added; with trainingEnabledOnly, only those whose training starts enabled (none of a
    // frozen layer).
    std::vector<ParameterReference> getTrainableParameterReferences(bool trainingEnabledOnly) const;
    // Parameters are initialized from draws seeded by this value, the layer's position among the
    // trainable layers and the parameter's name, so the same network declared twice starts from
    // the same values. It starts as a hash of the network's name.
    uint64_t getParameterInitializationSeed() const { return _parameterInitializationSeed; }
    void setParameterInitializationSeed(uint64_t seed) { _parameterInitializationSeed = seed; }

    bool hasApiTensorByOriginalId(uint64_t originalId) const { return _apiTensorByOriginalId.count(originalId) != 0; }
    std::optional<Tensor> getApiTensorByOriginalId(uint64_t originalId) const;
    // Parameter values and optimizer states read from a saved placed network, by layer id and
    // parameter name; placing the network starts from them instead of the initializers.
    struct SavedParameters {
        std::map<uint64_t, std::map<std::string, KavoImplementation::Tensor>> values;
        std::map<uint64_t, std::map<std::string, KavoImplementation::OptimizerState>> optimizerStates;
    };
    const SavedParameters *getSavedParameters() const { return _savedParameters.get(); }

    // A loaded network answers for the tensors of the network it was saved from.
    // Its architecture keeps naming that first network's ids as the tensors' original ids, so a
    // network saved again from a loaded one still answers for the tensors of the first.
    void addApiTensorAlias(uint64_t savedOriginalId, const Tensor &tensor) {
        _apiTensorByOriginalId[savedOriginalId] = tensor;
        _savedOriginalIdByTensorId[tensor.getId()] = savedOriginalId;
    }

    // Graph building: called by Layer::addToNetwork with the network's own record of the layer.
    void addLayer(std::shared_ptr<Layer> layer);
    const std::vector<std::shared_ptr<Layer>> &getLayers() const { return _layers; }
    const std::vector<std::shared_ptr<Layer>> &getTrainableLayers() const { return _trainableLayers; }
    std::shared_ptr<Layer> getProducer(const Tensor &tensor) const;
    std::vector<std::shared_ptr<Layer>> getConsumers(const Tensor &tensor) const;
    // Layers in an order where every producer precedes its consumers (valid after validateGraph()).
    std::vector<std::shared_ptr<Layer>> getTopologicalOrder() const;

   private:
    StatusCode failValidation(StatusCode code, const std::string &detail);
    static SavedParameters readSavedParameters(const nlohmann::json &model, const KavoImplementation::DirectoryHandle &files,
                                               const ArchitectureLoader &loader);

    std::string _networkName;
    std::vector<std::shared_ptr<Layer>> _layers;
    std::vector<std::shared_ptr<Layer>> _trainableLayers;
    std::map<uint64_t, Tensor> _apiTensorByOriginalId;
    std::map<uint64_t, uint64_t> _savedOriginalIdByTensorId;
    std::map<uint64_t, std::shared_ptr<Layer>> _producerByTensorId;
    std::map<uint64_t, std::vector<std::shared_ptr<Layer>>> _consumersByTensorId;
    std::shared_ptr<Optimizer> _defaultOptimizer;
    bool _trainingDropoutEnabled = true;
    bool _optimizerResetRequested = false;
    uint64_t _parameterInitializationSeed = 0;
    std::string _lastGraphValidationError;
    std::optional<std::string> _cudaKernelSaveKeyCapturePath;
    std::shared_ptr<const SavedParameters> _savedParameters;
};

}  // namespace Kavo
