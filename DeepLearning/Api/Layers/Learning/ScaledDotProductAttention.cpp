/*
 * Checks the combination of inputs, layouts, data types, masks and FP8 scaling tensors for an
 * attention layer, then creates the layer and adds it to its network. The setters store optional
 * values, and build() applies the defaults and tests them in an order where later checks rely on
 * earlier ones. The layer's expression is created around a shared graph settings object that is
 * still empty at that point and is filled once the layer's fields are set. Joining the network is
 * the last step, so a refused configuration never reaches it.
 */
#include "DeepLearning/Api/Layers/Learning/ScaledDotProductAttention.h"

#include <stdexcept>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Learning/AttentionChecks.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {
namespace {

using namespace AttentionChecks;
using KavoImplementation::AttentionMaskKind;
using KavoImplementation::AttentionTensorLayout;

const std::string LABEL = "ScaledDotProductAttention instance: ";
// Must keep the order of the fp8Given array in build(): the two are paired by index, both for
// error messages and for input names.
const char *const FP8_NAMES[] = {"fp8_descale_q", "fp8_descale_k", "fp8_descale_v", "fp8_descale_s",
                                 "fp8_scale_s",   "fp8_scale_o",   "fp8_amax_s",    "fp8_amax_o"};

// The [heads, sequence, head_dim] extents of an operand in a layout (ragged: packed token-major).
struct Heads {
    // The extents leave out any batch axis. For a ragged operand, `sequence` is the first extent
    // of the packed values, not the length of a single example.
    uint64_t heads;
    uint64_t sequence;
    uint64_t dim;
};

// Reads three extents without checking, so requireShape has to run first. [8, 128, 64] in BHSD and
// [128, 8, 64] in BSHD both give 8 heads, sequence 128 and dimension 64.
Heads headsOf(const Tensor &tensor, AttentionTensorLayout layout) {
    const std::vector<uint64_t> d = tensor.getDimensions();
    return layout == AttentionTensorLayout::BHSD ? Heads{d[0], d[1], d[2]} : Heads{d[1], d[0], d[2]};
}

}  // namespace

// The dense and ragged overloads each check that neither form was set before, so build() can pick
// whichever is present without resolving a conflict.
ScaledDotProductAttention::Builder &ScaledDotProductAttention::Builder::valueInput(const Tensor &input)
    KAVO_SET_CHECKED(_valueInput, input,
                     KAVO_CHECK(!this->_valueRaggedInput.has_value());
                     KAVO_CHECK(!this->_valueInput.has_value()))
ScaledDotProductAttention::Builder &ScaledDotProductAttention::Builder::valueInput(const RaggedTensor &input)
    KAVO_SET_CHECKED(_valueRaggedInput, input,
                     KAVO_CHECK(!this->_valueInput.has_value());
                     KAVO_CHECK(!this->_valueRaggedInput.has_value()))
ScaledDotProductAttention::Builder &ScaledDotProductAttention::Builder::dropoutProbability(float probability)
    KAVO_SET_ONCE(_dropoutProbability, probability)
ScaledDotProductAttention::Builder &ScaledDotProductAttention::Builder::dropoutSeed(int64_t seed)
    KAVO_SET_ONCE(_dropoutSeed, seed)
ScaledDotProductAttention::Builder &ScaledDotProductAttention::Builder::dropoutOffset(int64_t offset)
    KAVO_SET_ONCE(_dropoutOffset, offset)

