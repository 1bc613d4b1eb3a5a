/*
 * Builds the expression graph of an attention layer from its settings and the descriptors of its
 * inputs, without touching tensor data. Each side, queries or keys and values, may be dense or
 * ragged; heads() brings both to a common padded form, rotary positions are applied, attend()
 * picks the matching attention operator, and the result is projected and returned to the input's
 * token layout. Rotation with per-row origins reads channel tables instead of the built-in
 * operator. attentionDynamicExpression() fills those tables on the stream, builds the graph for
 * the actual descriptors and compiles it.
 */
#include "DeepLearning/Implementation/Layers/Learning/AttentionGraph.h"

#include <algorithm>

#include "DeepLearning/Implementation/Expression/AttentionGeometry.h"
#include "DeepLearning/Implementation/Expression/ExpressionNode.h"
#include "DeepLearning/Implementation/Layers/RaggedRowExpressions.h"
#include "Utilities/Common/Check.h"

namespace KavoImplementation {

namespace {

using Descriptors = std::map<std::string, TensorDescriptor>;

const std::vector<uint64_t> &dimensionsOf(const Descriptors &inputs, const std::string &name) {
    auto it = inputs.find(name);
    KAVO_CHECK_TEXT(it != inputs.end(), "inputs.count(name) != 0");
    return it->second.getDimensions();
}

// Multiplies the half-open range [first, last); an empty range gives 1.
uint64_t product(const std::vector<uint64_t> &dimensions, size_t first, size_t last) {
    uint64_t count = 1;
    for (size_t i = first; i < last; ++i)
        count *= dimensions[i];
    return count;
}

// One side of the attention (the queries, or the keys and values) as the graph sees it.
struct Side {
    bool ragged = false;
    std::optional<RaggedRows> rows;
    uint64_t length = 0;  // the attended extent: the sequence, or the padded row length
};

// For a ragged side, dimension 0 of the values is the token capacity shared by all rows, and the
// length is the padded row length from the settings. A dense side reads its length from the
// tensor: axis 1 with projections, which take [B, L, features], or in BSHD layout, and axis 2 in
// BHSD.
Side sideOf(const AttentionGraphSettings &s, const Descriptors &inputs, const std::optional<std::string> &offsets,
            const std::string &values, uint64_t batch, uint64_t rowLength) {
    Side side;
    const std::vector<uint64_t> &dimensions = dimensionsOf(inputs, values);
    if (offsets.has_value()) {
        side.ragged = true;
        side.rows.emplace(Expression::input(offsets.value()), inputs.at(offsets.value()).getDataType(), batch, dimensions[0]);
        side.length = rowLength;
    } else if (s.projections || s.layout == AttentionTensorLayout::BSHD) {
        side.length = dimensions[1];
    } else {
        side.length = dimensions[2];
    }
    return side;
}

// A side's input as heads [B, L, heads, width] (bshd), or for dense operands of a layer without
// projections the input as it is.
Expression heads(const AttentionGraphSettings &s, const Descriptors &inputs, const Side &side, const std::string &input,
                 const std::string &parameter, uint64_t batch, uint64_t numHeads, uint64_t width) {
    const std::vector<uint64_t> &dimensions = dimensionsOf(inputs, input);
    Expression x = Expression::input(input);
    // With projections the last axis holds the features; without them the last two, heads and
    // width, are folded together. A projected input [2, 5, 64] gives 10 tokens of 64 features, and
    // an unprojected ragged one [100, 8, 16] gives 100 tokens of 128.
    uint64_t features = product(dimensions, dimensions.size() - (s.projections ? 1 : 2), dimensions.size());
    const uint64_t tokens = product(dimensions, 0, dimensions.size() - (s.projections ? 1 : 2));
    if (!s.projections && !side.ragged)
        return x;
    x = x.reshape({tokens, features});
    if (side.ragged)
        x = side.rows->zeroUnused(x);
    if (s.projections) {
        x = Expression::matmul(x, Expression::input(parameter + "_weights"), false, false, DataType::FP32, DataType::FP32);
        if (s.heads.hasBias)
            x = x + Expression::input(parameter + "_biases");
        // From here on a token is as wide as the projection's result, no longer as wide as the
        // input. The padding and the final reshape depend on the new value.
        features = numHeads * width;
    }
    // Projection happens on the flat token list and padding afterwards, so the matrix product runs
    // over the token capacity rather than over batch * length padded positions.
    if (side.ragged)
        x = side.rows->pad(x, features, side.length);
    return x.reshape({batch, side.length, numHeads, width});
}

// The frequencies of each row [B, 1, 1, D]: the scalings that look at where the rotated positions
// end (origin[b] + L, as a shared origin's do with origin + L) choose them per row.
Expression rowFrequencies(const RotaryPositionEmbeddingOptions &rope, const Expression &origins, uint64_t length, uint64_t headDim) {
    using namespace AttentionGraphInputs;
    const Expression table = Expression::input(ROPE_FREQUENCIES).reshape({1, 1, 1, headDim});
    const double original = static_cast<double>(rope.originalMaxPositionEmbeddings);
    const Expression end = origins + static_cast<double>(length);
    if (rope.scalingKind == RotaryScalingKind::DYNAMIC_NTK) {
        // base * (factor * max(end, L0) / L0 - (factor - 1)) ^ (d / (d - 2)), raised to -2i / d.
        const double dim = static_cast<double>(rope.rotaryDim == 0 ? headDim : rope.rotaryDim), factor = rope.scalingFactor;
        // The max keeps short rows on the plain base. With factor 2 and L0 = 2048, a row ending at
        // 1000 gives 2048 * 2 / 2048 - 1 = 1, so theta equals the base; one ending at 4096 gives 4
        // - 1 = 3 and a larger theta.
        const Expression theta = (end.max(Expression(original)) * (factor / original) - (factor - 1.0)).pow(Expression(dim / (dim - 2.0))) * rope.base;
        const Expression exponents = Expression::input(ROPE_EXPONENTS).reshape({1, 1, 1, headDim});
        // A zero frequency marks a channel that is not rotated. It has to be tested on the table,
        // because the exponent is 0 both there and in the first rotated pair, and theta ^ 0 = 1
        // would turn the unrotated channels too.
        return Expression::where(table.notEqual(Expression(0.0)), theta.pow(exponents * -1.0), 0.0);
    }
    // The choice is made per row and the comparison is strict: a row ending exactly at the
    // original limit still uses the short factors.
    if (rope.scalingKind == RotaryScalingKind::LONGROPE)
        return Expression::where(end.greaterThan(Expression(original)), Expression::input(ROPE_LONG_FREQUENCIES).reshape({1, 1, 1, headDim}), table);
    return table;
}

// Rotation of heads [B, L, H, D] by positions origin[b] + s, with the per-channel tables.
Expression rotateByRowOrigins(const AttentionGraphSettings &s, const Expression &x, const std::string &origins, uint64_t batch,
                              uint64_t length, uint64_t heads, uint64_t headDim) {
    using namespace AttentionGraphInputs;
    // Positions and angles are computed in FP64, and the result returns to FP32 only at the end,
    // so large origins keep their fractional angles.
    const Expression origin = Expression::input(origins).cast(DataType::FP64).reshape({batch, 1, 1, 1});
    const Expression positions = origin + iota(length, DataType::FP64).reshape({1, length, 1, 1});
    const Expression angles = positions * rowFrequencies(s.rope.options, origin, length, headDim);
    // Fetches, for each channel, the other channel of its rotation pair. The index table is
    // broadcast to the shape of x because the gather works per element along axis 3.
    const Expression partners =
        x.takeAlongAxis(Expression::input(ROPE_PARTNERS).reshape({1, 1, 1, headDim}).broadcastTo({batch, length, heads, headDim}), 3);
    // An unrotated channel has frequency 0, cosine scale 1 and sine scale 0, so it comes out as x
    // itself without a special case. The sign of each pair's sine term is already in the sine
    // table.
    const Expression rotated = x * angles.cos() * Expression::input(ROPE_COS_SCALE).reshape({1, 1, 1, headDim}) +
                               partners * angles.sin() * Expression::input(ROPE_SIN_SCALE).reshape({1, 1, 1, headDim});
    return rotated.cast(DataType::FP32);
}

// Per-row origins go through the channel tables, whose length must equal s.heads.headDim. A shared
// origin uses the built-in rotation with the origin as position offset; there axis 1 is taken as
// the sequence and axis 3 as the channels.
Expression rope(const AttentionGraphSettings &s, const Expression &x, int64_t origin, const std::optional<std::string> &rowOrigins,
                uint64_t batch, uint64_t length, uint64_t heads) {
    if (rowOrigins.has_value())
        return rotateByRowOrigins(s, x, rowOrigins.value(), batch, length, heads, s.heads.headDim);
    RotaryPositionEmbeddingOptions options = s.rope.options;
    options.sequenceAxis = 1;
    options.headDimAxis = 3;
    options.positionOffset = origin;
    options.computeDType = DataType::FP32;
    options.outputDType = DataType::FP32;
    return x.rotaryPositionEmbedding(options);
}

// The attention's padding masks: the row lengths of ragged sides, the full extent of dense ones.
std::optional<std::pair<Expression, Expression>> sequenceLengths(const AttentionGraphSettings &s, const Side &query, const Side &keyValue,
                                                                 uint64_t batch) {
    // The operator takes lengths for both sides or for neither, so one ragged side is enough to
    // need both, and a dense side then reports its full length for each example. Ragged lengths
    // take precedence over length inputs named in the settings.
    if (query.ragged || keyValue.ragged) {
        auto lengths = [batch](const Side &side) {
            return side.ragged ? side.rows->lengths() : Expression(static_cast<double>(side.length)).broadcastTo({batch}).cast(DataType::INT32);
        };
        return std::make_pair(lengths(query), lengths(keyValue));
    }
    // The two length inputs come as a pair: naming the query's without the key and value's makes
    // value() throw.
    if (s.querySequenceLengths.has_value())
        return std::make_pair(Expression::input(s.querySequenceLengths.value()).reshape({batch}),
                              Expression::input(s.keyValueSequenceLengths.value()).reshape({batch}));
    return std::nullopt;
}

Expression attend(const AttentionGraphSettings &s, const Expression &q, const Expression &k, const Expression &v,
                  const std::optional<std::pair<Expression, Expression>> &lengths, bool dropout, bool bshd) {
    AttentionOptions options;
    const AttentionTensorLayout layout = bshd ? AttentionTensorLayout::BSHD : AttentionTensorLayout::BHSD;
    options.qLayout = options.kLayout = options.vLayout = options.oLayout = layout;
    options.scores = s.scores;
    // The settings may carry a dropout probability even when this variant runs without dropout. It
    // is cleared here to agree with the overloads below that take no seed.
    if (!dropout)
        options.scores.dropoutProbability = 0.0f;
    // This flag must match the overload chosen below: it is set exactly when the sequence lengths
    // are passed as operands.
    options.paddingMask = lengths.has_value();
    options.computeDType = DataType::FP32;
    options.outputDType = DataType::FP32;
    using namespace AttentionGraphInputs;
    const Expression seed = Expression::input(DROPOUT_SEED), offset = Expression::input(DROPOUT_OFFSET);
    const bool bias = s.scoreBias.has_value();
    const Expression b = bias ? Expression::input(s.scoreBias.value()) : Expression();
    if (!dropout) {
        if (lengths.has_value())
            return bias ? Expression::scaledDotProductAttention(q, k, v, b, lengths->first, lengths->second, options)
                        : Expression::scaledDotProductAttention(q, k, v, lengths->first, lengths->second, options);
        return bias ? Expression::scaledDotProductAttention(q, k, v, b, options) : Expression::scaledDotProductAttention(q, k, v, options);
    }
    if (lengths.has_value())
        return bias ? Expression::scaledDotProductAttention(q, k, v, b, lengths->first, lengths->second, seed, offset, options)
                    : Expression::scaledDotProductAttention(q, k, v, lengths->first, lengths->second, seed, offset, options);
    return bias ? Expression::scaledDotProductAttentionWithDropout(q, k, v, b, seed, offset, options)
                : Expression::scaledDotProductAttentionWithDropout(q, k, v, seed, offset, options);
}

// Offsets hold one more entry than there are rows, so 5 offsets mean a batch of 4. Dense queries
// carry the batch in dimension 0.
uint64_t batchOf(const AttentionGraphSettings &s, const Descriptors &inputs) {
    if (s.queryOffsets.has_value())
        return dimensionsOf(inputs, s.queryOffsets.value())[0] - 1;
    return dimensionsOf(inputs, s.query)[0];
}

}  // namespace

// Uses the same helpers as attentionForward(), so the extents reported here are the ones the graph
// is built with.
AttentionExtents attentionExtents(const AttentionGraphSettings &s, const Descriptors &inputs) {
    AttentionExtents extents;
    extents.batch = batchOf(s, inputs);
    extents.queryLength = sideOf(s, inputs, s.queryOffsets, s.query, extents.batch, s.queryRowLength).length;
    extents.keyValueLength = sideOf(s, inputs, s.keyValueOffsets, s.key, extents.batch, s.keyValueRowLength).length;
    return extents;
}

// Builds the forward graph. The order is fixed: heads, FP8 input scales, rotation, attention, FP8
// output scales, then back to tokens, output projection, epilogue, dropout and residual.
// "feature_output" is always the first output; with saveForBackward, the attention result and the
// operands the backward needs follow it. Keys and values share one side, so they must agree in
// offsets, token capacity and length.
Outputs attentionForward(const AttentionGraphSettings &s, const Descriptors &inputs, const AttentionGraphVariant &variant,
                         bool saveForBackward) {
    const uint64_t batch = batchOf(s, inputs);
    const Side query = sideOf(s, inputs, s.queryOffsets, s.query, batch, s.queryRowLength);
    const Side keyValue = sideOf(s, inputs, s.keyValueOffsets, s.key, batch, s.keyValueRowLength);
    const std::vector<uint64_t> &valueDimensions = dimensionsOf(inputs, s.value);
    // Heads and widths as the attention sees them.
    uint64_t queryHeads = s.heads.numHeads, keyValueHeads = s.heads.numKeyValueHeads;
    uint64_t headDim = s.heads.headDim, valueDim = s.heads.valueDim;
    // Without projections the tensors themselves define heads and widths. A ragged operand is
    // [tokens, heads, width], with heads on axis 1; dense ones have heads on axis 1 in BHSD and on
    // axis 2 in BSHD.
    if (!s.projections) {
        const std::vector<uint64_t> &q = dimensionsOf(inputs, s.query);
        const size_t headAxis = query.ragged ? 1 : (s.layout == AttentionTensorLayout::BHSD ? 1 : 2);
        queryHeads = q[headAxis];
        headDim = q.back();
        keyValueHeads = valueDimensions[keyValue.ragged ? 1 : (s.layout == AttentionTensorLayout::BHSD ? 1 : 2)];
        valueDim = valueDimensions.back();
    }
    Expression q = heads(s, inputs, query, s.query, "query", batch, queryHeads, headDim);
    Expression k = heads(s, inputs, keyValue, s.key, "key", batch, keyValueHeads, headDim);
    Expression v = heads(s, inputs, keyValue, s.value, "value", batch, keyValueHeads, valueDim);
    // One value per example of an FP8 scale (logical [1]), broadcast over heads, tokens and channels.
    auto fp8Scale = [&](size_t index) {
        return Expression::input(s.fp8Scales.at(index)).cast(DataType::FP32).reshape({batch, 1, 1, 1});
    };
    // The first three scales bring query, key and value back to real values in FP32. This has to
    // precede the rotation and the attention; scales 3 to 5 apply to the attention's result
    // further down.
    if (!s.fp8Scales.empty()) {
        q = q.cast(DataType::FP32) * fp8Scale(0);
        k = k.cast(DataType::FP32) * fp8Scale(1);
        v = v.cast(DataType::FP32) * fp8Scale(2);
    }
    if (s.rope.enabled) {
        q = rope(s, q, s.rope.queryOrigin, s.ropeQueryOrigins, batch, query.length, queryHeads);
        k = rope(s, k, s.rope.keyOrigin, s.ropeKeyOrigins, batch, keyValue.length, keyValueHeads);
    }
    // heads() returns [B, L, heads, width] for projected or ragged sides whatever the layout
    // setting says. The setting counts only for dense operands passed through unchanged.
    const bool bshd = s.projections || query.ragged || keyValue.ragged || s.layout == AttentionTensorLayout::BSHD;
    Expression out = attend(s, q, k, v, sequenceLengths(s, query, keyValue, batch), variant.attentionDropout, bshd);
    std::vector<std::pair<std::string, Expression>> saved;
    if (saveForBackward) {
        // Both are results of one attention node, the log-sum-exp being its output 1. The
        // attention output is saved as the operator gives it, before the FP8 output scales.
        saved = {{AttentionGraphSaved::OUTPUT, out}, {AttentionGraphSaved::LOG_SUM_EXP, Expression(out.node(), 1)}};
        // The computed value under any reshape (the reshape folds into the backward's reads); an
        // input is read again at no cost.
        std::vector<const ExprNode *> seen;
        using namespace AttentionGraphSaved;
        for (auto [name, operand] : {std::pair{QUERY, q}, {KEY, k}, {VALUE, v}}) {
            while (operand.node()->op == ExprOp::RESHAPE)
                operand = operand.node()->inputs[0];
            // Operands that resolve to the same node are saved once, under the first name in the
            // order query, key, value. A reader of the saved values must therefore expect a later
            // name to be missing.
            if (operand.node()->op == ExprOp::INPUT || std::find(seen.begin(), seen.end(), operand.node().get()) != seen.end())
                continue;
            seen.push_back(operand.node().get());
            saved.emplace_back(name, operand);
        }
    }
    if (!s.fp8Scales.empty())
        out = out * (fp8Scale(3) * fp8Scale(4) * fp8Scale(5));

    const std::vector<uint64_t> &queryDimensions = dimensionsOf(inputs, s.query);
    const uint64_t attended = queryHeads * valueDim;
    if (query.ragged) {
        const uint64_t capacity = queryDimensions[0];
        // Returns from padded rows to the flat token list, so the first dimension is the query's
        // token capacity again, not batch * length.
        out = query.rows->unpad(out.reshape({batch, query.length, attended}), attended, query.length);
        if (!s.projections)
            out = out.reshape({capacity, queryHeads, valueDim});
    }
    if (s.projections) {
        // The matrix product wants two axes. Ragged output is already a flat token list; dense
        // output of batch 2 and length 5 becomes 10 rows and is reshaped back afterwards.
        const uint64_t rows = query.ragged ? queryDimensions[0] : batch * query.length;
        out = Expression::matmul(out.reshape({rows, attended}), Expression::input("output_weights"), false, false, DataType::FP32,
                                 DataType::FP32);
        if (s.heads.hasBias)
            out = out + Expression::input("output_biases");
        if (!query.ragged)
            out = out.reshape({batch, query.length, s.heads.outputFeatures});
        if (s.epilogue)
            out = s.epilogue(out);
        // Dropping elements lowers the expected value, so the kept ones are scaled up: a
        // probability of 0.1 gives a factor of 1 / 0.9, about 1.11. The residual is added
        // afterwards and is thus not dropped.
        if (variant.outputDropout)
            out = out * Expression::input(AttentionGraphInputs::OUTPUT_DROPOUT_MASK) *
                  (1.0 / (1.0 - static_cast<double>(s.outputDropoutProbability)));
        if (s.residual.has_value())
            out = out + Expression::input(s.residual.value());
    }
    // The bias, epilogue and residual were applied to the whole capacity, so slots outside the
    // active rows may have become nonzero. They are cleared last; clearing them earlier would let
    // those steps fill them again. The mask gets trailing axes of 1 to broadcast over the
    // channels, or over heads and channels.
    if (query.ragged) {
        out = Expression::where(query.rows->active().reshape(s.projections ? std::vector<uint64_t>{queryDimensions[0], 1}
                                                                           : std::vector<uint64_t>{queryDimensions[0], 1, 1}),
                                out, 0.0);
    }
    // Inserted at the front, because the saved values were collected before the final output
    // existed. The cast to the requested type comes last.
    saved.emplace(saved.begin(), "feature_output", out.cast(s.outputDataType));
    return Expression::outputs(saved);
}

// Spells the rotation out per channel, so that rotateByRowOrigins() can do it with plain
// arithmetic. Each channel gets a frequency, an exponent, a partner and scales for cosine and
// sine. Taking the frequencies from a real rotation node keeps both routes on the same numbers.
RopeChannelTables ropeChannelTables(const RotaryPositionEmbeddingOptions &options, uint64_t headDim) {
    const uint64_t rotaryDim = options.rotaryDim == 0 ? headDim : options.rotaryDim;
    const uint64_t half = rotaryDim / 2;
    // The frequencies of the expression language's own rotation, read from a rotation node.
    const Expression node = Expression::input("x").rotaryPositionEmbedding(options);
    // LongRoPE's table holds the short factors; rows that pass the original context take the long ones.
    const int64_t sequenceEnd = options.scalingKind == RotaryScalingKind::LONGROPE ? 0 : options.positionOffset;
    const RotaryFrequencies frequencies = rotaryFrequencies(node.node()->attributes, rotaryDim, sequenceEnd);
    RopeChannelTables tables;
    // These defaults leave a channel unchanged, with itself as partner. They stay in place for
    // channels beyond rotaryDim when only part of the head is rotated.
    tables.frequencies.assign(headDim, 0.0);
    tables.exponents.assign(headDim, 0.0);
    tables.cosScale.assign(headDim, 1.0);
    tables.sinScale.assign(headDim, 0.0);
    tables.partners.resize(headDim);
    for (uint64_t j = 0; j < headDim; ++j)
        tables.partners[j] = static_cast<uint32_t>(j);
    const double factor = frequencies.attentionScale;
    for (uint64_t i = 0; i < half; ++i) {
        // Pairs are either neighbours or half the rotary width apart. With rotaryDim 8, pair 1 is
        // channels 2 and 3 when interleaved, and channels 1 and 5 otherwise.
        const uint64_t first = options.interleaved ? 2 * i : i, second = options.interleaved ? 2 * i + 1 : i + half;
        for (uint64_t channel : {first, second}) {
            tables.frequencies[channel] = frequencies.inverseFrequencies[i];
            // Stored as positive 2i / d, for example 0.25 for i = 1 and d = 8; rowFrequencies()
            // applies the minus sign.
            tables.exponents[channel] = 2.0 * static_cast<double>(i) / static_cast<double>(rotaryDim);
            tables.cosScale[channel] = factor;
        }
        // rotated[first] = x[first] cos - x[second] sin; rotated[second] = x[second] cos + x[first] sin
        tables.sinScale[first] = -factor;
        tables.sinScale[second] = factor;
        tables.partners[first] = static_cast<uint32_t>(second);
        tables.partners[second] = static_cast<uint32_t>(first);
    }
    // Other scalings get a copy of the normal frequencies, so the table has headDim entries in
    // every case.
    tables.longFrequencies = tables.frequencies;
    if (options.scalingKind == RotaryScalingKind::LONGROPE) {
        // One position past the original limit is the first sequence end that selects the long
        // factors, in line with the strict comparison in rowFrequencies().
        const RotaryFrequencies longFrequencies = rotaryFrequencies(node.node()->attributes, rotaryDim,
                                                                    static_cast<int64_t>(options.originalMaxPositionEmbeddings) + 1);
        for (uint64_t i = 0; i < half; ++i)
            for (uint64_t channel : {options.interleaved ? 2 * i : i, options.interleaved ? 2 * i + 1 : i + half})
                tables.longFrequencies[channel] = longFrequencies.inverseFrequencies[i];
    }
    return tables;
}

// Returns an expression whose graph is built by the builder from the tensors it is given. The
// settings are held by shared pointer inside the builder, so they live as long as it does. The
// variant is the default one.
DynamicExpression attentionDynamicExpression(std::shared_ptr<const AttentionGraphSettings> settings, std::vector<std::string> inputNames) {
    DynamicExpressionBuilder builder = [settings](const NamedTensors &inputs, const NamedTensors &outputs, Stream &stream) {
        DynamicExpressionBuild build;
        build.stampInputs = inputs;
        // The channel tables are needed only when at least one side has per-row origins. A shared
        // origin goes through the built-in rotation, which reads no tables.
        if (settings->rope.enabled && (settings->ropeQueryOrigins.has_value() || settings->ropeKeyOrigins.has_value())) {
            const TensorPlacement placement = inputs.at(settings->query).getPlacement();
            const RopeChannelTables tables = ropeChannelTables(settings->rope.options, settings->heads.headDim);
            auto table = [&](const char *name, DataType dataType, auto values) {
                Tensor tensor(placement, TensorDescriptor(dataType, {values.size()}));
                // The copy runs later, in stream order, so the lambda holds its own tensor handle
                // and its own values; the local tables are gone once the builder returns. Work
                // enqueued on this stream afterwards sees the tables filled.
                stream.enqueue([tensor, values]() {
                    for (size_t i = 0; i < values.size(); ++i)
                        tensor.getMemPtr<typename decltype(values)::value_type>()[i] = values[i];
                });
                // Adding the table to the stamp inputs also puts its descriptor into the map
                // passed to attentionForward() below, alongside the caller's inputs.
                build.stampInputs[name] = tensor;
            };
            table(AttentionGraphInputs::ROPE_FREQUENCIES, DataType::FP64, tables.frequencies);
            table(AttentionGraphInputs::ROPE_EXPONENTS, DataType::FP64, tables.exponents);
            table(AttentionGraphInputs::ROPE_LONG_FREQUENCIES, DataType::FP64, tables.longFrequencies);
            table(AttentionGraphInputs::ROPE_COS_SCALE, DataType::FP64, tables.cosScale);
            table(AttentionGraphInputs::ROPE_SIN_SCALE, DataType::FP64, tables.sinScale);
            table(AttentionGraphInputs::ROPE_PARTNERS, DataType::UINT32, tables.partners);
        }
        std::map<std::string, TensorDescriptor> descriptors;
        for (const auto &[name, tensor] : build.stampInputs)
            descriptors.emplace(name, tensor.getDescriptor());
        Outputs graph = attentionForward(*settings, descriptors, AttentionGraphVariant{});
        const TensorPlacement placement = inputs.at(settings->query).getPlacement();
        // The device number matters only for GPU placements; a CPU placement compiles with 0.
        const int32_t device = placement.getMemDevice() == TensorPlacement::MemDevices::GPU ? placement.getDeviceNum() : 0;
        build.equation = std::make_shared<FusedEquation>(FusedEquation::compile(graph.physicalOutputs(), device));
        build.preallocatedOutputs = outputs;
        return build;
    };
    // The output name has to be the one attentionForward() gives its first result. The channel
    // tables are missing from inputNames because the builder supplies them, not the caller.
    return DynamicExpression(std::move(inputNames), {"feature_output"}, std::move(builder));
}

}  // namespace KavoImplementation
