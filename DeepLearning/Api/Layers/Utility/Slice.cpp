/*
 * Cuts a window of given start and length out of one axis of a dense or ragged tensor. build()
 * does the range checks, turns a negative start into a position from the front and stores both
 * forms: the given start is saved to JSON, the resolved one drives the kernel. stamp() packs the
 * window into a kernel definition with forward and backward copies, and the loader sends saved
 * fields through the builder again. Axis numbers leave out the batch or packed row axis until
 * stamp() adds it.
 */
#include "DeepLearning/Api/Layers/Utility/Slice.h"

#include <stdexcept>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Utility/RaggedArchitecture.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

Slice::Builder &Slice::Builder::network(Network &network) KAVO_SET_ONCE(_network, &network)
Slice::Builder &Slice::Builder::axis(uint64_t axis) KAVO_SET_ONCE(_axis, axis)
Slice::Builder &Slice::Builder::start(int64_t start) KAVO_SET_ONCE(_start, start)
Slice::Builder &Slice::Builder::length(uint64_t length) KAVO_SET_ONCE(_length, length)
Slice::Builder &Slice::Builder::featureInput(const Tensor &featureInput)
    KAVO_SET_ONCE(_featureInput, featureInput,
                  KAVO_CHECK(!this->_raggedFeatureInput.has_value());
                  KAVO_CHECK(featureInput.isInitialized()))

Slice::Builder &Slice::Builder::featureInput(const RaggedTensor &featureInput) {
    // Only one input may be set, dense or ragged, and a second call is refused.
    KAVO_CHECK(!this->_featureInput.has_value());
    KAVO_CHECK(!this->_raggedFeatureInput.has_value());
    KAVO_CHECK(featureInput.isInitialized());
    _raggedFeatureInput = featureInput;
    // With the packed values stored here, the rest of build() works on one field for both forms.
    _featureInput = featureInput.getValues();
    return *this;
}

Slice Slice::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    KAVO_CHECK(_axis.has_value());
    KAVO_CHECK(_start.has_value());
    KAVO_CHECK(_length.has_value());

    const bool ragged = _raggedFeatureInput.has_value();
    std::vector<uint64_t> dimensions = _featureInput->getDimensions();
    // Values of a ragged tensor are [capacity, trailing...]: the axis counts trailing dimensions.
    const size_t first = ragged ? 1 : 0;
    // Ragged values without trailing dimensions give rank 0, so the check below refuses every
    // axis: the packed rows themselves cannot be sliced.
    const uint64_t rank = dimensions.size() - first;
    const uint64_t axis = _axis.value();
    const int64_t start = _start.value();
    const uint64_t length = _length.value();
    const std::string shape = ragged ? "trailing value rank " : "feature rank ";
    if (axis >= rank)
        throw std::invalid_argument("Slice instance: axis " + std::to_string(axis) + " is out of range for " + shape +
                                    std::to_string(rank) + ".");
    if (length == 0)
        throw std::invalid_argument("Slice instance: length must be >= 1.");
    // For ragged values of [100, 8, 6], axis 1 means the dimension at index 2, with an extent of
    // 6.
    const uint64_t extent = dimensions[first + axis];
    uint64_t resolvedStart;
    if (start < 0) {
        // Negating INT64_MIN overflows int64_t, so its magnitude, 2^63, is formed in unsigned
        // arithmetic instead.
        const uint64_t back = start == INT64_MIN ? uint64_t(INT64_MAX) + 1 : uint64_t(-start);
        // Without this test the subtraction below would wrap. A distance equal to the extent is
        // allowed and resolves to 0.
        if (back > extent)
            throw std::invalid_argument("Slice instance: start " + std::to_string(start) + " is out of range for axis " +
                                        std::to_string(axis) + " of size " + std::to_string(extent) + ".");
        // With an extent of 6, a start of -2 resolves to 4.
        resolvedStart = extent - back;
    } else {
        resolvedStart = uint64_t(start);
    }
    // The first test keeps the subtraction in the second from wrapping, and subtracting avoids a
    // start + length sum that could overflow. With an extent of 6 and a start of 4, length 2 fits
    // and length 3 throws. A start equal to the extent is refused as well.
    if (resolvedStart >= extent || length > extent - resolvedStart)
        throw std::invalid_argument("Slice instance: the window of start " + std::to_string(start) + " and length " +
                                    std::to_string(length) + " does not fit axis " + std::to_string(axis) + " of size " +
                                    std::to_string(extent) + ".");
    // Only the sliced axis shrinks: [100, 8, 6] with length 2 on axis 1 becomes [100, 8, 2].
    dimensions[first + axis] = length;

    Slice layer;
    layer._axis = axis;
    layer._start = start;
    layer._length = length;
    layer._resolvedStart = resolvedStart;
    layer._featureInput = _featureInput.value();
    layer._featureOutput = Tensor(_featureInput->getDataType(), dimensions);
    if (ragged) {
        layer._raggedFeatureInput = _raggedFeatureInput;
        // Slicing trailing dimensions leaves the number of packed entries alone, so the input's
        // partition still fits.
        layer._raggedFeatureOutput = _raggedFeatureInput->withValues(layer._featureOutput.value());
    }
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

