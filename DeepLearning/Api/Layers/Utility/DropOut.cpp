/*
 * Builds dropout layers over dense or ragged values, reports their ports, and stamps them with a
 * reproducible seed. A ragged layer keeps its values as the ordinary feature input and adds the
 * offsets as an extra input. Stamping shares a process-wide counter per layer id, so the order in
 * which one layer is stamped determines its seeds.
 */
#include "DeepLearning/Api/Layers/Utility/DropOut.h"

#include <map>
#include <mutex>

#include "DeepLearning/Api/Layers/Utility/RaggedArchitecture.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

DropOut DropOut::Builder::build() {
    KAVO_CHECK(_network.has_value());
    // Needed for ragged input too, because type and shape are read from this tensor in both cases.
    KAVO_CHECK(_featureInput.has_value());
    KAVO_CHECK(_dropProportion.has_value());
    const DataType dataType = _featureInput->getDataType();
    if (dataType != DataType::FP16 && dataType != DataType::FP32 && dataType != DataType::FP64 && dataType != DataType::BF16)
        throw std::invalid_argument("DropOut supports FP16, FP32, FP64, and BF16 values.");
    DropOut layer;
    layer._featureInput = _featureInput.value();
    layer._featureOutput = Tensor(dataType, _featureInput->getDimensions());
    if (_raggedFeatureInput.has_value()) {
        layer._raggedFeatureInput = _raggedFeatureInput;
        // Dropping values does not move row boundaries, so the output reuses the partition of the
        // input.
        layer._raggedFeatureOutput = _raggedFeatureInput->withValues(layer._featureOutput.value());
    }
    layer._initialized = true;
    layer._dropProportion = _dropProportion.value();
    layer.addToNetwork(_network.value());
    return layer;
}

// The base class list lacks the offsets, so they are appended for anything that needs every tensor
// this layer depends on.
std::vector<Tensor> DropOut::getAllInputTensors() const {
    std::vector<Tensor> inputs = Layer::getAllInputTensors();
    if (_raggedFeatureInput.has_value())
        inputs.push_back(_raggedFeatureInput->getOffsets());
    return inputs;
}

int DropOut::getConnectionType(Tensor tensor) const {
    // Connection type 1 sets the offsets apart; other tensors are left to the base class.
    if (_raggedFeatureInput.has_value() && tensor == _raggedFeatureInput->getOffsets())
        return 1;
    return Layer::getConnectionType(tensor);
}

nlohmann::json DropOut::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = _featureInput->architectureJson();
    j["feature_output"] = _featureOutput->architectureJson();
    j["drop_proportion"] = _dropProportion;
    describeRaggedInput(j, _raggedFeatureInput);
    return j;
}

}  // namespace Kavo

#include "DeepLearning/Implementation/Layers/Utility/DropOutLayer.h"

namespace Kavo {

// Each stamp draws its own masks. The seed follows from the layer's id and how many stamps of it
// were made before, so a program that builds and places the same networks draws the same masks.
std::shared_ptr<KavoImplementation::Layer> DropOut::stamp(StampContext &context) const {
    static std::mutex stampsMutex;
    static std::map<uint64_t, uint64_t> stampsByLayer;
    uint64_t stampIndex;
    {
        std::lock_guard<std::mutex> lock(stampsMutex);
        // A layer's first stamp creates its entry as 0 and takes index 0, the next takes 1. The
        // lock covers just this step, so concurrent stamps cannot get the same index.
        stampIndex = stampsByLayer[getId()]++;
    }
    // Unsigned arithmetic wraps, so large ids are well defined. Index 0 leaves the product as it
    // is, index 1 flips bit 40 and index 3 flips bits 40 and 41.
    const uint64_t seed = (getId() * 0x9e3779b97f4a7c15ull) ^ (stampIndex << 40);
    return std::make_shared<KavoImplementation::DropOutLayer>(_dropProportion, seed, _trainingDropoutState, isRagged());
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

const bool dropOutLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "drop_out", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        Tensor values = loader.tensor(requiredField(layer, "feature_input"));
        // The values must be loaded first, since the ragged input is formed around them.
        std::optional<RaggedTensor> ragged = loadRaggedInput(layer, loader, values);
        DropOut::Builder builder;
        builder.network(loader.network());
        setLoadedFeatureInput(builder, values, ragged);
        builder.dropProportion(typedField<float>(layer, "drop_proportion"));
        loader.bind(requiredField(layer, "feature_output"), builder.build().getFeatureOutput().value());
    });

}  // namespace
}  // namespace Kavo
