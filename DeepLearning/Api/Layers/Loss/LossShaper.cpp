/*
 * Builds the layer that reduces a raw loss to a reported loss tensor, and restores it from a saved
 * architecture. build() relies on construct(), which checks the settings and derives the output
 * tensor through getApiOutputDimensions(), and then adds the layer to the network; the memory
 * estimate also goes through construct() but leaves the network alone. Output shapes come from
 * lossShaperOutputDimensions(), which takes dimensions with the batch in front, so callers here
 * prepend one. The loader registered at the end prefers a shaper that already consumes the loaded
 * tensor over building another.
 */
#include "DeepLearning/Api/Layers/Loss/LossShaper.h"

// GCC 12 reports the optional tensors of a destroyed temporary layer as possibly uninitialized
// (a known false positive of its inliner); they are always constructed.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {

using KavoImplementation::productChecked;

LossShaper::Builder &LossShaper::Builder::lossInput(Tensor lossInput) {
    KAVO_CHECK(!this->_lossInput.has_value());
    // A loss without dimensions is one value per example.
    _lossInput = lossInput.getDimensions().empty() ? Tensor(lossInput.getDataType(), {1}) : lossInput;
    return *this;
}

std::vector<uint64_t> LossShaper::Builder::getApiOutputDimensions() const {
    std::vector<uint64_t> dimensions = _lossInput->getDimensions();
    // API dimensions leave the batch out, but the shape function expects it in front. The leading
    // axis of its answer is erased again below, so this extent is not carried over as an axis of
    // its own.
    dimensions.insert(dimensions.begin(), 10);
    std::vector<uint64_t> implementationOutputLossDimensions =
        KavoImplementation::lossShaperOutputDimensions(dimensions, _outputLossType.value());
    // Guards the erase below, which is undefined on an empty vector.
    KAVO_CHECK(!implementationOutputLossDimensions.empty());
    implementationOutputLossDimensions.erase(implementationOutputLossDimensions.begin());
    // A single-axis answer has nothing left after the erase; {1} keeps at least one dimension, the
    // same form lossInput() gives a loss without dimensions.
    if (implementationOutputLossDimensions.empty())
        implementationOutputLossDimensions = {1};
    return implementationOutputLossDimensions;
}

LossShaper LossShaper::Builder::construct() {
    KAVO_CHECK(_lossInput.has_value());
    KAVO_CHECK(!_lossInput.value().getDimensions().empty());
    KAVO_CHECK(_outputLossType.has_value());
    const OutputLossType type = _outputLossType.value();
    // architectureJson() writes every type other than BATCH and PER_EXAMPLE as "per_output", so a
    // further type must not get past this check.
    KAVO_CHECK(type == OutputLossType::BATCH || type == OutputLossType::PER_OUTPUT || type == OutputLossType::PER_EXAMPLE);
    LossShaper shaper;
    shaper._lossInput = _lossInput.value();
    shaper._outputLossType = type;
    // The report keeps the data type of the raw loss. This has to follow the checks above, because
    // getApiOutputDimensions() reads both optionals.
    shaper._lossOutput = Tensor(_lossInput->getDataType(), getApiOutputDimensions());
    shaper._featureInput = shaper._lossInput;
    shaper._featureOutput = shaper._lossOutput;
    shaper._initialized = true;
    return shaper;
}

LossShaper LossShaper::Builder::build() {
    // Only build() needs a network; construct() works without one.
    KAVO_CHECK(_network.has_value());
    LossShaper shaper = construct();
    shaper.addToNetwork(_network.value());
    return shaper;
}

uint64_t LossShaper::Builder::getFirstInstanceMemRequirementInBytes(uint32_t batchSize, int32_t gpu) {
    LossShaper shaper = construct();
    KAVO_CHECK(batchSize > 0);
    std::vector<uint64_t> inputDimensions = shaper._lossInput.getDimensions();
    inputDimensions.insert(inputDimensions.begin(), batchSize);
    const std::vector<uint64_t> outputDimensions = KavoImplementation::lossShaperOutputDimensions(inputDimensions, shaper._outputLossType);
    // Equal shapes mean that nothing is reduced, so no separate output is counted.
    if (outputDimensions == inputDimensions)
        return 0;
    bool overflowed = false;
    const uint64_t elements = productChecked(outputDimensions, overflowed);
    const uint64_t bytes = KavoImplementation::TensorDescriptor::getArraySizeInBytes(elements, shaper._lossInput.getDataType());
    // An element count too large for 64 bits is reported as the largest value, so it reads as more
    // than any device holds rather than as a small wrapped number.
    return overflowed ? UINT64_MAX : bytes;
}

nlohmann::json LossShaper::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["loss_input"] = _lossInput.architectureJson();
    j["loss_output"] = _lossOutput.architectureJson();
    j["output_loss_type"] = _outputLossType == OutputLossType::BATCH         ? "batch"
                            : _outputLossType == OutputLossType::PER_EXAMPLE ? "per_example"
                                                                              : "per_output";
    return j;
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

// A loss rebuilt from a saved network makes the shaper of its report again; the saved shaper entry
// then only tells which tensor the report was. A shaper of no loss is rebuilt from its entry.
const bool lossShaperLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "loss_shaper", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        const Tensor input = loader.tensor(requiredField(layer, "loss_input"));
        for (const std::shared_ptr<Layer> &consumer : loader.network().getConsumers(input))
            if (auto shaper = std::dynamic_pointer_cast<LossShaper>(consumer)) {
                // The saved output is tied to the first shaper found on this input, and returning
                // here avoids adding a second one.
                loader.bind(requiredField(layer, "loss_output"), shaper->getLossOutput());
                return;
            }
        const nlohmann::json &type = requiredField(layer, "output_loss_type");
        LossShaper::Builder builder;
        builder.network(loader.network()).lossInput(input);
        // The field is compared as JSON, so a value that is not a string matches no branch and
        // ends in the exception.
        if (type == "batch")
            builder.reportsBatchLoss();
        else if (type == "per_example")
            builder.reportsPerExampleLoss();
        else if (type == "per_output")
            builder.reportsPerOutputLoss();
        else
            throw std::runtime_error("Saved network architecture: \"" + type.dump() + "\" is not a loss shaper output type.");
        loader.bind(requiredField(layer, "loss_output"), builder.build().getLossOutput());
    });

}  // namespace
}  // namespace Kavo
