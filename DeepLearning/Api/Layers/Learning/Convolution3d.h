/*
 * Holds the settings of a 3-d convolution layer together with the fluent builder that gathers
 * them. Setters on the builder record choices in optionals or nullable pointers, so a setting
 * nobody chose stays distinguishable from one chosen as zero or false, and a second value for a
 * single-valued setting is refused. The finished layer declares no public setters of its own: its
 * settings are read through the getters, and stamp() returns the implementation layer for a given
 * context.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Layers/Activations/Activation.h"
#include "DeepLearning/Api/Layers/EpilogueExpressions.h"
#include "DeepLearning/Api/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Expression/Expression.h"

namespace Kavo {

// A forward declaration is enough because optimizers are only held and moved through shared_ptr
// here.
class Optimizer;

// A trainable 3-d convolution of CDHW inputs (NCDHW when stamped) with symmetric zero padding per
// axis:
//     y = epilogue(activation(conv(x, weights) + biases))
// with weights [numOutputChannels, C / groups, filterDepth, filterHeight, filterWidth] and biases
// [numOutputChannels]. Every feature input is one connection; all share the parameters.
class Convolution3d : public TrainableLayer {
   public:
    class Builder;

    Convolution3d() = default;
    KAVO_LAYER_COPY_OPERATIONS(Convolution3d)

    static EpilogueNames epilogueNames() {
        return {"Convolution3d", "__convolution_3d_epilogue_input", "__convolution_3d_epilogue_output"};
    }
    static void validateEpilogueAuxInputName(const std::string &name);
    // (inputSize + 2 * padding - filterSize) / stride + 1, in 64 bits.
    static uint32_t computeOutputDimension(uint32_t inputSize, uint32_t stride, uint32_t filterSize, uint32_t padding);

    std::string getLayerType() const override { return "Convolution3d"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    uint64_t getMemRequirementInBytes(uint32_t batchSize) const override;
    std::vector<Tensor> getAllInputTensors() const override;
    int getConnectionType(Tensor tensor) const override;
    // Auxiliary epilogue tensors feed the output itself, so with them present the output has to
    // wait for every input. Without them each feature input is an independent connection and can
    // produce its output alone.
    bool requiresAllInputsBeforeOutput() const override { return !_epilogueInputs.empty(); }

    uint32_t getNumOutputChannels() const { return _numOutputChannels; }
    uint32_t getFilterDepth() const { return _filterDepth; }
    uint32_t getFilterHeight() const { return _filterHeight; }
    uint32_t getFilterWidth() const { return _filterWidth; }
    uint32_t getDepthStride() const { return _depthStride; }
    uint32_t getVerticalStride() const { return _verticalStride; }
    uint32_t getHorizontalStride() const { return _horizontalStride; }
    uint32_t getDepthPadding() const { return _depthPadding; }
    uint32_t getVerticalPadding() const { return _verticalPadding; }
    uint32_t getHorizontalPadding() const { return _horizontalPadding; }
    uint32_t getGroups() const { return _groups; }
    bool getHasBias() const { return _hasBias; }
    DataType getComputeDataType() const { return _computeDataType; }
    // Returned by reference, as are the epilogue and its inputs below, so the result is valid only
    // while this layer lives. The pointer may be null, which means no activation is held.
    const std::shared_ptr<Activation> &getActivation() const { return _activation; }
    const std::optional<KavoImplementation::Expression> &getEpilogue() const { return _epilogue; }
    const EpilogueInputs &getEpilogueInputs() const { return _epilogueInputs; }

   private:
    // The configuration fields below are private and have no setters, so the builder needs
    // friendship to fill them in.
    friend class Builder;

    // A default-constructed layer has zeros in these four sizes, which describe no usable
    // convolution; real values have to come from the builder.
    uint32_t _numOutputChannels = 0;
    uint32_t _filterDepth = 0;
    uint32_t _filterHeight = 0;
    uint32_t _filterWidth = 0;
    // Strides divide in the output-size formula, so they default to 1 and must never be 0. A depth
    // of 16 with filter 3, stride 1 and padding 0 gives (16 + 0 - 3) / 1 + 1 = 14.
    uint32_t _depthStride = 1;
    uint32_t _verticalStride = 1;
    uint32_t _horizontalStride = 1;
    // Applied on both sides of the axis, hence counted twice. A size of 16 with filter 3, stride 2
    // and padding 1 gives (16 + 2 - 3) / 2 + 1 = 8, the division 15 / 2 truncating to 7.
    uint32_t _depthPadding = 0;
    uint32_t _verticalPadding = 0;
    uint32_t _horizontalPadding = 0;
    // Divides the input channels in the weight shape, so C has to be a multiple of it: 32 input
    // channels in 4 groups give filters that each see 8 channels.
    uint32_t _groups = 1;
    bool _hasBias = false;
    DataType _computeDataType = DataType::FP32;
    std::shared_ptr<Initializer> _weightsInitializer;
    std::shared_ptr<Initializer> _biasInitializer;
    std::shared_ptr<Activation> _activation;
    std::shared_ptr<Optimizer> _weightsOptimizer;
    std::shared_ptr<Optimizer> _biasesOptimizer;
    std::optional<KavoImplementation::Expression> _epilogue;
    EpilogueInputs _epilogueInputs;
};

class Convolution3d::Builder {
   public:
    virtual ~Builder() = default;
    virtual Convolution3d build();

    // Stores the address, not a copy, so the network must outlive the builder's use of it.
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &featureInput(Tensor _featureInput) {
        // Exactly C, D, H, W with no batch axis: [3, 16, 112, 112] passes, while a shape that
        // already includes the batch fails the check.
        KAVO_CHECK(_featureInput.getDimensions().size() == 4);
        // Unlike the single-valued setters, this one may be called repeatedly. Tensors are kept in
        // call order and duplicates are not filtered out.
        _featureInputs.push_back(_featureInput);
        return *this;
    }
    // For the setters from here to hasBias the macro supplies the whole function body, which is
    // why they have neither braces nor a trailing semicolon. Groups and strides additionally
    // reject zero because they are used as divisors; zero padding is a legitimate choice.
    virtual Builder &numOutputChannels(uint32_t numOutputChannels) KAVO_SET_ONCE(_numOutputChannels, numOutputChannels)
    virtual Builder &filterDepth(uint32_t filterDepth) KAVO_SET_ONCE(_filterDepth, filterDepth)
    virtual Builder &filterHeight(uint32_t filterHeight) KAVO_SET_ONCE(_filterHeight, filterHeight)
    virtual Builder &filterWidth(uint32_t filterWidth) KAVO_SET_ONCE(_filterWidth, filterWidth)
    virtual Builder &groups(uint32_t value)
        KAVO_SET_CHECKED(_groups, value, KAVO_CHECK(value > 0); KAVO_CHECK(!this->_groups.has_value()))
    virtual Builder &depthStride(uint32_t value)
        KAVO_SET_CHECKED(_depthStride, value, KAVO_CHECK(value != 0); KAVO_CHECK(!this->_depthStride.has_value()))
    virtual Builder &verticalStride(uint32_t value)
        KAVO_SET_CHECKED(_verticalStride, value, KAVO_CHECK(value != 0); KAVO_CHECK(!this->_verticalStride.has_value()))
    virtual Builder &horizontalStride(uint32_t value)
        KAVO_SET_CHECKED(_horizontalStride, value,
                         KAVO_CHECK(value != 0);
                         KAVO_CHECK(!this->_horizontalStride.has_value()))
    virtual Builder &depthPadding(uint32_t depthPadding) KAVO_SET_ONCE(_depthPadding, depthPadding)
    virtual Builder &verticalPadding(uint32_t verticalPadding) KAVO_SET_ONCE(_verticalPadding, verticalPadding)
    virtual Builder &horizontalPadding(uint32_t horizontalPadding) KAVO_SET_ONCE(_horizontalPadding, horizontalPadding)
    virtual Builder &hasBias(bool hasBias) KAVO_SET_ONCE(_hasBias, hasBias)
    virtual Builder &computeDataType(DataType dataType) {
        KAVO_CHECK(!_computeDataType.has_value());
        // Throws before anything is stored, so after a rejected type the builder is unchanged and
        // a valid type can still be set.
        if (dataType != DataType::FP32 && dataType != DataType::TF32)
            throw std::invalid_argument("Convolution3d computeDataType must be fp32 or tf32.");
        _computeDataType = dataType;
        return *this;
    }
    virtual Builder &weightsInitializer(const std::shared_ptr<Initializer> &initializer) {
        KAVO_CHECK(this->_weightsInitializer == nullptr);
        // Cloning gives the builder its own initializer object instead of sharing the caller's. A
        // null argument is accepted and leaves the field null, so it does not use up the single
        // permitted set.
        _weightsInitializer = initializer ? initializer->clone() : nullptr;
        return *this;
    }
    virtual Builder &weightsInitializer(std::shared_ptr<Initializer> &&initializer) {
        // Delegates to the const overload, so a temporary is cloned too and the caller's pointer
        // is not moved from.
        return weightsInitializer(static_cast<const std::shared_ptr<Initializer> &>(initializer));
    }
    virtual Builder &biasInitializer(const std::shared_ptr<Initializer> &initializer) {
        KAVO_CHECK(this->_biasesInitializer == nullptr);
        // Follows the same clone and null rules as the weights. The builder's field is
        // _biasesInitializer while the layer's is _biasInitializer, which matters when copying one
        // to the other.
        _biasesInitializer = initializer ? initializer->clone() : nullptr;
        return *this;
    }
    virtual Builder &biasInitializer(std::shared_ptr<Initializer> &&initializer) {
        return biasInitializer(static_cast<const std::shared_ptr<Initializer> &>(initializer));
    }
    // The checks here and in noActivation() make the two mutually exclusive in whichever order
    // they are called.
    virtual Builder &activation(const std::shared_ptr<Activation> &activation)
        KAVO_SET_CHECKED(_activation, activation,
                         KAVO_CHECK(this->_activation == nullptr);
                         KAVO_CHECK(!_activationExplicitlyRemoved))
    virtual Builder &activation(std::shared_ptr<Activation> &&activation) {
        return this->activation(static_cast<const std::shared_ptr<Activation> &>(activation));
    }
    virtual Builder &noActivation() {
        KAVO_CHECK(!this->_activation);
        // Calling this twice is harmless, since only a previously set activation is refused.
        _activationExplicitlyRemoved = true;
        return *this;
    }
    virtual Builder &epilogue(KavoImplementation::Expression expression);
    virtual Builder &epilogueInput(const std::string &name, const Tensor &tensor);
    virtual Builder &weightsOptimizer(std::shared_ptr<Optimizer> optimizer)
        KAVO_SET_CHECKED(_weightsOptimizer, std::move(optimizer), KAVO_CHECK(this->_weightsOptimizer == nullptr))
    virtual Builder &biasesOptimizer(std::shared_ptr<Optimizer> optimizer)
        KAVO_SET_CHECKED(_biasesOptimizer, std::move(optimizer), KAVO_CHECK(this->_biasesOptimizer == nullptr))

   private:
    std::optional<Network *> _network;
    std::vector<Tensor> _featureInputs;
    std::optional<uint32_t> _numOutputChannels;
    std::optional<uint32_t> _filterDepth;
    std::optional<uint32_t> _filterHeight;
    std::optional<uint32_t> _filterWidth;
    std::optional<uint32_t> _depthStride;
    std::optional<uint32_t> _verticalStride;
    std::optional<uint32_t> _horizontalStride;
    std::optional<uint32_t> _depthPadding;
    std::optional<uint32_t> _verticalPadding;
    std::optional<uint32_t> _horizontalPadding;
    std::optional<uint32_t> _groups;
    std::optional<bool> _hasBias;
    std::optional<DataType> _computeDataType;
    std::shared_ptr<Initializer> _weightsInitializer;
    std::shared_ptr<Initializer> _biasesInitializer;
    std::shared_ptr<Activation> _activation;
    // A null _activation alone cannot tell "never mentioned" from "explicitly none"; this flag
    // records the second case.
    bool _activationExplicitlyRemoved = false;
    std::shared_ptr<Optimizer> _weightsOptimizer;
    std::shared_ptr<Optimizer> _biasesOptimizer;
    std::optional<KavoImplementation::Expression> _epilogue;
    EpilogueInputs _epilogueInputs;
};

}  // namespace Kavo
