#include "DeepLearning/Api/Layers/Utility/Pooling.h"

#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

Pooling Pooling::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    KAVO_CHECK(_type.has_value());
    KAVO_CHECK(_featureInput.value().getDimensions().size() == 3);
    KAVO_CHECK(_windowHeight.has_value());
    KAVO_CHECK(_windowWidth.has_value());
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
    KAVO_CHECK_TEXT(pooling._verticalPadding < pooling._windowHeight, "pooling.verticalPadding < pooling.windowHeight");
    KAVO_CHECK_TEXT(pooling._horizontalPadding < pooling._windowWidth, "pooling.horizontalPadding < pooling.windowWidth");
    const bool paddedInputFitsIn32Bits = uint64_t(height) + 2 * uint64_t(pooling._verticalPadding) <= UINT32_MAX &&
                                         uint64_t(width) + 2 * uint64_t(pooling._horizontalPadding) <= UINT32_MAX;
    KAVO_CHECK(paddedInputFitsIn32Bits);
    const uint32_t outputHeight =
        computeOutputDimension(height, pooling._verticalStride, pooling._windowHeight, pooling._verticalPadding);
    const uint32_t outputWidth =
        computeOutputDimension(width, pooling._horizontalStride, pooling._windowWidth, pooling._horizontalPadding);
    pooling._featureOutput = Tensor(_featureInput->getDataType(), {dimensions[0], outputHeight, outputWidth});
    pooling._initialized = true;
    pooling.addToNetwork(_network.value());
    return pooling;
}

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

namespace Kavo {

std::shared_ptr<KavoImplementation::Layer> Pooling::stamp(StampContext &context) const {
    KAVO_ERROR("Pooling layers cannot be placed yet: their computation is not available in this build.");
}

}  // namespace Kavo
