/*
 * Declares a one-dimensional convolution layer and the builder that is the way to configure one.
 * The builder collects settings, mostly as optionals so that "not set" stays distinct from a
 * chosen value, and rejects bad or repeated ones at the call. Its build() resolves what is left,
 * checks how the settings fit together and writes the result straight into the layer's private
 * fields. The layer then offers read access only, and its overrides report the extra tensors that
 * ragged offsets and epilogue inputs bring in.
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
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Expression/Expression.h"

namespace Kavo {

// A trainable 1-d convolution with weights [numOutputChannels, C / groups, filterWidth] and
// biases [numOutputChannels]:
//     y = epilogue(activation(conv(x, weights) + biases))
// over a dense CW input (NCW when stamped), or over a ragged sequence of C-channel tokens: a
// causal convolution of stride 1 within each row (a token sees only itself and the tokens before
// it in its own row), which keeps the input's row partition and changes the channel count.
class Convolution1d : public TrainableLayer {
   public:
    class Builder;
    // The numeric values index the table of mode names in architectureJson(), so renumbering or
    // inserting a mode requires changing that table as well.
    enum class Padding : int32_t { VALID = 0, SAME = 1, CAUSAL = 2, EXPLICIT = 3 };

    Convolution1d() = default;
    KAVO_LAYER_COPY_OPERATIONS(Convolution1d)

    static EpilogueNames epilogueNames() {
        // The builder's checks, the JSON writer, the loader and stamp() take the names from here,
        // so an expression is validated, saved and stamped under the same placeholders.
        return {"Convolution1d", "__convolution_1d_epilogue_input", "__convolution_1d_epilogue_output"};
    }
    static void validateEpilogueAuxInputName(const std::string &name);

    std::string getLayerType() const override { return "Convolution1d"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override;
    uint64_t getMemRequirementInBytes(uint32_t batchSize) const override;
    std::vector<Tensor> getAllInputTensors() const override;
    int getConnectionType(Tensor tensor) const override;
    // Offsets and epilogue inputs feed the same output as the feature input, so having one of them
    // is not enough to produce it. A plain dense layer has a single input and needs no such wait.
    bool requiresAllInputsBeforeOutput() const override { return !_epilogueInputs.empty() || isRagged(); }

    bool isRagged() const { return _raggedFeatureInput.has_value(); }
    // Both ragged accessors are empty for a dense layer.
    std::optional<RaggedTensor> getRaggedFeatureInput() const { return _raggedFeatureInput; }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return _raggedFeatureOutput; }
    uint32_t getNumOutputChannels() const { return _numOutputChannels; }
    uint32_t getFilterWidth() const { return _filterWidth; }
    uint32_t getGroups() const { return _groups; }
    uint32_t getStride() const { return _stride; }
    uint32_t getDilation() const { return _dilation; }
    Padding getPaddingMode() const { return _paddingMode; }
    // The paddings are the amounts build() resolved, not just what the caller passed: a dense
    // causal layer with filter width 3 and dilation 2 reports 4 on the left and 0 on the right. A
    // ragged layer reports 0 for both.
    uint32_t getLeftPadding() const { return _leftPadding; }
    uint32_t getRightPadding() const { return _rightPadding; }
    bool getHasBias() const { return _hasBias; }
    DataType getComputeDataType() const { return _computeDataType; }
    const std::shared_ptr<Activation> &getActivation() const { return _activation; }
    const std::optional<KavoImplementation::Expression> &getEpilogue() const { return _epilogue; }
    const EpilogueInputs &getEpilogueInputs() const { return _epilogueInputs; }

   private:
    friend class Builder;

    // The zeros here mark a layer that was default-constructed and not built; the builder accepts
    // only positive values for both.
    uint32_t _numOutputChannels = 0;
    uint32_t _filterWidth = 0;
    uint32_t _groups = 1;
    uint32_t _stride = 1;
    uint32_t _dilation = 1;
    Padding _paddingMode = Padding::VALID;
    uint32_t _leftPadding = 0;
    uint32_t _rightPadding = 0;
    bool _hasBias = false;
    DataType _computeDataType = DataType::FP32;
    std::shared_ptr<Initializer> _weightsInitializer;
    std::shared_ptr<Initializer> _biasInitializer;
    // Null means that the layer has no activation.
    std::shared_ptr<Activation> _activation;
    std::shared_ptr<Optimizer> _weightsOptimizer;
    std::shared_ptr<Optimizer> _biasesOptimizer;
    std::optional<KavoImplementation::Expression> _epilogue;
    EpilogueInputs _epilogueInputs;
    // Set by build() for ragged input only, and the switch that isRagged() reads. The packed
    // values also appear as the ordinary feature input, so code that needs just the data type or
    // channels can use _featureInputs.
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<RaggedTensor> _raggedFeatureOutput;
};

// Collects the settings through chained calls. A setting can be given once; a second call fails
// its check and does not overwrite the first.
class Convolution1d::Builder {
   public:
    Builder() = default;
    Builder(const Builder &) = default;
    Builder &operator=(const Builder &) = default;
    virtual ~Builder() = default;

    Convolution1d build();

    // Stores a plain pointer without ownership, so the network must still exist when build() runs.
    Builder &network(Network &network) KAVO_SET_CHECKED(_network, &network, KAVO_CHECK(!_network.has_value()))
    Builder &featureInput(const Tensor &featureInput) {
        // A dense input is [channels, width] without a batch dimension, and neither may be 0. The
        // emptiness checks allow one feature input in total, dense or ragged.
        KAVO_CHECK(featureInput.getDimensions().size() == 2);
        KAVO_CHECK(_featureInputs.empty());
        KAVO_CHECK(!_raggedFeatureInput.has_value());
        KAVO_CHECK(featureInput.getDimensions()[0] > 0);
        KAVO_CHECK(featureInput.getDimensions()[1] > 0);
        _featureInputs.push_back(featureInput);
        return *this;
    }
    Builder &featureInput(const RaggedTensor &featureInput) {
        KAVO_CHECK(_featureInputs.empty());
        KAVO_CHECK(!_raggedFeatureInput.has_value());
        KAVO_CHECK_TEXT(featureInput.getValues().getDimensions().size() == 2, "featureInput.getValuesDimensions().size() == 2");
        KAVO_CHECK(featureInput.getTrailingDimensions().size() == 1);
        KAVO_CHECK(featureInput.getTrailingDimensions().front() > 0);
        // The ragged tensor is kept for its row partition, while its values also go into
        // _featureInputs, so that build() reads the data type and dimensions in the same way for
        // both forms.
        _raggedFeatureInput = featureInput;
        _featureInputs.push_back(featureInput.getValues());
        return *this;
    }
    // Refusing 0 in these setters is what lets build() take remainders by groups and compute
    // filter width - 1 without further checks.
    Builder &numOutputChannels(uint32_t value)
        KAVO_SET_CHECKED(_numOutputChannels, value, KAVO_CHECK(value > 0); KAVO_CHECK(!_numOutputChannels.has_value()))
    Builder &filterWidth(uint32_t value)
        KAVO_SET_CHECKED(_filterWidth, value, KAVO_CHECK(value > 0); KAVO_CHECK(!_filterWidth.has_value()))
    Builder &groups(uint32_t value)
        KAVO_SET_CHECKED(_groups, value, KAVO_CHECK(value > 0); KAVO_CHECK(!_groups.has_value()))
    Builder &stride(uint32_t value)
        KAVO_SET_CHECKED(_stride, value, KAVO_CHECK(value > 0); KAVO_CHECK(!_stride.has_value()))
    Builder &dilation(uint32_t value)
        KAVO_SET_CHECKED(_dilation, value, KAVO_CHECK(value > 0); KAVO_CHECK(!_dilation.has_value()))
    Builder &validPadding() {
        // The four padding methods share _paddingMode, so only one of them can be called, and only
        // once.
        KAVO_CHECK(!_paddingMode.has_value());
        _paddingMode = Padding::VALID;
        return *this;
    }
    Builder &samePadding() {
        KAVO_CHECK(!_paddingMode.has_value());
        _paddingMode = Padding::SAME;
        return *this;
    }
    Builder &causalPadding() {
        KAVO_CHECK(!_paddingMode.has_value());
        _paddingMode = Padding::CAUSAL;
        return *this;
    }
    Builder &padding(uint32_t left, uint32_t right) {
        KAVO_CHECK(!_paddingMode.has_value());
        _paddingMode = Padding::EXPLICIT;
        // These amounts are used with EXPLICIT alone; in the other modes build() ignores them.
        _leftPadding = left;
        _rightPadding = right;
        return *this;
    }
    Builder &hasBias(bool hasBias) KAVO_SET_CHECKED(_hasBias, hasBias, KAVO_CHECK(!_hasBias.has_value()))
    Builder &computeDataType(DataType dataType) {
        KAVO_CHECK(!_computeDataType.has_value());
        // This is the precision of the computation, not of the stored tensors, whose type follows
        // the feature input.
        if (dataType != DataType::FP32 && dataType != DataType::TF32)
            throw std::invalid_argument("Convolution1d computeDataType must be fp32 or tf32.");
        _computeDataType = dataType;
        return *this;
    }
    Builder &weightsInitializer(const std::shared_ptr<Initializer> &initializer) {
        KAVO_CHECK(_weightsInitializer == nullptr);
        // Cloning cuts the tie to the caller's object, so later changes to it do not reach the
        // layer. A null argument leaves the setting unset, and build() then uses Glorot.
        _weightsInitializer = initializer ? initializer->clone() : nullptr;
        return *this;
    }
    Builder &biasInitializer(const std::shared_ptr<Initializer> &initializer) {
        KAVO_CHECK(_biasesInitializer == nullptr);
        _biasesInitializer = initializer ? initializer->clone() : nullptr;
        return *this;
    }
    // The pointer is shared, not cloned. Passing null counts as unset, so build() would still
    // choose Gelu; use noActivation() to have none.
    Builder &activation(const std::shared_ptr<Activation> &activation)
        KAVO_SET_CHECKED(_activation, activation,
                         KAVO_CHECK(_activation == nullptr);
                         KAVO_CHECK(!_activationExplicitlyRemoved))
    Builder &noActivation() {
        KAVO_CHECK(_activation == nullptr);
        _activationExplicitlyRemoved = true;
        return *this;
    }
    Builder &epilogueInput(const std::string &name, const Tensor &tensor);
    Builder &epilogue(KavoImplementation::Expression expression);
    Builder &weightsOptimizer(std::shared_ptr<Optimizer> optimizer)
        KAVO_SET_CHECKED(_weightsOptimizer, std::move(optimizer), KAVO_CHECK(_weightsOptimizer == nullptr))
    Builder &biasesOptimizer(std::shared_ptr<Optimizer> optimizer)
        KAVO_SET_CHECKED(_biasesOptimizer, std::move(optimizer), KAVO_CHECK(_biasesOptimizer == nullptr))

   private:
    std::optional<Network *> _network;
    std::vector<Tensor> _featureInputs;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<uint32_t> _numOutputChannels;
    std::optional<uint32_t> _filterWidth;
    std::optional<uint32_t> _groups;
    std::optional<uint32_t> _stride;
    std::optional<uint32_t> _dilation;
    std::optional<Padding> _paddingMode;
    uint32_t _leftPadding = 0;
    uint32_t _rightPadding = 0;
    std::optional<bool> _hasBias;
    std::optional<DataType> _computeDataType;
    std::shared_ptr<Initializer> _weightsInitializer;
    std::shared_ptr<Initializer> _biasesInitializer;
    std::shared_ptr<Activation> _activation;
    // Records that noActivation() was called, which a null _activation cannot express on its own.
    bool _activationExplicitlyRemoved = false;
    std::shared_ptr<Optimizer> _weightsOptimizer;
    std::shared_ptr<Optimizer> _biasesOptimizer;
    EpilogueInputs _epilogueInputs;
    std::optional<KavoImplementation::Expression> _epilogue;
};

}  // namespace Kavo
