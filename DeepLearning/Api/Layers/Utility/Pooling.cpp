/*
 * Computes the geometry of a pooling layer, stamps it into a KernelLayer and reloads it from a
 * saved architecture. build() turns same-padding requests into plain numbers and derives the
 * output size from them, so the later steps see only resolved windows, strides and paddings.
 * stamp() copies those numbers into a PoolingWindow that the forward and backward passes share,
 * along with one PoolingState.
 */
#include "DeepLearning/Api/Layers/Utility/Pooling.h"

#include <cstring>

#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

Pooling Pooling::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    KAVO_CHECK(_type.has_value());
    // Exactly [C, H, W]: the indices 1 and 2 below rely on it, and the batch dimension must not be
    // included.
    KAVO_CHECK(_featureInput.value().getDimensions().size() == 3);
    KAVO_CHECK(_windowHeight.has_value());
    KAVO_CHECK(_windowWidth.has_value());
    // The stride falls back to 1, not to the window size, so windows overlap by default: height 4
    // with window 2 gives 3 rows, not 2. This and the following defaults are stored in the builder
    // itself.
    if (!_verticalStride.has_value())
        _verticalStride = 1;
    if (!_horizontalStride.has_value())
        _horizontalStride = 1;
    if (!_computeVerticalSamePadding.has_value())
        _computeVerticalSamePadding = false;
    if (!_computeHorizontalSamePadding.has_value())
        _computeHorizontalSamePadding = false;
    if (!_verticalPadding.has_value())
        _verticalPadding = 0;
    if (!_horizontalPadding.has_value())
        _horizontalPadding = 0;

    const std::vector<uint64_t> dimensions = _featureInput->getDimensions();
    // Window arithmetic is 32-bit.
    KAVO_CHECK(dimensions[1] <= UINT32_MAX && dimensions[2] <= UINT32_MAX);
    const uint32_t height = static_cast<uint32_t>(dimensions[1]);
    const uint32_t width = static_cast<uint32_t>(dimensions[2]);

    Pooling pooling;
    pooling._featureInput = _featureInput.value();
    pooling._type = _type.value();
    pooling._windowHeight = _windowHeight.value();
    pooling._windowWidth = _windowWidth.value();
    pooling._verticalStride = _verticalStride.value();
    pooling._horizontalStride = _horizontalStride.value();
    // Same padding is limited to stride 1, where padding p adds 2p cells and a window w takes away
    // w - 1. Height 32 with window 5 and padding 2 gives 32 + 4 - 5 + 1 = 32. The computed value
    // replaces the zero that the setter stored as a placeholder.
    if (_computeVerticalSamePadding.value()) {
        KAVO_CHECK_TEXT(pooling._verticalStride == 1, "pooling.verticalStride == 1");
        pooling._verticalPadding = computeSamePadding(height, pooling._verticalStride, pooling._windowHeight);
    } else {
        pooling._verticalPadding = _verticalPadding.value();
    }
    if (_computeHorizontalSamePadding.value()) {
        KAVO_CHECK_TEXT(pooling._horizontalStride == 1, "pooling.horizontalStride == 1");
        pooling._horizontalPadding = computeSamePadding(width, pooling._horizontalStride, pooling._windowWidth);
    } else {
        pooling._horizontalPadding = _horizontalPadding.value();
    }
    // Padding as large as the window would let the first window lie wholly in padding, leaving max
    // pooling no real cell to select: window 2 with padding 2 starts on two padded rows. The
    // strict comparison also rejects a window of 0, which the setter lets through.
    KAVO_CHECK_TEXT(pooling._verticalPadding < pooling._windowHeight, "pooling.verticalPadding < pooling.windowHeight");
    KAVO_CHECK_TEXT(pooling._horizontalPadding < pooling._windowWidth, "pooling.horizontalPadding < pooling.windowWidth");
    // Each operand is widened before the sum, since 32-bit arithmetic would wrap and pass the
    // test: a height of 4294967295 with padding 1 would come out as 1.
    const bool paddedInputFitsIn32Bits = uint64_t(height) + 2 * uint64_t(pooling._verticalPadding) <= UINT32_MAX &&
                                         uint64_t(width) + 2 * uint64_t(pooling._horizontalPadding) <= UINT32_MAX;
    KAVO_CHECK(paddedInputFitsIn32Bits);
    const uint32_t outputHeight =
        computeOutputDimension(height, pooling._verticalStride, pooling._windowHeight, pooling._verticalPadding);
    const uint32_t outputWidth =
        computeOutputDimension(width, pooling._horizontalStride, pooling._windowWidth, pooling._horizontalPadding);
    // Pooling works within a channel, so the channel count and the element type carry over from
    // the input.
    pooling._featureOutput = Tensor(_featureInput->getDataType(), {dimensions[0], outputHeight, outputWidth});
    pooling._initialized = true;
    pooling.addToNetwork(_network.value());
    return pooling;
}