ScaledDotProductAttention ScaledDotProductAttention::Builder::build() {
    // The network and all three operands are mandatory, each operand in its dense or its ragged
    // form.
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_queryInput.has_value() || _queryRaggedInput.has_value());
    KAVO_CHECK(_keyInput.has_value() || _keyRaggedInput.has_value());
    KAVO_CHECK(_valueInput.has_value() || _valueRaggedInput.has_value());

    const bool queryRagged = _queryRaggedInput.has_value();
    const bool keyRagged = _keyRaggedInput.has_value();
    // After this test keyRagged also speaks for the value input, which is why the value is
    // selected by it further down.
    if (keyRagged != _valueRaggedInput.has_value())
        throw std::invalid_argument(LABEL + "key_input and value_input must both be dense or both be ragged.");
    // Keys and values are matched token by token, so they need one partition. The query may have
    // its own, with different row lengths, as long as the batch size agrees.
    if (keyRagged && _keyRaggedInput->getOffsets() != _valueRaggedInput->getOffsets())
        throw std::invalid_argument(LABEL + "ragged key_input and value_input must share one row partition (the same offsets tensor).");
    if (queryRagged && keyRagged && _queryRaggedInput->getBatchSize() != _keyRaggedInput->getBatchSize())
        throw std::invalid_argument(LABEL + "ragged query and key/value inputs must have the same batch size.");
    // From here on a ragged operand is represented by its packed values, so the shape and type
    // checks below serve both forms.
    const Tensor query = queryRagged ? _queryRaggedInput->getValues() : _queryInput.value();
    const Tensor key = keyRagged ? _keyRaggedInput->getValues() : _keyInput.value();
    const Tensor value = keyRagged ? _valueRaggedInput->getValues() : _valueInput.value();

    const bool anyRagged = queryRagged || keyRagged;
    // Packed tokens must lie on the first axis. An explicit BHSD is refused rather than
    // overridden; without a choice, one ragged operand is enough to make BSHD the layout for all
    // three, while purely dense inputs default to BHSD.
    if (anyRagged && _tensorLayout.has_value() && _tensorLayout.value() != AttentionTensorLayout::BSHD)
        throw std::invalid_argument(LABEL + "ragged inputs require the bshd (token-major) tensor_layout.");
    const AttentionTensorLayout layout = _tensorLayout.value_or(anyRagged ? AttentionTensorLayout::BSHD : AttentionTensorLayout::BHSD);
    const std::string shape = layout == AttentionTensorLayout::BHSD ? "[heads, sequence, head_dim]" : "[sequence, heads, head_dim]";
    requireShape(LABEL, "query_input", query, 3, shape);
    requireShape(LABEL, "key_input", key, 3, shape);
    requireShape(LABEL, "value_input", value, 3, shape);
    const Heads q = headsOf(query, layout);
    const Heads k = headsOf(key, layout);
    const Heads v = headsOf(value, layout);
    if (k.heads != v.heads || k.sequence != v.sequence)
        throw std::invalid_argument(LABEL + "key_input and value_input must have the same heads and sequence length.");
    // Scores are dot products of queries and keys, so those dimensions must agree. The value
    // dimension may differ and becomes the last extent of the output.
    if (q.dim != k.dim)
        throw std::invalid_argument(LABEL + "query_input and key_input must have the same head_dim, but they have " +
                                    std::to_string(q.dim) + " and " + std::to_string(k.dim) + ".");
    // Allows several query heads to share one key/value head: 8 query heads with 2 key/value heads
    // put four on each, while 8 with 3 cannot be divided evenly and is refused.
    if (q.heads % k.heads != 0)
        throw std::invalid_argument(LABEL + "the query heads (" + std::to_string(q.heads) + ") must be a multiple of the key/value heads (" +
                                    std::to_string(k.heads) + ").");

    const DataType inputType = query.getDataType();
    if (key.getDataType() != inputType || value.getDataType() != inputType)
        throw std::invalid_argument(LABEL + "query_input, key_input and value_input must share one data type, but they are " +
                                    typeName(inputType) + ", " + typeName(key.getDataType()) + " and " + typeName(value.getDataType()) + ".");
    // The first scaling tensor stands for the whole set of eight. The others are read through
    // value() below, which throws if one is absent.
    const bool fp8 = _fp8DescaleQInput.has_value();
    if (!isHalfOrSingle(inputType) && !isFp8(inputType))
        throw std::invalid_argument(LABEL + "query_input must be fp16, bf16, fp32 or (with FP8 scaling) an FP8 type, but it is " +
                                    typeName(inputType) + ".");
    // The rule works in both directions: FP8 operands without scaling tensors are refused, and so
    // are scaling tensors with other operand types.
    if (isFp8(inputType) != fp8)
        throw std::invalid_argument(LABEL + (fp8 ? "FP8 forward scaling requires FP8 query, key and value."
                                                 : "FP8 query, key and value require the eight FP8 forward scaling tensors."));
    const DataType computeType = _computeDataType.value_or(DataType::FP32);
    if (computeType != DataType::FP32)
        throw std::invalid_argument(LABEL + "compute_data_type must be fp32, but it is " + typeName(computeType) + ".");
    // The output follows the input type by default. Without FP8 it may be another of the three
    // allowed types, such as fp32 for fp16 inputs; with FP8 it must stay the input type.
    const DataType outputType = _outputDataType.value_or(inputType);
    if (fp8 ? outputType != inputType : !isHalfOrSingle(outputType))
        throw std::invalid_argument(LABEL + "output_data_type must be " + (fp8 ? "the FP8 type of the inputs" : "fp16, bf16 or fp32") +
                                    ", but it is " + typeName(outputType) + ".");

    KavoImplementation::AttentionScoreSettings scores;
    // Unset options become neutral values: no mask, zero diagonal bounds, no ALiBi and no dropout.
    // The attention scale is handed on as it was given.
    scores.maskKind = _maskKind.value_or(AttentionMaskKind::NONE);
    scores.diagonalLeftBound = _diagonalLeftBound.value_or(0);
    scores.diagonalRightBound = _diagonalRightBound.value_or(0);
    scores.useAlibiMask = _useAlibiMask.value_or(false);
    scores.attentionScale = _attentionScale;
    scores.dropoutProbability = _dropoutProbability.value_or(0.0f);
    checkMask(LABEL, scores);
    // The last argument is the position of the sequence axis, 1 in BHSD and 0 in BSHD.
    const Side querySide = sideOf(query, _queryRaggedInput, layout == AttentionTensorLayout::BHSD ? 1 : 0);
    const Side keyValueSide = sideOf(key, _keyRaggedInput, layout == AttentionTensorLayout::BHSD ? 1 : 0);
    if (_biasInput.has_value())
        checkScoreBias(LABEL, "bias_input", _biasInput.value(), static_cast<uint32_t>(q.heads), querySide, keyValueSide, computeType);
    checkSequenceLengths(LABEL, _querySequenceLengthsInput, _keyValueSequenceLengthsInput, querySide, keyValueSide);
    checkDropout(LABEL, "dropout_probability", scores.dropoutProbability);
    // A negative offset is tolerated while dropout is off.
    if (scores.dropoutProbability > 0.0f && _dropoutOffset.value_or(0) < 0)
        throw std::invalid_argument(LABEL + "dropout_offset must be non-negative when dropout is enabled.");
    checkBottomRight(LABEL, scores, _biasInput.has_value());

    // Pointers avoid copying eight optionals, and the same array serves the checks, the input list
    // and the layer's own fields.
    const std::optional<Tensor> *fp8Given[] = {&_fp8DescaleQInput, &_fp8DescaleKInput, &_fp8DescaleVInput, &_fp8DescaleSInput,
                                               &_fp8ScaleSInput,   &_fp8ScaleOInput,   &_fp8AmaxSInput,    &_fp8AmaxOInput};
    if (fp8) {
        for (size_t i = 0; i < 8; ++i) {
            const Tensor &scale = fp8Given[i]->value();
            if (scale.getDataType() != DataType::FP32 || scale.getDimensions() != std::vector<uint64_t>{1})
                throw std::invalid_argument(LABEL + std::string(FP8_NAMES[i]) + " must be a scalar fp32 tensor of logical shape [1], but it is\n" +
                                            describeTensor(scale));
        }
        // Multiples of 16 up to 128 pass: 64 and 128 are accepted, 72 and 144 are not. The key
        // dimension needs no test of its own because it already equals the query's.
        if (q.dim % 16 != 0 || q.dim > 128 || v.dim % 16 != 0 || v.dim > 128)
            throw std::invalid_argument(LABEL + "the FP8 forward path needs head dimensions that are multiples of 16 and at most 128.");
        if (_biasInput.has_value() || scores.dropoutProbability > 0.0f || scores.useAlibiMask || anyRagged ||
            isBottomRightMask(scores.maskKind) || isSlidingWindowMask(scores.maskKind))
            throw std::invalid_argument(LABEL + "the FP8 forward path supports no bias, dropout, ALiBi, ragged inputs, bottom-right or "
                                                "sliding-window masks.");
        // A single query with a single key is still allowed; only one query against several keys
        // is refused.
        if (q.sequence == 1 && k.sequence > 1)
            throw std::invalid_argument(LABEL + "the FP8 forward path does not support decode shapes (one query, several keys).");
    }

    std::vector<uint64_t> outputDimensions = query.getDimensions();
    // Index 2 is the head dimension in both layouts, so no case split is needed. A query of [8,
    // 128, 64] with a value dimension of 32 gives an output of [8, 128, 32].
    outputDimensions[2] = v.dim;
    const Tensor output(outputType, outputDimensions);
    std::vector<std::pair<std::string, Tensor>> inputs = {{"query", query}, {"key", key}, {"value", value}};
    if (queryRagged)
        inputs.emplace_back("query_offsets", _queryRaggedInput->getOffsets());
    if (keyRagged)
        inputs.emplace_back("key_value_offsets", _keyRaggedInput->getOffsets());
    if (_biasInput.has_value())
        inputs.emplace_back("bias", _biasInput.value());
    // The presence of the query lengths decides for both tensors, so the key/value lengths must
    // have been given with them.
    if (_querySequenceLengthsInput.has_value()) {
        inputs.emplace_back("query_sequence_lengths", _querySequenceLengthsInput.value());
        inputs.emplace_back("key_value_sequence_lengths", _keyValueSequenceLengthsInput.value());
    }
    if (fp8)
        for (size_t i = 0; i < 8; ++i)
            inputs.emplace_back(FP8_NAMES[i], fp8Given[i]->value());
    // One tensor may fill several roles, and the expression lists it only under its first name. In
    // self-attention where query, key and value are the same tensor, only "query" remains of the
    // three, while `inputs` keeps every role for the layer.
    std::vector<std::string> expressionInputs;
    for (size_t i = 0; i < inputs.size(); ++i) {
        bool first = true;
        for (size_t j = 0; j < i; ++j)
            first = first && !(inputs[j].second == inputs[i].second);
        if (first)
            expressionInputs.push_back(inputs[i].first);
    }
    // The expression needs the settings object before the layer exists, yet the settings are
    // derived from the finished layer. Sharing the pointer breaks this circle.
    auto graph = std::make_shared<KavoImplementation::AttentionGraphSettings>();
    ScaledDotProductAttention layer(KavoImplementation::attentionDynamicExpression(graph, expressionInputs), std::move(inputs), output);
    // Every field that makeGraphSettings() may read has to be assigned before it is called below,
    // so new settings belong in this block.
    layer._tensorLayout = static_cast<int32_t>(layout);
    layer._scores = scores;
    layer._dropoutSeed = _dropoutSeed.value_or(0);
    layer._dropoutOffset = _dropoutOffset.value_or(0);
    layer._useSequenceLengths = _querySequenceLengthsInput.has_value();
    layer._queryIsRagged = queryRagged;
    layer._keyValueIsRagged = keyRagged;
    layer._useFp8ForwardScaling = fp8;
    layer._computeDataType = computeType;
    layer._outputDataType = outputType;
    layer._biasInput = _biasInput;
    layer._querySequenceLengthsInput = _querySequenceLengthsInput;
    layer._keyValueSequenceLengthsInput = _keyValueSequenceLengthsInput;
    layer._queryRaggedInput = _queryRaggedInput;
    layer._keyRaggedInput = _keyRaggedInput;
    layer._valueRaggedInput = _valueRaggedInput;
    // Without FP8 this copies eight empty optionals.
    for (size_t i = 0; i < 8; ++i)
        layer._fp8Inputs[i] = *fp8Given[i];
    // For ragged operands these fields hold the packed values; the ragged originals are kept
    // beside them.
    layer._queryInput = query;
    layer._keyInput = key;
    layer._valueInput = value;

    // There is one output row per query token, so a ragged result reuses the query's partition
    // whatever the form of the keys.
    if (queryRagged)
        layer._raggedOutput = _queryRaggedInput->withValues(output);
    *graph = layer.makeGraphSettings();
    // The layer keeps the same object the expression holds. It was filled in place just above;
    // pointing `graph` at a new object instead would leave the expression with the empty one.
    layer._graph = graph;
    layer._initialized = true;
    // Comes after the graph is filled and the layer is marked as initialized, so the network
    // receives a complete layer.
    layer.addToNetwork(_network.value());
    return layer;
}

}  // namespace Kavo
