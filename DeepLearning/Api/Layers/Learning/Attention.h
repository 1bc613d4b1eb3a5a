/*
 * Gathers the settings of an attention layer through chained builder setters and turns them into a
 * layer whose own settings are read through getters. The builder holds most settings as optionals
 * until build() checks them together and returns the layer by value. The layer then keeps them as
 * plain fields, grouped into head, rotary and score settings, beside one shared constant graph
 * description that its dynamic expression uses too. Query, key, value and residual can each be
 * dense or ragged; for a ragged one the builder keeps both the ragged tensor and its packed
 * values, so the ragged optional is what tells the forms apart.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Layers/EpilogueExpressions.h"
#include "DeepLearning/Api/Layers/Learning/AttentionInterface.h"
#include "DeepLearning/Implementation/Layers/TrainingDropoutControllable.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Api/Layers/Learning/AttentionNames.h"
#include "DeepLearning/Implementation/Expression/Outputs.h"
#include "DeepLearning/Implementation/Layers/Learning/AttentionGraph.h"

namespace Kavo {

// A forward declaration is enough here: the builder holds the optimizer only through a shared_ptr,
// which can be copied and destroyed while the type is still incomplete.
class Optimizer;

// A transformer attention block: learned projections of the query, key and value inputs, the
// scaled-dot-product attention of the heads, and a learned output projection, then an optional
// epilogue, output dropout (training only) and a residual add:
//
//     q = query Wq (+ bq), k = key Wk (+ bk), v = value Wv (+ bv)     split into heads
//     q, k = rope(q), rope(k)                                          with use_rope
//     a = softmax(scale q k^T + bias + alibi, masked) v                dropout on the probabilities
//     y = residual + dropout(epilogue(a Wo (+ bo)))
//
// API shapes leave out the batch: query [Sq, Fq], key [Skv, Fk], value [Skv, Fv]; each side is a
// dense tensor or a ragged one (packed values [capacity, F] with its row partition), and the
// output [Sq, output_features] follows the query side. Query heads share key/value heads in
// groups (num_heads a multiple of num_key_value_heads: MHA, GQA, MQA).
//
// Parameters: "query_weights" [Fq, Hq D], "key_weights" [Fk, Hkv D], "value_weights"
// [Fv, Hkv Dv], "output_weights" [Hq Dv, output_features] and, with has_bias, the matching
// "query_biases", "key_biases", "value_biases" and "output_biases".
class Attention : public AttentionInterface, public KavoImplementation::TrainingDropoutControllable {
   public:
    // Defined after the layer, since it handles complete Attention objects; the friend declaration
    // below gives it access to the private constructor and fields.
    class Builder;

    // A default-constructed layer has a null graph pointer and default settings, so
    // getGraphSettings() must be tested before it is dereferenced on such an object.
    Attention() = default;
    KAVO_LAYER_COPY_OPERATIONS(Attention)

    std::string getLayerType() const override { return "Attention"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    std::vector<KavoImplementation::CudaKernelSourceRecord> getCudaKernelSourceRecords() const override;
    std::vector<KavoImplementation::CudaKernelTrustedKeys> getCudaKernelOutOfBandKeys() const override;

    // This getter and the others that return a const reference give a view into the layer itself,
    // so the reference must not outlive the layer or be kept across an assignment to it.
    const KavoImplementation::AttentionHeadSettings &getHeadSettings() const { return _heads; }
    uint32_t getNumHeads() const { return _heads.numHeads; }
    // With 8 query heads, 2 key/value heads and a head dimension of 64, "query_weights" is 8 * 64
    // = 512 wide, "key_weights" is 2 * 64 = 128 wide, and each key/value head serves 4 query
    // heads.
    uint32_t getNumKeyValueHeads() const { return _heads.numKeyValueHeads; }
    uint32_t getHeadDim() const { return _heads.headDim; }
    // May differ from the head dimension: the query-key product needs the same D on both sides,
    // while Dv only sets the width of the value projection and the input of the output projection.
    // With 8 query heads and Dv = 32, "output_weights" has 8 * 32 = 256 rows.
    uint32_t getValueDim() const { return _heads.valueDim; }
    uint32_t getOutputFeatures() const { return _heads.outputFeatures; }
    bool getHasBias() const { return _heads.hasBias; }
    const KavoImplementation::AttentionRopeSettings &getRopeSettings() const { return _rope; }
    // Read from the rotary settings themselves, so the layer has no second flag that could
    // disagree with them.
    bool getUseRope() const { return _rope.enabled; }
    bool getRopeInPlace() const { return _ropeInPlace; }
    // The position of the first token of each side (the layer's shared origin unless the side has its own).
    int64_t getRopeQueryPositionOffset() const { return _rope.queryOrigin; }
    int64_t getRopeKeyPositionOffset() const { return _rope.keyOrigin; }
    const KavoImplementation::RotaryPositionEmbeddingOptions &getRopeOptions() const { return _rope.options; }
    const KavoImplementation::AttentionScoreSettings &getScoreSettings() const { return _scores; }
    KavoImplementation::AttentionMaskKind getMaskKind() const { return _scores.maskKind; }
    // AttentionChecks::checkMask accepts only bounds >= 0, requires both to be 0 without a mask,
    // and wants a left bound of at least 1 for a sliding window.
    int64_t getDiagonalLeftBound() const { return _scores.diagonalLeftBound; }
    int64_t getDiagonalRightBound() const { return _scores.diagonalRightBound; }
    bool getUseAlibiMask() const { return _scores.useAlibiMask; }
    // Empty means that no explicit scale is recorded. AttentionChecks::checkMask lets an empty
    // scale pass and requires any other to be finite and above 0.
    std::optional<double> getAttentionScale() const { return _scores.attentionScale; }
    // The probability belongs to the score settings, while the seed and offset of the same dropout
    // are separate fields of the layer; a change to this dropout has to consider both places.
    float getSdpaDropoutProbability() const { return _scores.dropoutProbability; }
    int64_t getSdpaDropoutSeed() const { return _sdpaDropoutSeed; }
    int64_t getSdpaDropoutOffset() const { return _sdpaDropoutOffset; }
    // Separate from the dropout on the attention probabilities: this one acts after the output
    // projection and the epilogue, just before the residual is added, and has its own seed.
    float getOutputDropoutProbability() const { return _outputDropoutProbability; }
    int64_t getOutputDropoutSeed() const { return _outputDropoutSeed; }
    bool getUseResidual() const { return _useResidual; }
    const std::optional<Tensor> &getResidualInput() const { return _residualInput; }
    const std::optional<RaggedTensor> &getRaggedResidualInput() const { return _raggedResidualInput; }
    const std::optional<KavoImplementation::Expression> &getEpilogue() const { return _epilogue; }
    bool getHasEpilogue() const { return _hasEpilogue; }
    const EpilogueInputs &getEpilogueInputs() const { return _epilogueInputs; }
    bool getUseScoreBias() const { return _useScoreBias; }
    const std::optional<Tensor> &getScoreBiasInput() const { return _scoreBiasInput; }
    bool getUseSequenceLengths() const { return _useSequenceLengths; }
    const std::optional<Tensor> &getQuerySequenceLengthsInput() const { return _querySequenceLengthsInput; }
    const std::optional<Tensor> &getKeyValueSequenceLengthsInput() const { return _keyValueSequenceLengthsInput; }
    const std::optional<Tensor> &getRopeQueryPositionOffsetsInput() const { return _ropeQueryPositionOffsetsInput; }
    const std::optional<Tensor> &getRopeKeyPositionOffsetsInput() const { return _ropeKeyPositionOffsetsInput; }
    const Tensor &getQueryInputTensor() const { return _queryInput; }
    const Tensor &getKeyInput() const { return _keyInput; }
    const Tensor &getValueInput() const { return _valueInput; }
    bool getQueryRagged() const { return _queryRagged; }
    bool getKeyValueRagged() const { return _keyValueRagged; }
    // True when at least one side is ragged. The sides are independent, so a ragged query can meet
    // dense keys and values; code that depends on which side it is must ask getQueryRagged() or
    // getKeyValueRagged(). Key and value share one flag because they describe the same Skv tokens.
    bool getUseRagged() const { return _queryRagged || _keyValueRagged; }
    const std::optional<RaggedTensor> &getRaggedQuery() const { return _raggedQuery; }
    const std::optional<RaggedTensor> &getRaggedKey() const { return _raggedKey; }
    const std::optional<RaggedTensor> &getRaggedValue() const { return _raggedValue; }
    const std::optional<RaggedTensor> &getRaggedOutput() const { return _raggedOutput; }
    DataType getWeightsDataType() const { return _weightsDataType; }
    DataType getComputeDataType() const { return _computeDataType; }
    DataType getOutputDataType() const { return _outputDataType; }

    // Both expression names carry the reserved "__" prefix, which an auxiliary input's name may
    // not have, so a user's epilogue input cannot collide with them.
    static EpilogueNames epilogueNames() { return {"Attention", "__attention_epilogue_input", "__attention_epilogue_output"}; }
    // Names an epilogue auxiliary input may have: an identifier (letters, digits, underscores, not
    // starting with a digit), not reserved (a "__" prefix is the framework's) and not the name of
    // one of the layer's own inputs.
    static void validateEpilogueAuxInputName(const std::string &name);

    // Detaches in two steps because the layer has two bases: the interface's shared state goes
    // first, then the training-dropout state, which needs a call of its own.
    void detachSharedState() {
        AttentionInterface::detachSharedState();
        detachTrainingDropoutState();
    }

    // The layer's computation (shared with its dynamic expression).
    const std::shared_ptr<const KavoImplementation::AttentionGraphSettings> &getGraphSettings() const { return _graph; }

   private:
    // The public interface has no setters for the fields below; the builder fills them through
    // this access.
    friend class Builder;

    // Passes the expression, inputs and output on to the base and nothing else. The layer's own
    // fields keep their defaults, so the caller must fill them before the layer is handed out.
    Attention(KavoImplementation::DynamicExpression expression, std::vector<std::pair<std::string, Tensor>> namedInputs,
              const Tensor &output)
        : AttentionInterface(std::move(expression), std::move(namedInputs), output) {}
    // Takes no arguments and is const, so the layer's fields are its source: they must be complete
    // before it is called.
    KavoImplementation::AttentionGraphSettings makeGraphSettings() const;

    // Points to a constant object, so holders can share it without one of them changing it for the
    // others. It is a separate object from the fields below: a later change to a field does not
    // reach it.
    std::shared_ptr<const KavoImplementation::AttentionGraphSettings> _graph;
    KavoImplementation::AttentionHeadSettings _heads;
    KavoImplementation::AttentionRopeSettings _rope;
    // Kept beside the rotary settings rather than inside them, so copying _rope alone does not
    // carry this choice along.
    bool _ropeInPlace = false;
    KavoImplementation::AttentionScoreSettings _scores;  // the attention's scale, mask, ALiBi and dropout
    int64_t _sdpaDropoutSeed = 0;
    int64_t _sdpaDropoutOffset = 0;
    // Valid probabilities lie in [0, 1); 0 means that nothing is dropped.
    float _outputDropoutProbability = 0.0f;
    int64_t _outputDropoutSeed = 0;
    bool _useResidual = false;
    std::optional<Tensor> _residualInput;
    std::optional<RaggedTensor> _raggedResidualInput;
    std::optional<KavoImplementation::Expression> _epilogue;
    bool _hasEpilogue = false;
    EpilogueInputs _epilogueInputs;
    std::optional<KavoImplementation::ExpressionDefinition> _epilogueDefinition;
    std::optional<Tensor> _scoreBiasInput;
    bool _useScoreBias = false;
    std::optional<Tensor> _querySequenceLengthsInput;
    std::optional<Tensor> _keyValueSequenceLengthsInput;
    bool _useSequenceLengths = false;
    std::optional<Tensor> _ropeQueryPositionOffsetsInput;
    std::optional<Tensor> _ropeKeyPositionOffsetsInput;
    Tensor _queryInput;
    Tensor _keyInput;
    Tensor _valueInput;
    bool _queryRagged = false;
    // Covers key and value together; there is no separate state for a ragged key with a dense
    // value.
    bool _keyValueRagged = false;
    std::optional<RaggedTensor> _raggedQuery;
    std::optional<RaggedTensor> _raggedKey;
    std::optional<RaggedTensor> _raggedValue;
    std::optional<RaggedTensor> _raggedOutput;
    DataType _weightsDataType = DataType::FP32;
    // The type AttentionChecks::checkScoreBias is given decides which score bias is accepted, so
    // the compute type matters for inputs as well as for the arithmetic.
    DataType _computeDataType = DataType::FP32;
    DataType _outputDataType = DataType::FP32;
};

// Every inline setter may be called once; the two flag setters (useAlibiMask, ropeInPlace) only
// set their flag. build() checks the whole description before the layer joins the network, so a
// refused description leaves the network as it was.
class Attention::Builder {
   public:
    // Virtual, as are build() and the setters defined out of line, so a derived builder can
    // replace them and be deleted through a Builder pointer. Inline setters return Builder&, yet a
    // virtual call later in the chain still reaches the derived version.
    virtual ~Builder() = default;
    virtual Attention build();

    // Only the address is stored, so the network must stay alive and in place until build() has
    // run.
    Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    Builder &queryInput(const Tensor &queryInput)
        KAVO_SET_ONCE(_queryInput, queryInput, KAVO_CHECK(!this->_raggedQueryInput.has_value()))
    Builder &queryInput(const RaggedTensor &queryInput) {
        // Together the two checks make the dense and ragged overloads exclude each other in either
        // order. The dense overload makes the matching test on the ragged field.
        KAVO_CHECK(!this->_queryInput.has_value());
        KAVO_CHECK(!this->_raggedQueryInput.has_value());
        _raggedQueryInput = queryInput;
        // The packed values also go into the dense field, so code that needs just the tensor can
        // read one place for both forms. A filled _queryInput therefore does not mean a dense
        // query; _raggedQueryInput has to be asked.
        _queryInput = queryInput.getValues();
        return *this;
    }
    Builder &keyInput(const Tensor &keyInput)
        KAVO_SET_ONCE(_keyInput, keyInput, KAVO_CHECK(!this->_raggedKeyInput.has_value()))
    Builder &keyInput(const RaggedTensor &keyInput) {
        // Same exclusion as for the query. Each setter looks at its own input only and does not
        // compare the key's form with the value's.
        KAVO_CHECK(!this->_keyInput.has_value());
        KAVO_CHECK(!this->_raggedKeyInput.has_value());
        _raggedKeyInput = keyInput;
        _keyInput = keyInput.getValues();
        return *this;
    }
    Builder &valueInput(const Tensor &valueInput)
        KAVO_SET_ONCE(_valueInput, valueInput, KAVO_CHECK(!this->_raggedValueInput.has_value()))
    Builder &valueInput(const RaggedTensor &valueInput) {
        KAVO_CHECK(!this->_valueInput.has_value());
        KAVO_CHECK(!this->_raggedValueInput.has_value());
        _raggedValueInput = valueInput;
        // Keeps the pair in step: whenever the ragged value is set, the dense field holds that
        // same tensor's packed values.
        _valueInput = valueInput.getValues();
        return *this;
    }
    // The logical shape checkScoreBias accepts is [1 or num_heads, 1 or Sq, 1 or Skv], in the
    // compute data type.
    Builder &scoreBiasInput(const Tensor &scoreBiasInput) KAVO_SET_ONCE(_scoreBiasInput, scoreBiasInput)
    Builder &numHeads(uint32_t numHeads) KAVO_SET_ONCE(_numHeads, numHeads)
    Builder &numKeyValueHeads(uint32_t numKeyValueHeads) KAVO_SET_ONCE(_numKeyValueHeads, numKeyValueHeads)
    Builder &headDim(uint32_t headDim) KAVO_SET_ONCE(_headDim, headDim)
    Builder &valueDim(uint32_t valueDim) KAVO_SET_ONCE(_valueDim, valueDim)
    Builder &outputFeatures(uint32_t outputFeatures) KAVO_SET_ONCE(_outputFeatures, outputFeatures)
    Builder &diagonalLeftBound(int64_t diagonalLeftBound) KAVO_SET_ONCE(_diagonalLeftBound, diagonalLeftBound)
    Builder &diagonalRightBound(int64_t diagonalRightBound) KAVO_SET_ONCE(_diagonalRightBound, diagonalRightBound)
    Builder &useAlibiMask() {
        // Repeating the call changes nothing, and no setter clears the flag. ALiBi also needs a
        // causal or sliding-window mask with a right bound of 0, which can only be judged once the
        // setters are done, so their order does not matter.
        _useAlibiMask = true;
        return *this;
    }
    Builder &attentionScale(double attentionScale) KAVO_SET_ONCE(_attentionScale, attentionScale)
    Builder &sdpaDropoutProbability(float sdpaDropoutProbability)
        KAVO_SET_ONCE(_sdpaDropoutProbability, sdpaDropoutProbability)
    Builder &outputDropoutProbability(float outputDropoutProbability)
        KAVO_SET_ONCE(_outputDropoutProbability, outputDropoutProbability)
    Builder &outputDropoutSeed(int64_t outputDropoutSeed) KAVO_SET_ONCE(_outputDropoutSeed, outputDropoutSeed)
    Builder &residualInput(const Tensor &residualInput)
        KAVO_SET_ONCE(_residualInput, residualInput, KAVO_CHECK(!this->_raggedResidualInput.has_value()))
    Builder &residualInput(const RaggedTensor &residualInput) {
        // A residual follows the same dense-or-ragged rule as the query: one form, set once, with
        // the packed values mirrored into the dense field.
        KAVO_CHECK(!this->_residualInput.has_value());
        KAVO_CHECK(!this->_raggedResidualInput.has_value());
        _raggedResidualInput = residualInput;
        _residualInput = residualInput.getValues();
        return *this;
    }
    // Belongs with keyValueSequenceLengthsInput: checkSequenceLengths takes both or neither, each
    // an int32 tensor of logical shape [1], and refuses them beside a ragged side.
    Builder &querySequenceLengthsInput(const Tensor &querySequenceLengthsInput)
        KAVO_SET_ONCE(_querySequenceLengthsInput, querySequenceLengthsInput)
    Builder &keyValueSequenceLengthsInput(const Tensor &keyValueSequenceLengthsInput)
        KAVO_SET_ONCE(_keyValueSequenceLengthsInput, keyValueSequenceLengthsInput)
    Builder &ropeOptions(KavoImplementation::RotaryPositionEmbeddingOptions ropeOptions) {
        KAVO_CHECK(!this->_ropeOptions.has_value());
        _ropeOptions = std::move(ropeOptions);
        // No separate switch turns the rotation on: giving the options, an offset or an offsets
        // tensor is the request for it.
        _useRope = true;
        return *this;
    }
    // Lets the query start elsewhere than the keys. For one new token at position 100 attending to
    // 101 keys that begin at 0, the query offset is 100 and the key offset 0.
    Builder &queryRopePositionOffset(int64_t queryRopePositionOffset) {
        KAVO_CHECK(!this->_queryRopePositionOffset.has_value());
        _queryRopePositionOffset = queryRopePositionOffset;
        // What counts is that the setter was called, not the value: an offset of 0 turns the
        // rotation on as well.
        _useRope = true;
        return *this;
    }
    Builder &keyRopePositionOffset(int64_t keyRopePositionOffset) {
        KAVO_CHECK(!this->_keyRopePositionOffset.has_value());
        _keyRopePositionOffset = keyRopePositionOffset;
        _useRope = true;
        return *this;
    }
    // Supplies the offsets as a tensor, so they are data of the run rather than a number fixed in
    // the layer's description.
    Builder &queryRopePositionOffsetsInput(const Tensor &queryRopePositionOffsetsInput) {
        KAVO_CHECK(!this->_queryRopePositionOffsetsInput.has_value());
        _queryRopePositionOffsetsInput = queryRopePositionOffsetsInput;
        _useRope = true;
        return *this;
    }
    Builder &keyRopePositionOffsetsInput(const Tensor &keyRopePositionOffsetsInput) {
        KAVO_CHECK(!this->_keyRopePositionOffsetsInput.has_value());
        _keyRopePositionOffsetsInput = keyRopePositionOffsetsInput;
        _useRope = true;
        return *this;
    }
    // Unlike the other rotary setters this leaves _useRope alone, so by itself it does not ask for
    // a rotation.
    Builder &ropeInPlace() {
        _ropeInPlace = true;
        return *this;
    }
    Builder &weightsDataType(DataType weightsDataType) KAVO_SET_ONCE(_weightsDataType, weightsDataType)
    Builder &computeDataType(DataType computeDataType) KAVO_SET_ONCE(_computeDataType, computeDataType)
    Builder &outputDataType(DataType outputDataType) KAVO_SET_ONCE(_outputDataType, outputDataType)
    Builder &weightsInitializer(const std::shared_ptr<Initializer> &weightsInitializer)
        KAVO_SET_CHECKED(_weightsInitializer, weightsInitializer, KAVO_CHECK(this->_weightsInitializer == nullptr))
    Builder &biasInitializer(const std::shared_ptr<Initializer> &biasInitializer)
        KAVO_SET_CHECKED(_biasInitializer, biasInitializer, KAVO_CHECK(this->_biasInitializer == nullptr))
    Builder &optimizer(std::shared_ptr<Optimizer> optimizer)
        KAVO_SET_CHECKED(_optimizer, std::move(optimizer), KAVO_CHECK(this->_optimizer == nullptr))

    virtual Builder &hasBias(bool hasBias);
    virtual Builder &maskKind(KavoImplementation::AttentionMaskKind maskKind);
    virtual Builder &sdpaDropoutSeed(int64_t seed);
    virtual Builder &sdpaDropoutOffset(int64_t offset);
    virtual Builder &epilogue(KavoImplementation::Expression epilogue);
    // The name must satisfy the rules stated at Attention::validateEpilogueAuxInputName.
    virtual Builder &epilogueInput(const std::string &name, const Tensor &tensor);

   private:
    // The optionals record whether a setter was called, which keeps an explicit 0 or false
    // distinct from a setting left out: hasBias(false) is a choice, an empty _hasBias is not.
    std::optional<Network *> _network;
    std::optional<Tensor> _queryInput;
    std::optional<Tensor> _keyInput;
    std::optional<Tensor> _valueInput;
    // Invariant for this and the other ragged fields: when one is set, its dense counterpart is
    // set too and holds the packed values. The reverse does not hold.
    std::optional<RaggedTensor> _raggedQueryInput;
    std::optional<RaggedTensor> _raggedKeyInput;
    std::optional<RaggedTensor> _raggedValueInput;
    std::optional<Tensor> _scoreBiasInput;
    std::optional<uint32_t> _numHeads;
    std::optional<uint32_t> _numKeyValueHeads;
    std::optional<uint32_t> _headDim;
    std::optional<uint32_t> _valueDim;
    std::optional<uint32_t> _outputFeatures;
    std::optional<bool> _hasBias;
    std::optional<KavoImplementation::AttentionMaskKind> _maskKind;
    std::optional<int64_t> _diagonalLeftBound;
    std::optional<int64_t> _diagonalRightBound;
    // The inline setter stores only true, so an empty optional is the "off" state here; the same
    // goes for _useRope and _ropeInPlace.
    std::optional<bool> _useAlibiMask;
    std::optional<double> _attentionScale;
    std::optional<float> _sdpaDropoutProbability;
    std::optional<int64_t> _sdpaDropoutSeed;
    std::optional<int64_t> _sdpaDropoutOffset;
    std::optional<float> _outputDropoutProbability;
    std::optional<int64_t> _outputDropoutSeed;
    std::optional<Tensor> _residualInput;
    std::optional<RaggedTensor> _raggedResidualInput;
    std::optional<Tensor> _querySequenceLengthsInput;
    std::optional<Tensor> _keyValueSequenceLengthsInput;
    std::optional<bool> _useRope;
    std::optional<bool> _ropeInPlace;
    std::optional<KavoImplementation::RotaryPositionEmbeddingOptions> _ropeOptions;
    std::optional<int64_t> _queryRopePositionOffset;
    std::optional<int64_t> _keyRopePositionOffset;
    std::optional<Tensor> _queryRopePositionOffsetsInput;
    std::optional<Tensor> _keyRopePositionOffsetsInput;
    std::optional<DataType> _weightsDataType;
    std::optional<DataType> _computeDataType;
    std::optional<DataType> _outputDataType;
    std::optional<KavoImplementation::Expression> _epilogue;
    EpilogueInputs _epilogueInputs;
    // For these three pointers null takes the place of an empty optional: the setters test for
    // null to detect an earlier call.
    std::shared_ptr<Initializer> _weightsInitializer;
    std::shared_ptr<Initializer> _biasInitializer;
    std::shared_ptr<Optimizer> _optimizer;
};

}  // namespace Kavo
