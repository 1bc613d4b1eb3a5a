/*
 * Builds a multi-head attention layer from query, key and value tensors. The builder's setters
 * collect optional settings, and build() resolves the defaults, checks how the settings fit
 * together, lists the inputs by role, creates the layer with its projection parameters and adds it
 * to the network last. The epilogue setters check names and expressions as they arrive, whereas
 * shapes are checked in build(), once the output is known. The settings object behind the layer's
 * expression is created empty and filled when the layer's fields are complete.
 */
#include "DeepLearning/Api/Layers/Learning/Attention.h"

#include <cctype>
#include <random>
#include <stdexcept>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Layers/Learning/AttentionChecks.h"
#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {
namespace {

using namespace AttentionChecks;
using KavoImplementation::AttentionMaskKind;
using KavoImplementation::TensorDescriptor;

const std::string LABEL = "Attention instance: ";

// The names the layer reads its own inputs under; epilogue auxiliary inputs may not take them.
const char *const RESERVED_INPUT_NAMES[] = {"query_input",      "key_input",          "value_input",
                                            "query_offsets",    "key_value_offsets",  "score_bias_input",
                                            "query_sequence_lengths", "key_value_sequence_lengths",
                                            "rope_query_position_offsets", "rope_key_position_offsets", "residual_input"};

// The given initializer is cloned for each parameter, while the optimizer pointer is passed on as
// it is. Without an initializer the parameter gets uniform Glorot. The fans are passed in
// separately because a bias vector's shape does not reveal the sizes of the projection it belongs
// to.
std::shared_ptr<ParameterSpecification> makeParameter(const std::string &name,
                                                      std::vector<uint64_t> shape,
                                                      DataType dataType,
                                                      const std::shared_ptr<Initializer> &initializer,
                                                      std::shared_ptr<Optimizer> optimizer,
                                                      uint64_t fanIn,
                                                      uint64_t fanOut) {
    ParameterSpecification::Builder builder;
    builder.name(name).shape(shape).dataType(dataType).trainable(true).trainingInitiallyEnabled(true);
    builder.initializer(initializer ? initializer->clone() : std::make_shared<Glorot>(Glorot::Mode::UNIFORM));
    if (optimizer)
        builder.optimizer(optimizer);
    builder.fans(fanIn, fanOut);
    return std::make_shared<ParameterSpecification>(builder.build());
}

// Requires an exact match of type and dimensions, with no broadcasting: for an output of [10,
// 256], a tensor of [1, 256] is refused.
void checkSameShapeAndType(const std::string &name, const Tensor &tensor, const std::vector<uint64_t> &dimensions, DataType dataType) {
    if (tensor.getDimensions() != dimensions || tensor.getDataType() != dataType)
        throw std::invalid_argument(LABEL + name + " must have the layer's output data type and dimensions\n" +
                                    KavoImplementation::describeTensorDescriptor(TensorDescriptor(dataType, dimensions)) + "but " +
                                    name + " is\n" + describeTensor(tensor));
}

}  // namespace

Attention::Builder &Attention::Builder::hasBias(bool hasBias) KAVO_SET_ONCE(_hasBias, hasBias)
Attention::Builder &Attention::Builder::maskKind(AttentionMaskKind maskKind) KAVO_SET_ONCE(_maskKind, maskKind)
Attention::Builder &Attention::Builder::sdpaDropoutSeed(int64_t seed) KAVO_SET_ONCE(_sdpaDropoutSeed, seed)
Attention::Builder &Attention::Builder::sdpaDropoutOffset(int64_t offset) KAVO_SET_ONCE(_sdpaDropoutOffset, offset)

Attention::Builder &Attention::Builder::epilogue(KavoImplementation::Expression epilogue) {
    KAVO_CHECK(!this->_epilogue.has_value());
    // The expression is checked against the auxiliary inputs registered so far. Inputs that arrive
    // later are handled in epilogueInput(), which passes the stored epilogue along with the new
    // name.
    validateEpilogueExpression(epilogue, epilogueNames(), epilogueInputNames(_epilogueInputs));
    _epilogue = std::move(epilogue);
    return *this;
}

