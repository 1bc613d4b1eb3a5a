/*
 * Describes a scaled-dot-product attention layer and assembles it through a nested builder. The
 * builder keeps its settings in optionals, so a setting that was not given stays distinct from one
 * given a zero value. Query, key and value can each arrive as a dense Tensor or as a RaggedTensor,
 * and the layer stores the two forms in separate fields. build() returns the layer, which then
 * offers its configuration through read-only getters, writes it out with architectureJson() and
 * creates its implementation layer in stamp().
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Learning/AttentionInterface.h"
#include "DeepLearning/Api/Layers/Learning/AttentionNames.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Layers/Learning/AttentionGraph.h"

namespace Kavo {

// The scaled-dot-product attention of already-projected query, key and value heads:
//     out = softmax(scale q k^T + bias + alibi, masked) v      (dropout on the probabilities)
// Dense API shapes leave out the batch: [heads, sequence, head_dim] in the "bhsd" layout,
// [sequence, heads, head_dim] in "bshd"; ragged inputs are packed values [capacity, heads,
// head_dim] (token-major) with their row partition. The output has the query's layout and side.
//
// The eight FP8 scaling tensors (scalar fp32 each: descale q, k, v, s; scale s, o; amax s, o)
// describe the experimental FP8 forward path of FP8 query, key and value.
class ScaledDotProductAttention : public AttentionInterface {
   public:
    class Builder;
    // In the order descale q, k, v, s; scale s, o; amax s, o.
    using Fp8Tensors = std::array<std::optional<Tensor>, 8>;

    // A default-constructed layer has a null _graph and only the in-class default settings; a
    // configured layer comes from Builder::build().
    ScaledDotProductAttention() = default;
    KAVO_LAYER_COPY_OPERATIONS(ScaledDotProductAttention)

    std::string getLayerType() const override { return "ScaledDotProductAttention"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;

    // Returns the layout as a plain integer, although the builder takes an AttentionTensorLayout.
    // architectureJson() turns this integer into text with tensorLayoutText().
    int32_t getTensorLayout() const { return _tensorLayout; }
    // The returned reference is valid only as long as this layer. The getters below for mask,
    // bounds, ALiBi, scale and dropout probability read the same struct, so they cannot disagree
    // with it.
    const KavoImplementation::AttentionScoreSettings &getScoreSettings() const { return _scores; }
    KavoImplementation::AttentionMaskKind getMaskKind() const { return _scores.maskKind; }
    int64_t getDiagonalLeftBound() const { return _scores.diagonalLeftBound; }
    int64_t getDiagonalRightBound() const { return _scores.diagonalRightBound; }
    bool getUseAlibiMask() const { return _scores.useAlibiMask; }
    // Empty means that no explicit scale is recorded, which differs from a scale of 0 or 1.
    // Callers must test it before reading the value.
    std::optional<double> getAttentionScale() const { return _scores.attentionScale; }
    float getDropoutProbability() const { return _scores.dropoutProbability; }
    int64_t getDropoutSeed() const { return _dropoutSeed; }
    int64_t getDropoutOffset() const { return _dropoutOffset; }
    bool getUseSequenceLengths() const { return _useSequenceLengths; }
    bool getQueryIsRagged() const { return _queryIsRagged; }
    bool getKeyValueIsRagged() const { return _keyValueIsRagged; }
    // True as soon as one side is ragged: a dense query with ragged key and value gives false ||
    // true = true. Code that needs to know which side is ragged must ask the two getters above.
    bool getUseRaggedInput() const { return _queryIsRagged || _keyValueIsRagged; }
    bool getUseFp8ForwardScaling() const { return _useFp8ForwardScaling; }
    DataType getComputeDataType() const { return _computeDataType; }
    DataType getOutputDataType() const { return _outputDataType; }
    const std::optional<Tensor> &getBiasInput() const { return _biasInput; }
    const std::optional<Tensor> &getQuerySequenceLengthsInput() const { return _querySequenceLengthsInput; }
    const std::optional<Tensor> &getKeyValueSequenceLengthsInput() const { return _keyValueSequenceLengthsInput; }
    const std::optional<RaggedTensor> &getQueryRaggedInput() const { return _queryRaggedInput; }
    const std::optional<RaggedTensor> &getKeyRaggedInput() const { return _keyRaggedInput; }
    const std::optional<RaggedTensor> &getValueRaggedInput() const { return _valueRaggedInput; }
    const std::optional<RaggedTensor> &getRaggedOutput() const { return _raggedOutput; }
    // The slot order is also the saved order: architectureJson() writes slots 0 to 7 in turn and
    // the loader passes them by position to fp8ForwardScalingInputs(). Reordering the array would
    // change the meaning of saved descriptions.
    const Fp8Tensors &getFp8Inputs() const { return _fp8Inputs; }
    const Tensor &getQueryInput() const { return _queryInput; }
    const Tensor &getKeyInput() const { return _keyInput; }
    const Tensor &getValueInput() const { return _valueInput; }
    const std::shared_ptr<const KavoImplementation::AttentionGraphSettings> &getGraphSettings() const { return _graph; }

   private:
    // The builder needs this access because the fields have no public setters and the constructor
    // that takes an expression is private.
    friend class Builder;

    ScaledDotProductAttention(KavoImplementation::DynamicExpression expression, std::vector<std::pair<std::string, Tensor>> namedInputs,
                              const Tensor &output)
        : AttentionInterface(std::move(expression), std::move(namedInputs), output) {}
    KavoImplementation::AttentionGraphSettings makeGraphSettings() const;

    // Points to const settings, so copies of this pointer share one object that none of them can
    // modify through it.
    std::shared_ptr<const KavoImplementation::AttentionGraphSettings> _graph;

    int32_t _tensorLayout = 0;
    KavoImplementation::AttentionScoreSettings _scores;  // the attention's scale, mask, ALiBi and dropout
    // The seed and offset live beside _scores, while the dropout probability lives inside it; a
    // change to how dropout is configured has to consider both places.
    int64_t _dropoutSeed = 0;
    int64_t _dropoutOffset = 0;
    bool _useSequenceLengths = false;
    bool _queryIsRagged = false;
    // One flag covers key and value together, so the layer cannot express a ragged key with a
    // dense value. The loader likewise picks the form of both from the key.
    bool _keyValueIsRagged = false;
    bool _useFp8ForwardScaling = false;
    DataType _computeDataType = DataType::FP32;
    DataType _outputDataType = DataType::FP32;
    std::optional<Tensor> _biasInput;
    std::optional<Tensor> _querySequenceLengthsInput;
    std::optional<Tensor> _keyValueSequenceLengthsInput;
    std::optional<RaggedTensor> _queryRaggedInput;
    std::optional<RaggedTensor> _keyRaggedInput;
    std::optional<RaggedTensor> _valueRaggedInput;
    std::optional<RaggedTensor> _raggedOutput;
    Fp8Tensors _fp8Inputs;
    Tensor _queryInput;
    Tensor _keyInput;
    Tensor _valueInput;
};

// Every setter may be called once. build() checks the whole description before the layer joins
// the network, so a refused description leaves the network as it was.
class ScaledDotProductAttention::Builder {
   public:
    virtual ~Builder() = default;
    virtual ScaledDotProductAttention build();

    // Only the address is stored and the builder does not own the network, so the network must
    // still exist when build() runs.
    Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    Builder &selfInput(const Tensor &input) {
        // Self-attention fills all three roles from one tensor. The checks precede the
        // assignments, so a refused call does not leave only some of the roles set. Afterwards
        // queryInput() and keyInput() are refused, because their fields are taken.
        KAVO_CHECK(!this->_queryRaggedInput.has_value());
        KAVO_CHECK(!this->_queryInput.has_value());
        KAVO_CHECK(!this->_keyInput.has_value());
        KAVO_CHECK(!this->_valueInput.has_value());
        _queryInput = input;
        _keyInput = input;
        _valueInput = input;
        return *this;
    }
    // With one ragged tensor in all three roles, query, key and value share the same row
    // partition.
    Builder &selfInput(const RaggedTensor &input) {
        KAVO_CHECK(!this->_queryInput.has_value());
        KAVO_CHECK(!this->_keyInput.has_value());
        KAVO_CHECK(!this->_valueInput.has_value());
        KAVO_CHECK(!this->_queryRaggedInput.has_value());
        KAVO_CHECK(!this->_keyRaggedInput.has_value());
        KAVO_CHECK(!this->_valueRaggedInput.has_value());
        _queryRaggedInput = input;
        _keyRaggedInput = input;
        _valueRaggedInput = input;
        return *this;
    }
    // The dense and ragged overloads check both fields, so a query is given once and in one form:
    // after queryInput(Tensor), queryInput(RaggedTensor) is refused too. keyInput() follows the
    // same rule.
    Builder &queryInput(const Tensor &input)
        KAVO_SET_CHECKED(_queryInput, input,
                         KAVO_CHECK(!this->_queryRaggedInput.has_value());
                         KAVO_CHECK(!this->_queryInput.has_value()))
    Builder &queryInput(const RaggedTensor &input)
        KAVO_SET_CHECKED(_queryRaggedInput, input,
                         KAVO_CHECK(!this->_queryInput.has_value());
                         KAVO_CHECK(!this->_queryRaggedInput.has_value()))
    Builder &keyInput(const Tensor &input)
        KAVO_SET_CHECKED(_keyInput, input,
                         KAVO_CHECK(!this->_keyRaggedInput.has_value());
                         KAVO_CHECK(!this->_keyInput.has_value()))
    Builder &keyInput(const RaggedTensor &input)
        KAVO_SET_CHECKED(_keyRaggedInput, input,
                         KAVO_CHECK(!this->_keyInput.has_value());
                         KAVO_CHECK(!this->_keyRaggedInput.has_value()))
    Builder &biasInput(const Tensor &input) KAVO_SET_ONCE(_biasInput, input)
    Builder &tensorLayout(KavoImplementation::AttentionTensorLayout layout) KAVO_SET_ONCE(_tensorLayout, layout)
    Builder &maskKind(KavoImplementation::AttentionMaskKind kind) KAVO_SET_ONCE(_maskKind, kind)
    Builder &diagonalLeftBound(int64_t bound) KAVO_SET_ONCE(_diagonalLeftBound, bound)
    Builder &diagonalRightBound(int64_t bound) KAVO_SET_ONCE(_diagonalRightBound, bound)
    Builder &useAlibiMask() {
        // The setter takes no argument and can only switch ALiBi on. Code holding a bool must
        // decide whether to call it at all, as the loader does.
        KAVO_CHECK(!this->_useAlibiMask.has_value());
        _useAlibiMask = true;
        return *this;
    }
    Builder &attentionScale(double scale) KAVO_SET_ONCE(_attentionScale, scale)
    Builder &computeDataType(DataType dataType) KAVO_SET_ONCE(_computeDataType, dataType)
    Builder &outputDataType(DataType dataType) KAVO_SET_ONCE(_outputDataType, dataType)
    Builder &sequenceLengthsInput(const Tensor &input) {
        // Gives the query side and the key/value side the same lengths. It excludes the two
        // separate setters below: if either side already has lengths this call is refused, and
        // after it both of them are refused. Sides with different lengths need the separate
        // setters.
        KAVO_CHECK(!this->_querySequenceLengthsInput.has_value());
        KAVO_CHECK(!this->_keyValueSequenceLengthsInput.has_value());
        _querySequenceLengthsInput = input;
        _keyValueSequenceLengthsInput = input;
        return *this;
    }
    Builder &querySequenceLengthsInput(const Tensor &input) KAVO_SET_ONCE(_querySequenceLengthsInput, input)
    Builder &keyValueSequenceLengthsInput(const Tensor &input) KAVO_SET_ONCE(_keyValueSequenceLengthsInput, input)
    Builder &fp8ForwardScalingInputs(const Tensor &descaleQ,
                                     const Tensor &descaleK,
                                     const Tensor &descaleV,
                                     const Tensor &descaleS,
                                     const Tensor &scaleS,
                                     const Tensor &scaleO,
                                     const Tensor &amaxS,
                                     const Tensor &amaxO) {
        // The eight tensors are accepted only as a complete set, so a partly filled group cannot
        // arise through this setter. The loader relies on this when it looks at just the first
        // saved entry.
        KAVO_CHECK(!this->_fp8DescaleQInput.has_value());
        KAVO_CHECK(!this->_fp8DescaleKInput.has_value());
        KAVO_CHECK(!this->_fp8DescaleVInput.has_value());
        KAVO_CHECK(!this->_fp8DescaleSInput.has_value());
        KAVO_CHECK(!this->_fp8ScaleSInput.has_value());
        KAVO_CHECK(!this->_fp8ScaleOInput.has_value());
        KAVO_CHECK(!this->_fp8AmaxSInput.has_value());
        KAVO_CHECK(!this->_fp8AmaxOInput.has_value());
        // All eight parameters have the same type, so two swapped arguments still compile. Keep
        // the order of parameters and assignments aligned with Fp8Tensors.
        _fp8DescaleQInput = descaleQ;
        _fp8DescaleKInput = descaleK;
        _fp8DescaleVInput = descaleV;
        _fp8DescaleSInput = descaleS;
        _fp8ScaleSInput = scaleS;
        _fp8ScaleOInput = scaleO;
        _fp8AmaxSInput = amaxS;
        _fp8AmaxOInput = amaxO;
        return *this;
    }

    // Unlike the inline setters above, these are virtual and defined out of line, so a derived
    // builder can override them and is reached even through a Builder reference.
    virtual Builder &valueInput(const Tensor &input);
    virtual Builder &valueInput(const RaggedTensor &input);
    virtual Builder &dropoutProbability(float probability);
    virtual Builder &dropoutSeed(int64_t seed);
    virtual Builder &dropoutOffset(int64_t offset);

   private:
    // Holding the pointer in an optional lets the set-once check tell a network that was not given
    // from one that was.
    std::optional<Network *> _network;
    std::optional<Tensor> _queryInput;
    std::optional<Tensor> _keyInput;
    std::optional<Tensor> _valueInput;
    std::optional<Tensor> _biasInput;
    std::optional<Tensor> _querySequenceLengthsInput;
    std::optional<Tensor> _keyValueSequenceLengthsInput;
    std::optional<RaggedTensor> _queryRaggedInput;
    std::optional<RaggedTensor> _keyRaggedInput;
    std::optional<RaggedTensor> _valueRaggedInput;
    // The builder keeps one named field for each scaling tensor, whereas the layer holds them in
    // one array; a new or moved tensor has to be changed in both.
    std::optional<Tensor> _fp8DescaleQInput;
    std::optional<Tensor> _fp8DescaleKInput;
    std::optional<Tensor> _fp8DescaleVInput;
    std::optional<Tensor> _fp8DescaleSInput;
    std::optional<Tensor> _fp8ScaleSInput;
    std::optional<Tensor> _fp8ScaleOInput;
    std::optional<Tensor> _fp8AmaxSInput;
    std::optional<Tensor> _fp8AmaxOInput;
    // Stored as the enum here and as int32_t in the layer.
    std::optional<KavoImplementation::AttentionTensorLayout> _tensorLayout;
    std::optional<KavoImplementation::AttentionMaskKind> _maskKind;
    // Being optional, a bound of 0 counts as given, so setting it a second time is still refused.
    std::optional<int64_t> _diagonalLeftBound;
    std::optional<int64_t> _diagonalRightBound;
    // Holds either nothing or true, since useAlibiMask() is the setter that fills it and it stores
    // only true.
    std::optional<bool> _useAlibiMask;
    std::optional<double> _attentionScale;
    std::optional<float> _dropoutProbability;
    std::optional<int64_t> _dropoutSeed;
    std::optional<int64_t> _dropoutOffset;
    std::optional<DataType> _computeDataType;
    std::optional<DataType> _outputDataType;
};

}  // namespace Kavo