nlohmann::json Slice::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = _featureInput->architectureJson();
    j["feature_output"] = _featureOutput->architectureJson();
    j["axis"] = _axis;
    // The start is written as given, so a negative one stays relative to the end and is resolved
    // again on load.
    j["start"] = _start;
    j["length"] = _length;
    describeRaggedInput(j, _raggedFeatureInput);
    return j;
}

}  // namespace Kavo

#include "DeepLearning/Implementation/Layers/KernelLayer.h"
#include "DeepLearning/Implementation/Kernels/Movement/AxisCopy.h"

namespace Kavo {

// A window of one physical axis (the feature axis + 1: the batch or packed row axis comes first);
// the error of the window goes back into a zeroed error of the input.
std::shared_ptr<KavoImplementation::Layer> Slice::stamp(StampContext &context) const {
    using KavoImplementation::KernelLayer;
    // One addition serves both forms. A dense [8, 6] gains a batch axis in front and ragged values
    // already have their capacity there, so feature axis 1 is physical axis 2 either way.
    const uint32_t axis = static_cast<uint32_t>(_axis + 1);
    const uint64_t start = _resolvedStart;
    const uint64_t length = _length;
    KernelLayer::Definition definition;
    definition.layerType = "Slice";
    definition.differentiableInputs = {true};
    // The shape comes from the actual input, so its leading axis carries over to the output. The
    // lambdas capture copies of the numbers, not the Slice object, and so do not depend on its
    // lifetime.
    definition.outputDescriptors = [axis, length](const std::vector<KavoImplementation::TensorDescriptor> &inputs) {
        std::vector<uint64_t> dimensions = inputs[0].getDimensions();
        dimensions.at(axis) = length;
        return std::vector<KavoImplementation::TensorDescriptor>{{inputs[0].getDataType(), dimensions}};
    };
    definition.forward = [axis, start, length](const KernelLayer::Arguments &arguments) {
        // The window is read from its start in the input and written from position 0 of the
        // output.
        KavoImplementation::copyAlongAxis(arguments.inputs[0], start, arguments.outputs[0], 0, length, axis);
    };
    definition.backward = [axis, start, length](const KernelLayer::Arguments &arguments) {
        const KavoImplementation::Tensor &inputError = arguments.inputErrors[0].value();
        // Elements outside the window had no influence on the output, so their error must be zero.
        // Clearing has to come before the copy, which fills only the window.
        KavoImplementation::fillZero(inputError);
        // When no error arrives for the output, the input error simply stays zero.
        if (arguments.outputErrors[0].has_value())
            KavoImplementation::copyAlongAxis(arguments.outputErrors[0].value(), 0, inputError, start, length, axis);
    };
    return std::make_shared<KernelLayer>(std::move(definition));
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

const bool sliceLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "slice", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        Tensor values = loader.tensor(requiredField(layer, "feature_input"));
        std::optional<RaggedTensor> ragged = loadRaggedInput(layer, loader, values);
        Slice::Builder builder;
        builder.network(loader.network());
        builder.axis(typedField<uint64_t>(layer, "axis"));
        // Read as a signed number, because saved starts may be negative.
        builder.start(typedField<int64_t>(layer, "start"));
        builder.length(typedField<uint64_t>(layer, "length"));
        setLoadedFeatureInput(builder, values, ragged);
        loader.bind(requiredField(layer, "feature_output"), builder.build().getFeatureOutput().value());
    });

}  // namespace
}  // namespace Kavo