Attention::Builder &Attention::Builder::epilogueInput(const std::string &name, const Tensor &tensor) {
    validateEpilogueAuxInputName(name);
    KAVO_CHECK(tensor.isInitialized());
    addEpilogueInput(_epilogueInputs, name, tensor, _epilogue, epilogueNames());
    return *this;
}

void Attention::validateEpilogueAuxInputName(const std::string &name) {
    // The qualification selects the function at namespace scope; an unqualified call would find
    // this one-argument member, which hides it.
    Kavo::validateEpilogueAuxInputName(epilogueNames().kind, name);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix: "__x" is refused here and "x__y" is not.
    if (name.rfind("__", 0) == 0)
        throw std::invalid_argument("Attention epilogue auxiliary input name " + name +
                                    " is reserved: names starting with \"__\" belong to the framework.");
    // The first character decides the starting value and the loop can only turn it false, so
    // "gate_1" passes while "1gate" and "gate-1" do not.
    bool identifier = std::isdigit(static_cast<unsigned char>(name[0])) == 0;
    for (char c : name)
        identifier = identifier && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!identifier)
        throw std::invalid_argument("Attention epilogue auxiliary input name " + name +
                                    " must consist of letters, digits and underscores and not start with a digit.");
    // Auxiliary inputs join the layer's own inputs in one list in build(), where names have to be
    // unique for the search for repeated tensors to stop at the right entry.
    for (const char *reserved : RESERVED_INPUT_NAMES)
        if (name == reserved)
            throw std::invalid_argument("Attention epilogue auxiliary input name " + name + " is the name of one of the layer's own inputs.");
}

