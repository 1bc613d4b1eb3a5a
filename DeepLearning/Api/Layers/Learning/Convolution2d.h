/*
 * Declares a trainable 2-d convolution layer together with the builder that configures it. Chained
 * setters record the choices in the builder and check many of them on arrival, and build() then
 * returns a configured Convolution2d by value. The layer class declares getters but no setters, so
 * its settings are meant to be complete when it leaves the builder. Batch normalization and
 * dropout are settings here but become separate layers in the network, added after the
 * convolution, so the tensors to feed onward can differ from the convolution's own outputs.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Layers/Activations/Activation.h"
#include "DeepLearning/Api/Layers/EpilogueExpressions.h"
#include "DeepLearning/Api/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Expression/Expression.h"

namespace Kavo {

// The forward declaration is enough because the optimizers are held through shared_ptr, which can
// store, copy and release a pointer to an incomplete type.
class Optimizer;

// VALID adds no padding, SAME derives it from input size, stride, filter and dilation, and
// EXPLICIT takes the four sides given to Builder::padding(). SAME keeps the input size only at
// stride 1: an axis of 5 with stride 2 gives ceil(5 / 2) = 3.
enum class PaddingMode : int32_t { VALID = 0, SAME = 1, EXPLICIT = 2 };

// A trainable 2-d convolution of CHW inputs (NCHW when stamped):
//     y = epilogue(activation(conv(x, weights) + biases))
// with weights [numOutputChannels, C / groups, filterHeight, filterWidth] and biases
// [numOutputChannels]. Every feature input is one connection; all share the parameters.
// Auxiliary epilogue inputs have the output's type and dimensions and need a single feature input.
class Convolution2d : public TrainableLayer {
   public:
    class Builder;

    // Leaves a placeholder with zero channels, zero filter sizes and null pointers. It exists so
    // that a layer can be declared first and assigned later; a usable one comes from
    // Builder::build().
    Convolution2d() = default;
    KAVO_LAYER_COPY_OPERATIONS(Convolution2d)

    static EpilogueNames epilogueNames() {
        return {"Convolution2d", "__convolution_2d_epilogue_input", "__convolution_2d_epilogue_output"};
    }
    static void validateEpilogueAuxInputName(const std::string &name);

    // Output size of one axis; all sums in 64 bits.
    static uint32_t computeOutputDimension(uint32_t inputSize,
                                           uint32_t stride,
                                           uint32_t filterSize,
                                           uint32_t paddingBefore,
                                           uint32_t paddingAfter,
                                           uint32_t dilation);
    // SAME_UPPER padding (before, after) of one axis: output ceil(input / stride), an odd extra after.
    static std::pair<uint32_t, uint32_t> computeSamePadding(uint32_t inputSize, uint32_t stride, uint32_t filterSize, uint32_t dilation);

    std::string getLayerType() const override { return "Convolution2d"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    uint64_t getMemRequirementInBytes(uint32_t batchSize) const override;
    std::vector<Tensor> getAllInputTensors() const override;
    int getConnectionType(Tensor tensor) const override;
    // The epilogue reads the auxiliary tensors while it computes the output, so once there are
    // some, a feature input alone is not enough to produce it. Without them each feature input is
    // a connection of its own and can run as soon as it arrives.
    bool requiresAllInputsBeforeOutput() const override { return !_epilogueInputs.empty(); }

    uint32_t getNumOutputChannels() const { return _numOutputChannels; }
    uint32_t getFilterHeight() const { return _filterHeight; }
    uint32_t getFilterWidth() const { return _filterWidth; }
    uint32_t getGroups() const { return _groups; }
    uint32_t getVerticalStride() const { return _verticalStride; }
    uint32_t getHorizontalStride() const { return _horizontalStride; }
    uint32_t getVerticalDilation() const { return _verticalDilation; }
    uint32_t getHorizontalDilation() const { return _horizontalDilation; }
    uint32_t getTopPadding() const { return _topPadding; }
    uint32_t getBottomPadding() const { return _bottomPadding; }
    uint32_t getLeftPadding() const { return _leftPadding; }
    uint32_t getRightPadding() const { return _rightPadding; }
    PaddingMode getPaddingMode() const { return _paddingMode; }
    bool getHasBias() const { return _hasBias; }
    DataType getComputeDataType() const { return _computeDataType; }
    // This getter and the two epilogue getters below return references into the layer, so the
    // result must not outlive it. Calling one on the temporary returned by build() and keeping the
    // reference would leave it dangling.
    const std::shared_ptr<Activation> &getActivation() const { return _activation; }
    float getDropProportion() const { return _dropProportion; }
    bool getUseBatchNormalization() const { return _useBatchNormalization; }
    const std::optional<KavoImplementation::Expression> &getEpilogue() const { return _epilogue; }
    const EpilogueInputs &getEpilogueInputs() const { return _epilogueInputs; }
    // The outputs of the support layers (batch normalization, dropout) when the layer has them,
    // else its own outputs.
    std::vector<Tensor> getSupportedFeatureOutputs() const { return _supportOutputs.empty() ? _featureOutputs : _supportOutputs; }

   private:
    // The builder needs access to the private fields, since the class offers no setters for them.
    friend class Builder;
    // Creates the outputs, adds the layer, then its batch-normalization and dropout layers.
    void buildSupportLayersAndAddToNetwork(Network *network);

    // Zero here marks a layer that has not been configured. Groups, strides and dilations start at
    // 1 instead, the value at which they have no effect.
    uint32_t _numOutputChannels = 0;
    uint32_t _filterHeight = 0;
    uint32_t _filterWidth = 0;
    uint32_t _groups = 1;
    uint32_t _verticalStride = 1;
    uint32_t _horizontalStride = 1;
    // Dilation spreads the filter's elements apart, so the filter covers (size - 1) * dilation + 1
    // input positions. A filter of 3 with dilation 2 spans 5 positions, and that span is what has
    // to fit in the padded input.
    uint32_t _verticalDilation = 1;
    uint32_t _horizontalDilation = 1;
    // The two sides of an axis are stored separately because SAME padding can be uneven. An axis
    // of 6 with stride 2 and filter 3 has 3 outputs, which cover (3 - 1) * 2 + 3 = 7 positions;
    // the one missing position goes after, giving (0, 1).
    uint32_t _topPadding = 0;
    uint32_t _bottomPadding = 0;
    uint32_t _leftPadding = 0;
    uint32_t _rightPadding = 0;
    // Agrees with the four zero paddings above; mode and amounts must be changed together.
    PaddingMode _paddingMode = PaddingMode::VALID;
    bool _hasBias = false;
    DataType _computeDataType = DataType::FP32;
    std::shared_ptr<Initializer> _weightsInitializer;
    std::shared_ptr<Initializer> _biasInitializer;
    std::shared_ptr<Activation> _activation;
    std::shared_ptr<Optimizer> _weightsOptimizer;
    std::shared_ptr<Optimizer> _biasesOptimizer;
    float _dropProportion = 0.0f;
    bool _useBatchNormalization = false;
    // Stays empty when the caller gave no value, which keeps "not specified" distinct from a
    // chosen number. The same holds for the epsilon.
    std::optional<double> _batchNormExponentialRunningAverageFactor;
    std::optional<double> _batchNormEpsilon;
    std::optional<KavoImplementation::Expression> _epilogue;
    EpilogueInputs _epilogueInputs;
    // Empty unless batch normalization or dropout layers were added; getSupportedFeatureOutputs()
    // relies on that to choose between these and the layer's own outputs.
    std::vector<Tensor> _supportOutputs;
};

// Collects the settings of one convolution. The setters return the builder for chaining, and most
// accept a value once, so a conflicting second call fails at the call itself and not later in
// build(). featureInput() and epilogueInput() are the ones meant to be repeated.
class Convolution2d::Builder {
   public:
    virtual ~Builder() = default;
    virtual Convolution2d build();

    // Keeps the address and takes no ownership, so the network must still be alive when build()
    // runs.
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &featureInput(Tensor _featureInput) {
        // Inputs are unbatched CHW, hence three dimensions. The batch dimension appears only at
        // stamping, so a tensor that already carries one is refused.
        KAVO_CHECK(_featureInput.getDimensions().size() == 3);
        _featureInputs.push_back(_featureInput);
        // Further inputs are compared with the first because all connections share one set of
        // weights and output geometry. For example, after a {3, 32, 32} input a {3, 16, 16} one
        // fails, although its channel count would fit the weights.
        if (_featureInputs.size() > 1) {
            KAVO_CHECK(_featureInputs.back().getDataType() == _featureInputs.front().getDataType());
            KAVO_CHECK(_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions());
        }
        return *this;
    }
    virtual Builder &numOutputChannels(uint32_t numOutputChannels) KAVO_SET_ONCE(_numOutputChannels, numOutputChannels)
    virtual Builder &filterHeight(uint32_t filterHeight) KAVO_SET_ONCE(_filterHeight, filterHeight)
    virtual Builder &filterWidth(uint32_t filterWidth) KAVO_SET_ONCE(_filterWidth, filterWidth)
    virtual Builder &groups(uint32_t value)
        KAVO_SET_CHECKED(_groups, value, KAVO_CHECK(value > 0); KAVO_CHECK(!this->_groups.has_value()))
    virtual Builder &verticalStride(uint32_t _verticalStride)
        KAVO_SET_CHECKED(_verticalStride, _verticalStride,
                         KAVO_CHECK(_verticalStride != 0);
                         KAVO_CHECK(!this->_verticalStride.has_value()))
    virtual Builder &horizontalStride(uint32_t _horizontalStride)
        KAVO_SET_CHECKED(_horizontalStride, _horizontalStride,
                         KAVO_CHECK(_horizontalStride != 0);
                         KAVO_CHECK(!this->_horizontalStride.has_value()))
    virtual Builder &verticalDilation(uint32_t _verticalDilation)
        KAVO_SET_CHECKED(_verticalDilation, _verticalDilation,
                         KAVO_CHECK(_verticalDilation != 0);
                         KAVO_CHECK(!this->_verticalDilation.has_value()))
    virtual Builder &horizontalDilation(uint32_t _horizontalDilation)
        KAVO_SET_CHECKED(_horizontalDilation, _horizontalDilation,
                         KAVO_CHECK(_horizontalDilation != 0);
                         KAVO_CHECK(!this->_horizontalDilation.has_value()))
    virtual Builder &dilation(uint32_t dilation) {
        // Shorthand for both axes. It fails if either axis was already set, and because it fills
        // both, a later verticalDilation() or horizontalDilation() fails too.
        KAVO_CHECK(dilation != 0);
        KAVO_CHECK(!this->_verticalDilation.has_value());
        KAVO_CHECK(!this->_horizontalDilation.has_value());
        _verticalDilation = dilation;
        _horizontalDilation = dilation;
        return *this;
    }
    virtual Builder &validPadding() {
        // The three padding setters share this one optional as their guard, so exactly one of them
        // can be used per builder, in whichever order they are called.
        KAVO_CHECK(!_paddingMode.has_value());
        _paddingMode = PaddingMode::VALID;
        return *this;
    }
    virtual Builder &samePadding() {
        KAVO_CHECK(!_paddingMode.has_value());
        _paddingMode = PaddingMode::SAME;
        return *this;
    }
    virtual Builder &padding(uint32_t top, uint32_t bottom, uint32_t left, uint32_t right) {
        KAVO_CHECK(!_paddingMode.has_value());
        // The mode becomes EXPLICIT even for padding(0, 0, 0, 0), so getPaddingMode() can tell
        // that call from validPadding() although the amounts are equal.
        _paddingMode = PaddingMode::EXPLICIT;
        _topPadding = top;
        _bottomPadding = bottom;
        _leftPadding = left;
        _rightPadding = right;
        return *this;
    }
    virtual Builder &hasBias(bool hasBias) KAVO_SET_ONCE(_hasBias, hasBias)
    virtual Builder &computeDataType(DataType dataType) {
        KAVO_CHECK(!_computeDataType.has_value());
        // Rejects other types before anything is stored, so after the exception the setting is
        // still open and the setter can be called again.
        if (dataType != DataType::FP32 && dataType != DataType::TF32)
            throw std::invalid_argument("Convolution2d computeDataType must be fp32 or tf32.");
        _computeDataType = dataType;
        return *this;
    }
    virtual Builder &weightsInitializer(const std::shared_ptr<Initializer> &initializer) {
        KAVO_CHECK(this->_weightsInitializer == nullptr);
        // Cloning gives the builder an initializer of its own, apart from the caller's object. A
        // null argument leaves the field null, which counts as unset, so a later call with a real
        // initializer still passes the check above.
        _weightsInitializer = initializer ? initializer->clone() : nullptr;
        return *this;
    }
    virtual Builder &weightsInitializer(std::shared_ptr<Initializer> &&initializer) {
        // Forwards to the overload that clones, so passing a temporary behaves the same and the
        // caller's pointer is not moved from.
        return weightsInitializer(static_cast<const std::shared_ptr<Initializer> &>(initializer));
    }
    virtual Builder &biasInitializer(const std::shared_ptr<Initializer> &initializer) {
        KAVO_CHECK(this->_biasesInitializer == nullptr);
        _biasesInitializer = initializer ? initializer->clone() : nullptr;
        return *this;
    }
    virtual Builder &biasInitializer(std::shared_ptr<Initializer> &&initializer) {
        return biasInitializer(static_cast<const std::shared_ptr<Initializer> &>(initializer));
    }
    // Excludes noActivation() in both directions: this fails after noActivation(), and
    // noActivation() fails once an activation is set.
    virtual Builder &activation(const std::shared_ptr<Activation> &activation)
        KAVO_SET_CHECKED(_activation, activation,
                         KAVO_CHECK(this->_activation == nullptr);
                         KAVO_CHECK(!_activationExplicitlyRemoved))
    virtual Builder &activation(std::shared_ptr<Activation> &&activation) {
        return this->activation(static_cast<const std::shared_ptr<Activation> &>(activation));
    }
    virtual Builder &noActivation() {
        KAVO_CHECK(!this->_activation);
        // A null activation alone would look like "nothing chosen", so the explicit wish for none
        // needs its own flag.
        _activationExplicitlyRemoved = true;
        return *this;
    }
    virtual Builder &epilogue(KavoImplementation::Expression expression);
    virtual Builder &epilogueInput(const std::string &name, const Tensor &tensor);
    virtual Builder &weightsOptimizer(std::shared_ptr<Optimizer> optimizer)
        KAVO_SET_CHECKED(_weightsOptimizer, std::move(optimizer), KAVO_CHECK(this->_weightsOptimizer == nullptr))
    virtual Builder &biasesOptimizer(std::shared_ptr<Optimizer> optimizer)
        KAVO_SET_CHECKED(_biasesOptimizer, std::move(optimizer), KAVO_CHECK(this->_biasesOptimizer == nullptr))
    virtual Builder &batchNormalization(std::optional<double> exponentialRunningAverageFactor = std::nullopt,
                                        std::optional<double> epsilon = std::nullopt) {
        // The flag guards both numbers, so they can be given only in the call that turns batch
        // normalization on. Arguments left out are stored as empty.
        KAVO_CHECK(!_useBatchNormalization.has_value());
        _useBatchNormalization = true;
        _batchNormExponentialRunningAverageFactor = exponentialRunningAverageFactor;
        _batchNormEpsilon = epsilon;
        return *this;
    }
    virtual Builder &dropOut(float dropProportion) KAVO_SET_ONCE(_dropProportion, dropProportion)

   private:
    std::optional<Network *> _network;
    // Kept in call order; the first entry is the reference for the data type and dimensions of the
    // others.
    std::vector<Tensor> _featureInputs;
    // The optionals separate "not set" from a set value, which the once-only checks need: a bias
    // flag of false, for instance, still counts as set.
    std::optional<uint32_t> _numOutputChannels;
    std::optional<uint32_t> _filterHeight;
    std::optional<uint32_t> _filterWidth;
    std::optional<uint32_t> _groups;
    std::optional<uint32_t> _verticalStride;
    std::optional<uint32_t> _horizontalStride;
    std::optional<uint32_t> _verticalDilation;
    std::optional<uint32_t> _horizontalDilation;
    std::optional<PaddingMode> _paddingMode;
    // Filled together by padding() and left empty by validPadding() and samePadding(), so the mode
    // has to be consulted before these are read.
    std::optional<uint32_t> _topPadding;
    std::optional<uint32_t> _bottomPadding;
    std::optional<uint32_t> _leftPadding;
    std::optional<uint32_t> _rightPadding;
    std::optional<bool> _hasBias;
    std::optional<DataType> _computeDataType;
    std::shared_ptr<Initializer> _weightsInitializer;
    std::shared_ptr<Initializer> _biasesInitializer;
    std::shared_ptr<Activation> _activation;
    bool _activationExplicitlyRemoved = false;
    std::shared_ptr<Optimizer> _weightsOptimizer;
    std::shared_ptr<Optimizer> _biasesOptimizer;
    std::optional<float> _dropProportion;
    std::optional<bool> _useBatchNormalization;
    std::optional<double> _batchNormExponentialRunningAverageFactor;
    std::optional<double> _batchNormEpsilon;
    std::optional<KavoImplementation::Expression> _epilogue;
    EpilogueInputs _epilogueInputs;
};

}  // namespace Kavo
