/*
 * Declares the pooling layer, its size arithmetic and its Builder. The Builder records each choice
 * as an optional, so build() can tell an unset value from a chosen zero, apply defaults and catch
 * conflicting padding requests. The static helpers hold the window arithmetic that build() uses to
 * resolve padding and the output size. After build() the layer holds plain numbers, which the
 * getters, the JSON and the stamp read.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/WindowGeometry.h"

namespace Kavo {

// Average or maximum over sliding windows of a [C, H, W] feature map (NCHW with the batch
// added by stamping), with symmetric zero padding. Average pooling divides by the full window
// (padded cells count as zeros); max pooling never selects a padded cell.
class Pooling : public Layer {
   public:
    // The JSON stores the names "average" and "max", not these numeric values.
    enum class Type : int32_t { AVERAGE = 3, MAX = 4 };
    class Builder;

    Pooling() = default;
    KAVO_LAYER_COPY_OPERATIONS(Pooling)

    std::string getLayerType() const override { return "Pooling"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;

    Type getPoolingType() const { return _type; }
    uint32_t getWindowHeight() const { return _windowHeight; }
    uint32_t getWindowWidth() const { return _windowWidth; }
    uint32_t getVerticalStride() const { return _verticalStride; }
    uint32_t getHorizontalStride() const { return _horizontalStride; }
    uint32_t getVerticalPadding() const { return _verticalPadding; }
    uint32_t getHorizontalPadding() const { return _horizontalPadding; }

    // (inputSize + 2 * padding - windowSize) / stride + 1, in 64 bits.
    static uint32_t computeOutputDimension(uint32_t inputSize, uint32_t stride, uint32_t windowSize, uint32_t padding) {
        // Widened first so that a large input plus its padding cannot wrap around.
        const uint64_t padded = uint64_t(inputSize) + 2 * uint64_t(padding);
        // Must come before the size computation, whose unsigned subtraction would wrap for a
        // window larger than the padded input, such as window 5 on size 3 without padding.
        KAVO_CHECK_TEXT(windowSize <= padded, "windowSize <= inputSize + 2 * padding");
        KAVO_CHECK(stride > 0);
        // The division rounds down, so cells that do not fill a last step are dropped: size 6,
        // window 3, stride 2 and padding 1 give (6 + 2 - 3) / 2 + 1 = 3. In build() the padded
        // size is known to fit in 32 bits, so the cast loses nothing.
        return static_cast<uint32_t>(KavoImplementation::WindowGeometry::outputSize(padded, windowSize, stride));
    }
    // The padding on each side that keeps the output size equal to the input size.
    static uint32_t computeSamePadding(uint32_t inputSize, uint32_t stride, uint32_t windowSize) {
        return KavoImplementation::WindowGeometry::computeEqualSamePadding(inputSize, stride, windowSize);
    }

   private:
    // These initial values describe a default-constructed layer; build() overwrites them all.
    Type _type = Type::MAX;
    uint32_t _windowHeight = 0;
    uint32_t _windowWidth = 0;
    uint32_t _verticalStride = 1;
    uint32_t _horizontalStride = 1;
    uint32_t _verticalPadding = 0;
    uint32_t _horizontalPadding = 0;
};

// Each axis takes its padding from one source: a number, same padding or none. The setters enforce
// this by checking both the number and the same-padding flag of the axis, so a second request
// fails instead of silently replacing the first.
class Pooling::Builder {
   public:
    virtual Pooling build();
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &featureInput(const Tensor &featureInput) KAVO_SET_ONCE(_featureInput, featureInput)
    virtual Builder &type(Type type) {
        // Guards against integers cast to the enum, since the JSON and the stamp distinguish just
        // these two values.
        KAVO_CHECK_TEXT(type == Pooling::Type::AVERAGE || type == Pooling::Type::MAX,
                        "_type == Pooling::Type::AVERAGE || _type == Pooling::Type::MAX");
        _type = type;
        return *this;
    }
    virtual Builder &windowHeight(uint32_t windowHeight) KAVO_SET_ONCE(_windowHeight, windowHeight)
    virtual Builder &windowWidth(uint32_t windowWidth) KAVO_SET_ONCE(_windowWidth, windowWidth)
    virtual Builder &verticalStride(uint32_t verticalStride)
        KAVO_SET_CHECKED(_verticalStride, verticalStride,
                         KAVO_CHECK_TEXT(verticalStride != 0, "_verticalStride != 0");
                         KAVO_CHECK(!this->_verticalStride.has_value()))
    virtual Builder &horizontalStride(uint32_t horizontalStride)
        KAVO_SET_CHECKED(_horizontalStride, horizontalStride,
                         KAVO_CHECK_TEXT(horizontalStride != 0, "_horizontalStride != 0");
                         KAVO_CHECK(!this->_horizontalStride.has_value()))
    virtual Builder &verticalPadding(uint32_t verticalPadding)
        KAVO_SET_ONCE(_verticalPadding, verticalPadding, KAVO_CHECK(!this->_computeVerticalSamePadding.has_value()))
    virtual Builder &horizontalPadding(uint32_t horizontalPadding)
        KAVO_SET_ONCE(_horizontalPadding, horizontalPadding,
                      KAVO_CHECK(!this->_computeHorizontalSamePadding.has_value()))
    virtual Builder &samePadding() {
        // Covers both axes, so it fails if either of them already has a choice.
        checkNoPaddingChosen();
        // The zeros are not the final padding. They mark the axes as decided, and build() computes
        // the real values because the flags are set.
        _verticalPadding = 0;
        _horizontalPadding = 0;
        _computeVerticalSamePadding = true;
        _computeHorizontalSamePadding = true;
        return *this;
    }
    virtual Builder &verticalSamePadding() {
        // Checks and sets the vertical axis alone, so the horizontal axis can still take explicit
        // padding.
        KAVO_CHECK(!this->_verticalPadding.has_value());
        KAVO_CHECK(!this->_computeVerticalSamePadding.has_value());
        _verticalPadding = 0;
        _computeVerticalSamePadding = true;
        return *this;
    }
    virtual Builder &horizontalSamePadding() {
        KAVO_CHECK(!this->_horizontalPadding.has_value());
        KAVO_CHECK(!this->_computeHorizontalSamePadding.has_value());
        _horizontalPadding = 0;
        _computeHorizontalSamePadding = true;
        return *this;
    }
    // Gives the same result as choosing nothing, but fixes the decision: a later padding call on
    // either axis fails.
    virtual Builder &noPadding() {
        checkNoPaddingChosen();
        _verticalPadding = 0;
        _horizontalPadding = 0;
        return *this;
    }

   private:
    // Needs all four optionals empty, because explicit padding sets only the number while a
    // same-padding request sets the flag too.
    void checkNoPaddingChosen() const {
        KAVO_CHECK(!this->_verticalPadding.has_value());
        KAVO_CHECK(!this->_horizontalPadding.has_value());
        KAVO_CHECK(!this->_computeVerticalSamePadding.has_value());
        KAVO_CHECK(!this->_computeHorizontalSamePadding.has_value());
    }

    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<Type> _type;
    std::optional<uint32_t> _windowHeight;
    std::optional<uint32_t> _windowWidth;
    std::optional<uint32_t> _verticalStride;
    std::optional<uint32_t> _horizontalStride;
    // Unset until a same-padding call or until build() fills in false; having a value at all is
    // what blocks explicit padding in the setters.
    std::optional<bool> _computeVerticalSamePadding;
    std::optional<bool> _computeHorizontalSamePadding;
    std::optional<uint32_t> _verticalPadding;
    std::optional<uint32_t> _horizontalPadding;
};

}  // namespace Kavo
