// Saving a placed network: its description plus the parameter values (and optimizer states) of
// its first stamp, so that a loaded network places with the trained values.

#include <stdexcept>

#include "DeepLearning/Api/Network/ParameterFiles.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Network/SavedModel.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"

namespace Kavo {
namespace {

using KavoImplementation::AtomicDirectoryWriter;

// Hands out the file names of one save from a single counter, so parameter values and optimizer
// state tensors never share a name. It keeps only a reference to the directory writer, which must
// outlive it.
class ModelWriter {
   public:
    explicit ModelWriter(AtomicDirectoryWriter &writer) : _writer(writer) {}

    nlohmann::json tensor(const KavoImplementation::Tensor &tensor) {
        return writeTensorFile(_writer, "tensor_" + std::to_string(_files++) + ".bin", tensor);
    }

    // Writes the state's tensors to files at once and returns JSON that holds only their
    // descriptions, each tagged with its tensor's name.
    nlohmann::json optimizerState(const KavoImplementation::OptimizerState &state) {
        nlohmann::json tensors = nlohmann::json::array();
        for (const auto &[name, value] : state.tensors) {
            nlohmann::json description = tensor(value);
            description["name"] = name;
            tensors.push_back(std::move(description));
        }
        nlohmann::json entry{{"optimizer", state.optimizerClassName},
                             {"dimensions", state.parameterDimensions},
                             {"sparse_row_updates", state.sparseRowUpdates},
                             {"update_count", state.updateCount},
                             {"tensors", std::move(tensors)}};
        // A fallback state nests as the same kind of entry; the recursion ends at a state without
        // one, whose entry lacks the key.
        if (state.fallback)
            entry["fallback"] = optimizerState(*state.fallback);
        return entry;
    }

   private:
    AtomicDirectoryWriter &_writer;
    uint64_t _files = 0;
};

}  // namespace

void PlacedNetwork::save(const std::string &directory, bool overwrite, bool saveOptimizerState) {
    // Must precede the dereference of the first stamp below.
    if (_stampedNetworks.empty())
        throw std::runtime_error("PlacedNetwork.save: the placed network has no stamp.");
    KavoImplementation::StampedNetwork &stamp = *_stampedNetworks[0];
    // No pass of another thread changes the parameters while they are written.
    std::unique_lock<std::mutex> pass = stamp.lockPasses();
    // Parameters are read once every queued fill and update has run.
    KavoImplementation::Stream(stamp.getStream()).synchronize();

    AtomicDirectoryWriter writer(directory, savedModelReplacement(overwrite));
    ModelWriter files(writer);
    nlohmann::json model = savedModelOf(_network);
    nlohmann::json parameters = nlohmann::json::array();
    nlohmann::json optimizerStates = nlohmann::json::array();
    for (const std::shared_ptr<Layer> &layer : _network.getTrainableLayers()) {
        // The layer id links an API layer to its physical layer in this stamp. Layers without a
        // trainable physical layer get no entry.
        auto trainable = std::dynamic_pointer_cast<KavoImplementation::TrainableLayer>(stamp.getLayerForApiLayer(layer->getId()));
        if (!trainable)
            continue;
        for (const std::shared_ptr<KavoImplementation::PhysicalParameter> &parameter : trainable->getParameters()) {
            parameter->synchronize();
            // If the first parameter's state holds two tensors and no fallback, its value goes to
            // tensor_0.bin, its state to tensor_1.bin and tensor_2.bin, and the next parameter
            // starts at tensor_3.bin.
            parameters.push_back({{"layer", layer->getId()}, {"name", parameter->getName()}, {"value", files.tensor(parameter->getStorage())}});
            if (saveOptimizerState && parameter->getOptimizerState().has_value())
                optimizerStates.push_back({{"layer", layer->getId()},
                                           {"name", parameter->getName()},
                                           {"state", files.optimizerState(parameter->getOptimizerState().value())}});
        }
    }
    model["parameters"] = std::move(parameters);
    // Without the flag the key is absent; with it, a network whose parameters have no state yet
    // gets an empty array.
    if (saveOptimizerState)
        model["optimizer_states"] = std::move(optimizerStates);
    // The model text needs the descriptions returned by the tensor writes, so it comes after them.
    // An exception before commit() leaves the save uncommitted.
    writer.writeFile(savedModelFileName, savedModelText(std::move(model)));
    writer.commit();
    _network.writeCudaKernelSaveKeyCapture(directory);
}

}  // namespace Kavo