// The checks run before the layer is added, so a setting refused by them leaves the network
// unchanged. Their order matters too: counts are tested for zero before they serve as divisors,
// and ranks before dimensions are indexed.
Attention Attention::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_queryInput.has_value());
    KAVO_CHECK(_keyInput.has_value());
    KAVO_CHECK(_valueInput.has_value());
    KAVO_CHECK(_numHeads.has_value());
    if (_numHeads.value() == 0)
        throw std::invalid_argument(LABEL + "num_heads must be > 0.");
    if (_numKeyValueHeads.has_value() && _numKeyValueHeads.value() == 0)
        throw std::invalid_argument(LABEL + "num_key_value_heads must be > 0.");
    if (_headDim.has_value() && _headDim.value() == 0)
        throw std::invalid_argument(LABEL + "head_dim must be > 0.");
    if (_valueDim.has_value() && _valueDim.value() == 0)
        throw std::invalid_argument(LABEL + "value_dim must be > 0.");
    if (_outputFeatures.has_value() && _outputFeatures.value() == 0)
        throw std::invalid_argument(LABEL + "output_features must be > 0.");

    // The three inputs: [S, F] each (a ragged side's packed values [capacity, F]).
    const Tensor &query = _queryInput.value();
    const Tensor &key = _keyInput.value();
    const Tensor &value = _valueInput.value();
    // The rank checks come first because the code below reads dimensions 0 and 1 of all three
    // tensors without testing that they exist.
    requireShape(LABEL, "query_input", query, 2, "[Sq, query_features]");
    requireShape(LABEL, "key_input", key, 2, "[Skv, key_features]");
    requireShape(LABEL, "value_input", value, 2, "[Skv, value_features]");
    if (_raggedKeyInput.has_value() != _raggedValueInput.has_value())
        throw std::invalid_argument(LABEL + "key_input and value_input must both be dense or both be ragged.");
    // Sharing the offsets lets the layer take a single "key_value_offsets" input, read from the
    // key, for both tensors.
    if (_raggedKeyInput.has_value() && _raggedKeyInput->getOffsets() != _raggedValueInput->getOffsets())
        throw std::invalid_argument(LABEL + "ragged key_input and value_input must share one row partition (the same offsets tensor).");
    if (key.getDimensions()[0] != value.getDimensions()[0])
        throw std::invalid_argument(LABEL + "key_input and value_input must have the same sequence length, but key_input has " +
                                    std::to_string(key.getDimensions()[0]) + " and value_input " + std::to_string(value.getDimensions()[0]) + ".");
    const bool queryRagged = _raggedQueryInput.has_value();
    const bool keyValueRagged = _raggedKeyInput.has_value();
    if (queryRagged && keyValueRagged && _raggedQueryInput->getBatchSize() != _raggedKeyInput->getBatchSize())
        throw std::invalid_argument(LABEL + "ragged query and key/value inputs must have the same batch size.");
    // Each side records whether it is ragged and what is known of its sequence length; the checks
    // of bias, padding lengths and rotary positions below work from these.
    const Side querySide = sideOf(query, _raggedQueryInput, 0);
    const Side keyValueSide = sideOf(key, _raggedKeyInput, 0);

    const DataType inputType = query.getDataType();
    // FP8 is tested before the general type check so that the message can point to the layer that
    // offers it; otherwise an FP8 query would get the plain list of accepted types.
    if (isFp8(inputType) || isFp8(key.getDataType()) || isFp8(value.getDataType()))
        throw std::invalid_argument(LABEL + "FP8 storage is not offered by this layer; kavo.layers.ScaledDotProductAttention has the "
                                            "FP8 forward path.");
    if (!isHalfOrSingle(inputType))
        throw std::invalid_argument(LABEL + "query_input must be fp32, fp16 or bf16, but it is " + typeName(inputType) + ".");
    // Equality with the query type is enough here, since that type has already been found to be
    // one of the accepted ones.
    if (key.getDataType() != inputType || value.getDataType() != inputType)
        throw std::invalid_argument(LABEL + "key_input and value_input must have the data type of query_input (" + typeName(inputType) +
                                    "), but key_input is " + typeName(key.getDataType()) + " and value_input is " +
                                    typeName(value.getDataType()) + ".");

    // Heads and projection widths.
    const uint32_t numHeads = _numHeads.value();
    const uint32_t numKeyValueHeads = _numKeyValueHeads.value_or(numHeads);
    // Key/value heads are shared by equal groups of query heads: 8 heads with 2 key/value heads
    // gives groups of 4, while 8 with 3 leaves a remainder of 2 and throws. More key/value heads
    // than heads are refused as well, since 4 % 8 is 4.
    if (numHeads % numKeyValueHeads != 0)
        throw std::invalid_argument(LABEL + "num_heads (" + std::to_string(numHeads) + ") must be a multiple of num_key_value_heads (" +
                                    std::to_string(numKeyValueHeads) + ").");
    const uint64_t queryFeatures = query.getDimensions()[1];
    // An explicit head_dim lifts this requirement, because the query projection then maps the
    // features to num_heads * head_dim whatever their number.
    if (!_headDim.has_value() && queryFeatures % numHeads != 0)
        throw std::invalid_argument(LABEL + "head_dim must be given when the query features (" + std::to_string(queryFeatures) +
                                    ") are not a multiple of num_heads (" + std::to_string(numHeads) + ").");
    if (!_headDim.has_value() && !_outputFeatures.has_value() && queryFeatures > UINT32_MAX)
        throw std::invalid_argument(LABEL + "output_features must be given when the query has more than 4294967295 features.");
    // The defaults build on one another: a query with 512 features and 8 heads gives a head_dim of
    // 64, a value_dim of 64 and 512 output features.
    const uint32_t headDim = _headDim.value_or(static_cast<uint32_t>(queryFeatures / numHeads));
    const uint32_t valueDim = _valueDim.value_or(headDim);
    const uint32_t outputFeatures = _outputFeatures.value_or(static_cast<uint32_t>(queryFeatures));

    // Weights and output follow the query's type by default, but computation defaults to fp32
    // whatever the inputs are, and the check below accepts no other compute type.
    const DataType weightsType = _weightsDataType.value_or(inputType);
    const DataType computeType = _computeDataType.value_or(DataType::FP32);
    const DataType outputType = _outputDataType.value_or(inputType);
    if (!isHalfOrSingle(weightsType))
        throw std::invalid_argument(LABEL + "weights_data_type must be fp32, fp16 or bf16, but it is " + typeName(weightsType) + ".");
    if (computeType != DataType::FP32)
        throw std::invalid_argument(LABEL + "compute_data_type must be fp32, but it is " + typeName(computeType) + ".");
    if (!isHalfOrSingle(outputType))
        throw std::invalid_argument(LABEL + "output_data_type must be fp32, fp16 or bf16, but it is " + typeName(outputType) + ".");

    // Masks, bias, padding and dropout.
    KavoImplementation::AttentionScoreSettings scores;
    // Unset mask settings become explicit neutral values, so the checks and the layer work from
    // one complete record. The scale alone stays optional and is passed through unresolved.
    scores.maskKind = _maskKind.value_or(AttentionMaskKind::NONE);
    scores.diagonalLeftBound = _diagonalLeftBound.value_or(0);
    scores.diagonalRightBound = _diagonalRightBound.value_or(0);
    scores.useAlibiMask = _useAlibiMask.value_or(false);
    scores.attentionScale = _attentionScale;
    scores.dropoutProbability = _sdpaDropoutProbability.value_or(0.0f);
    checkMask(LABEL, scores);
    if (_scoreBiasInput.has_value()) {
        KAVO_CHECK(_scoreBiasInput->isInitialized());
        checkScoreBias(LABEL, "score_bias_input", _scoreBiasInput.value(), numHeads, querySide, keyValueSide, computeType);
    }
    checkSequenceLengths(LABEL, _querySequenceLengthsInput, _keyValueSequenceLengthsInput, querySide, keyValueSide);
    checkDropout(LABEL, "sdpa_dropout_probability", scores.dropoutProbability);
    // A negative offset is tolerated while dropout is off, since it then has no use.
    if (scores.dropoutProbability > 0.0f && _sdpaDropoutOffset.value_or(0) < 0)
        throw std::invalid_argument(LABEL + "sdpa_dropout_offset must be non-negative when dropout is enabled.");
    checkBottomRight(LABEL, scores, _scoreBiasInput.has_value());
    const float outputDropout = _outputDropoutProbability.value_or(0.0f);
    checkDropout(LABEL, "output_dropout_probability", outputDropout);

    // Rotary position embedding of the queries and keys.
    const bool useRope = _useRope.value_or(false);
    KavoImplementation::RotaryPositionEmbeddingOptions ropeOptions = _ropeOptions.value_or(KavoImplementation::RotaryPositionEmbeddingOptions{});
    // A side's own origin takes precedence over the offset in the shared options. With a shared
    // offset of 5 and a query override of 9, queries start at 9 and keys at 5.
    const int64_t queryOrigin = _queryRopePositionOffset.value_or(ropeOptions.positionOffset);
    const int64_t keyOrigin = _keyRopePositionOffset.value_or(ropeOptions.positionOffset);
    // With rotary embedding off, none of these checks run, and per-row origin tensors that were
    // given are neither listed as inputs nor stored in the layer.
    if (useRope) {
        // A dense side's length is its first dimension. On a ragged side that dimension is the
        // packed capacity over all rows, not the length of a row, so the side's own sequence
        // length is used, which may be unknown.
        std::optional<uint64_t> queryLength = querySide.ragged ? querySide.sequenceLength : std::optional<uint64_t>(query.getDimensions()[0]);
        std::optional<uint64_t> keyLength = keyValueSide.ragged ? keyValueSide.sequenceLength : std::optional<uint64_t>(key.getDimensions()[0]);
        // Per-row origins are known only when the network runs; the shared origins are checked here.
        std::vector<std::pair<int64_t, std::optional<uint64_t>>> sides;
        // A side with per-row origins is left out of the list, so its unused shared origin cannot
        // make the check fail.
        if (!_queryRopePositionOffsetsInput.has_value())
            sides.emplace_back(queryOrigin, queryLength);
        if (!_keyRopePositionOffsetsInput.has_value())
            sides.emplace_back(keyOrigin, keyLength);
        checkRope(LABEL, ropeOptions, headDim, sides);
        const std::pair<const char *, const std::optional<Tensor> *> perRow[] = {
            {"rope_query_position_offsets", &_queryRopePositionOffsetsInput}, {"rope_key_position_offsets", &_keyRopePositionOffsetsInput}};
        // The entries point at the optionals to avoid copying tensors, so a missing one is skipped
        // before it is dereferenced.
        for (const auto &[name, tensor] : perRow) {
            if (!tensor->has_value())
                continue;
            // Converting to std::string compares the text; comparing the two char pointers would
            // test addresses.
            const bool sideRagged = std::string(name) == "rope_query_position_offsets" ? queryRagged : keyValueRagged;
            if (!sideRagged)
                throw std::invalid_argument(LABEL + name + " gives one origin per row of a ragged side, but that side is dense.");
            if ((*tensor)->getDataType() != DataType::INT32 || (*tensor)->getDimensions() != std::vector<uint64_t>{1})
                throw std::invalid_argument(LABEL + name + " must be an int32 tensor of logical shape [1] (one origin per row), but it is\n" +
                                            describeTensor(tensor->value()));
        }
    }

    // The output follows the query side.
    const std::vector<uint64_t> outputDimensions = {query.getDimensions()[0], outputFeatures};
    if (_residualInput.has_value()) {
        KAVO_CHECK(_residualInput->isInitialized());
        if (_raggedResidualInput.has_value() != queryRagged)
            throw std::invalid_argument(LABEL + "residual_input must be ragged exactly when query_input is ragged.");
        // The shape check below sees only the packed dimensions, so two tensors with equal
        // capacity but different row boundaries would pass it. Comparing the offsets catches that
        // case.
        if (queryRagged && _raggedResidualInput->getOffsets() != _raggedQueryInput->getOffsets())
            throw std::invalid_argument(LABEL + "a ragged residual_input must share the exact row partition of query_input.");
        checkSameShapeAndType("residual_input", _residualInput.value(), outputDimensions, outputType);
    }
    // This has to wait for build(), because the setters allow auxiliary inputs to be registered
    // before the epilogue.
    if (!_epilogueInputs.empty() && !_epilogue.has_value())
        throw std::invalid_argument(LABEL + "epilogue_inputs were given without an epilogue expression.");
    for (const auto &[name, tensor] : _epilogueInputs)
        checkSameShapeAndType("epilogue input " + name, tensor, outputDimensions, outputType);

    // The layer's interface: its inputs by role (a ragged side adds its offsets), and its output.
    const Tensor output(outputType, outputDimensions);
    // The order matters: when one tensor fills several roles, the earliest entry in this list
    // lends it its name in the expression.
    std::vector<std::pair<std::string, Tensor>> inputs = {{"query_input", query}, {"key_input", key}, {"value_input", value}};
    if (queryRagged)
        inputs.emplace_back("query_offsets", _raggedQueryInput->getOffsets());
    if (keyValueRagged)
        inputs.emplace_back("key_value_offsets", _raggedKeyInput->getOffsets());
    if (_scoreBiasInput.has_value())
        inputs.emplace_back("score_bias_input", _scoreBiasInput.value());
    // Only the query lengths are tested, yet both tensors are read, so the two must be given
    // together.
    if (_querySequenceLengthsInput.has_value()) {
        inputs.emplace_back("query_sequence_lengths", _querySequenceLengthsInput.value());
        inputs.emplace_back("key_value_sequence_lengths", _keyValueSequenceLengthsInput.value());
    }
    // The condition on useRope matches the one applied when the tensors are stored in the layer,
    // which keeps the input list and the stored fields in agreement.
    if (useRope && _queryRopePositionOffsetsInput.has_value())
        inputs.emplace_back("rope_query_position_offsets", _queryRopePositionOffsetsInput.value());
    if (useRope && _keyRopePositionOffsetsInput.has_value())
        inputs.emplace_back("rope_key_position_offsets", _keyRopePositionOffsetsInput.value());
    if (_residualInput.has_value())
        inputs.emplace_back("residual_input", _residualInput.value());
    for (const auto &[name, tensor] : _epilogueInputs)
        inputs.emplace_back(name, tensor);
    // The expression takes one input per distinct tensor, under the first role it fills. For
    // self-attention with one tensor as query, key and value, only "query_input" is kept here,
    // while the full list still holds all three roles.
    std::vector<std::string> expressionInputs;
    for (const auto &[name, tensor] : inputs) {
        bool first = true;
        for (const auto &[other, otherTensor] : inputs) {
            // Stopping at the entry's own name limits the comparison to earlier entries; going
            // further would compare the tensor with itself and drop it.
            if (other == name)
                break;
            first = first && !(otherTensor == tensor);
        }
        if (first)
            expressionInputs.push_back(name);
    }
    // These names must equal those given to the parameters at the end of build(). With bias there
    // are eight of them, from "query_weights" and "query_biases" to "output_biases"; without it,
    // four.
    for (const char *projection : {"query", "key", "value", "output"}) {
        expressionInputs.push_back(std::string(projection) + "_weights");
        if (_hasBias.value_or(false))
            expressionInputs.push_back(std::string(projection) + "_biases");
    }
    // The expression needs the settings object before the layer exists, and the settings are made
    // from the finished layer. The shared object breaks this circle: it is passed on empty and
    // assigned in place later, so replacing the pointer instead would leave the expression with
    // the empty one.
    auto graph = std::make_shared<KavoImplementation::AttentionGraphSettings>();
    // The input list is moved away here, so code after this point must use the builder's fields or
    // the local tensors.
    Attention layer(KavoImplementation::attentionDynamicExpression(graph, expressionInputs), std::move(inputs), output);
    layer._heads = {.numHeads = numHeads,
                    .numKeyValueHeads = numKeyValueHeads,
                    .headDim = headDim,
                    .valueDim = valueDim,
                    .outputFeatures = outputFeatures,
                    .hasBias = _hasBias.value_or(false)};
    layer._ropeInPlace = _ropeInPlace.value_or(false);
    layer._rope = {.enabled = useRope, .options = ropeOptions, .queryOrigin = queryOrigin, .keyOrigin = keyOrigin};
    // The builder's own switch overrides the flag inside the rope options: if the switch was not
    // set, in-place materialization is off even when the options asked for it.
    layer._rope.options.allowInPlaceMaterialization = layer._ropeInPlace;
    layer._scores = scores;
    layer._sdpaDropoutSeed = _sdpaDropoutSeed.value_or(0);
    layer._sdpaDropoutOffset = _sdpaDropoutOffset.value_or(0);
    // A drawn seed loses its lowest bit in the shift, so a 32-bit draw gives at most 2147483647
    // and is never negative. Without a seed and with a probability of 0, nothing is drawn and the
    // layer keeps its initial seed value.
    layer._outputDropoutProbability = outputDropout;
    // Without a seed the layer draws one once; the architecture keeps it, so a saved network
    // drops the same units.
    if (_outputDropoutSeed.has_value())
        layer._outputDropoutSeed = _outputDropoutSeed.value();
    else if (outputDropout > 0.0f)
        layer._outputDropoutSeed = static_cast<int64_t>(std::random_device()() >> 1);
    layer._useResidual = _residualInput.has_value();
    layer._residualInput = _residualInput;
    layer._raggedResidualInput = _raggedResidualInput;
    layer._epilogue = _epilogue;
    layer._hasEpilogue = _epilogue.has_value();
    layer._epilogueInputs = _epilogueInputs;
    // The epilogue is also kept as a definition with one named output, a form from which
    // expressionOfDefinitionOutput() can rebuild the expression by that name.
    if (_epilogue.has_value())
        layer._epilogueDefinition = KavoImplementation::ExpressionDefinition::fromOutputs(
            KavoImplementation::Expression::outputs({{epilogueNames().outputName, _epilogue.value()}}));
    layer._scoreBiasInput = _scoreBiasInput;
    layer._useScoreBias = _scoreBiasInput.has_value();
    layer._querySequenceLengthsInput = _querySequenceLengthsInput;
    layer._keyValueSequenceLengthsInput = _keyValueSequenceLengthsInput;
    layer._useSequenceLengths = _querySequenceLengthsInput.has_value();
    layer._ropeQueryPositionOffsetsInput = useRope ? _queryRopePositionOffsetsInput : std::nullopt;
    layer._ropeKeyPositionOffsetsInput = useRope ? _keyRopePositionOffsetsInput : std::nullopt;
    layer._queryInput = query;
    layer._keyInput = key;
    layer._valueInput = value;
    layer._queryRagged = queryRagged;
    layer._keyValueRagged = keyValueRagged;
    layer._raggedQuery = _raggedQueryInput;
    layer._raggedKey = _raggedKeyInput;
    layer._raggedValue = _raggedValueInput;
    layer._weightsDataType = weightsType;
    layer._computeDataType = computeType;
    layer._outputDataType = outputType;

    if (queryRagged)
        layer._raggedOutput = _raggedQueryInput->withValues(output);

    // Widening the first factor makes the products 64-bit, so two large 32-bit values cannot wrap.
    // With 8 heads, 2 key/value heads, a head_dim of 64 and a value_dim of 32, the widths are 512
    // for queries, 128 for keys, 64 for values and 256 for the attended result.
    const uint64_t queryWidth = uint64_t(numHeads) * headDim;
    const uint64_t keyWidth = uint64_t(numKeyValueHeads) * headDim;
    const uint64_t valueWidth = uint64_t(numKeyValueHeads) * valueDim;
    const uint64_t attendedWidth = uint64_t(numHeads) * valueDim;
    const uint64_t keyFeatures = key.getDimensions()[1];
    const uint64_t valueFeatures = value.getDimensions()[1];
    // Weight matrices are shaped [input features, output features], and the same two numbers serve
    // as the fans.
    layer.addParameter(makeParameter("query_weights", {queryFeatures, queryWidth}, weightsType, _weightsInitializer, _optimizer,
                                     queryFeatures, queryWidth));
    layer.addParameter(makeParameter("key_weights", {keyFeatures, keyWidth}, weightsType, _weightsInitializer, _optimizer,
                                     keyFeatures, keyWidth));
    layer.addParameter(makeParameter("value_weights", {valueFeatures, valueWidth}, weightsType, _weightsInitializer, _optimizer,
                                     valueFeatures, valueWidth));
    // The output projection starts from one value vector per query head, not per key/value head,
    // hence the attended width: 256 in the example above, against a value width of 64.
    layer.addParameter(makeParameter("output_weights", {attendedWidth, outputFeatures}, weightsType, _weightsInitializer, _optimizer,
                                     attendedWidth, outputFeatures));
    // A bias has one element per output of its projection but takes the fans of the matching
    // weight matrix, so an initializer that scales by fans sees the same sizes for both.
    if (layer._heads.hasBias) {
        layer.addParameter(makeParameter("query_biases", {queryWidth}, weightsType, _biasInitializer, _optimizer, queryFeatures, queryWidth));
        layer.addParameter(makeParameter("key_biases", {keyWidth}, weightsType, _biasInitializer, _optimizer, keyFeatures, keyWidth));
        layer.addParameter(makeParameter("value_biases", {valueWidth}, weightsType, _biasInitializer, _optimizer, valueFeatures, valueWidth));
        layer.addParameter(makeParameter("output_biases", {outputFeatures}, weightsType, _biasInitializer, _optimizer, attendedWidth,
                                         outputFeatures));
    }
    *graph = layer.makeGraphSettings();
    // The settings have just been written into the shared object, which needed the heads, rope,
    // scores and other fields above; a field set after that would not be reflected in them.
    layer._graph = graph;
    layer._initialized = true;
    // This comes last because Layer::addToNetwork() gives the network a duplicate: a plain field
    // changed on the returned layer afterwards would not reach the network's copy.
    layer.addToNetwork(_network.value());
    return layer;
}

}  // namespace Kavo