// The paddings written here are the resolved ones. A layer built with same padding is therefore
// saved, and later reloaded, as one with explicit padding.
nlohmann::json Pooling::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = _featureInput->architectureJson();
    j["feature_output"] = _featureOutput->architectureJson();
    j["pooling_type"] = _type == Type::AVERAGE ? "average" : "max";
    j["window_height"] = _windowHeight;
    j["window_width"] = _windowWidth;
    j["vertical_stride"] = _verticalStride;
    j["horizontal_stride"] = _horizontalStride;
    j["vertical_padding"] = _verticalPadding;
    j["horizontal_padding"] = _horizontalPadding;
    return j;
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/StampContext.h"
#include "DeepLearning/Implementation/Layers/KernelLayer.h"
#include "DeepLearning/Implementation/Kernels/Convolution/PoolingKernels.h"

namespace Kavo {

std::shared_ptr<KavoImplementation::Layer> Pooling::stamp(StampContext &context) const {
    using KavoImplementation::KernelLayer;
    // The lambdas below capture copies of this window and of the output dimensions, so the stamped
    // layer does not depend on the lifetime of this Pooling object.
    KavoImplementation::PoolingWindow window;
    window.max = _type == Type::MAX;
    window.windowHeight = _windowHeight;
    window.windowWidth = _windowWidth;
    window.verticalStride = _verticalStride;
    window.horizontalStride = _horizontalStride;
    window.verticalPadding = _verticalPadding;
    window.horizontalPadding = _horizontalPadding;
    const std::vector<uint64_t> outputDimensions = _featureOutput->getDimensions();
    KernelLayer::Definition definition;
    definition.layerType = "Pooling";
    // One entry for the single input, marking it as one that receives an error in the backward
    // pass.
    definition.differentiableInputs = {true};
    // Takes only the batch size and type from the stamped input and the rest from build(): an
    // input of [8, 16, 32, 32] with output dimensions [16, 16, 16] gives [8, 16, 16, 16].
    definition.outputDescriptors = [outputDimensions](const std::vector<KavoImplementation::TensorDescriptor> &inputs) {
        std::vector<uint64_t> dimensions{inputs[0].getDimensions().at(0)};
        dimensions.insert(dimensions.end(), outputDimensions.begin(), outputDimensions.end());
        return std::vector<KavoImplementation::TensorDescriptor>{{inputs[0].getDataType(), dimensions}};
    };
    // The stamp's own: lane buffers and, in a training stamp, the winners of the last forward pass.
    auto state = std::make_shared<KavoImplementation::PoolingState>();
    // Recording the winners is needed only for the backward pass, so an inference stamp leaves it
    // off.
    state->saveArgmax = !context.inferenceOnly;
    definition.forward = [window, state](const KernelLayer::Arguments &arguments) {
        KavoImplementation::poolingForward(window, arguments.inputs[0], arguments.outputs[0], *state);
    };
    // Uses the same state as forward, so it must follow the forward pass whose errors it
    // propagates. When no error arrives from the output, the input error is filled with zeros
    // instead of being left with old contents.
    definition.backward = [window, state](const KernelLayer::Arguments &arguments) {
        if (arguments.outputErrors[0].has_value())
            KavoImplementation::poolingBackward(window, arguments.inputs[0], arguments.outputErrors[0].value(),
                                                arguments.inputErrors[0].value(), *state);
        else
            std::memset(arguments.inputErrors[0]->getMemPtr<char>(), 0, arguments.inputErrors[0]->getArraySizeInBytes());
    };
    return std::make_shared<KernelLayer>(std::move(definition));
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

// Registers the loader during static initialization; the constant itself carries no further
// information.
const bool poolingLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "pooling", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        const std::string type = requiredField(layer, "pooling_type").get<std::string>();
        // Checked up front because the choice below treats everything but "average" as max.
        if (type != "average" && type != "max")
            throw std::runtime_error("Saved network architecture: unknown pooling type \"" + type + "\".");
        Pooling::Builder builder;
        builder.network(loader.network());
        builder.featureInput(loader.tensor(requiredField(layer, "feature_input")));
        builder.type(type == "average" ? Pooling::Type::AVERAGE : Pooling::Type::MAX);
        builder.windowHeight(typedField<uint32_t>(layer, "window_height"));
        builder.windowWidth(typedField<uint32_t>(layer, "window_width"));
        builder.verticalStride(typedField<uint32_t>(layer, "vertical_stride"));
        builder.horizontalStride(typedField<uint32_t>(layer, "horizontal_stride"));
        builder.verticalPadding(typedField<uint32_t>(layer, "vertical_padding"));
        builder.horizontalPadding(typedField<uint32_t>(layer, "horizontal_padding"));
        // Hands the new output tensor to the loader under the saved feature_output entry, tying
        // the saved description to the rebuilt tensor.
        loader.bind(requiredField(layer, "feature_output"), builder.build().getFeatureOutput().value());
    });

}  // namespace
}  // namespace Kavo
