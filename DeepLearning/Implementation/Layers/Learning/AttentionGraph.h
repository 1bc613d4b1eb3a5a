#pragma once

// The computation of the attention layers as one expression graph, built for the physical shapes
// of a stamp (batch included). The physical layer compiles it (and differentiates it); the API
// layer's dynamic expression builds the same graph.
//
// Attention (with projections):
//     q = x_q Wq (+ bq), k = x_k Wk (+ bk), v = x_v Wv (+ bv)      [.., H D] -> [B, L, H, D]
//     q, k = rope(q), rope(k)
//     a = attention(q, k, v)                                        [B, Lq, Hq, Dv]
//     y = residual + dropout(epilogue(a Wo (+ bo)))
// ScaledDotProductAttention: a = attention(q, k, v) of its inputs as they are.
//
// A ragged side runs in a row-aligned padded form [B, L, ...] (L its longest row), with the row
// lengths as the attention's padding masks: token s of row r sits at position s, which is also
// its rotary position (after the side's origin). The result returns to the packed form, whose
// unused tokens are zero; so are the unused tokens of ragged inputs before they are read, so that
// whatever they hold reaches neither the output nor any gradient.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeepLearning/Implementation/Expression/AttentionOptions.h"
#include "DeepLearning/Implementation/Expression/DynamicExpression.h"
#include "DeepLearning/Implementation/Expression/Expression.h"
#include "DeepLearning/Implementation/Expression/Outputs.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

namespace KavoImplementation {

// The learned projections of a layer that has them: the query heads, the key/value heads they
// share in groups, the head widths and the output width.
struct AttentionHeadSettings {
    uint32_t numHeads = 0;
    uint32_t numKeyValueHeads = 0;
    uint32_t headDim = 0;
    uint32_t valueDim = 0;
    uint32_t outputFeatures = 0;
    bool hasBias = false;
};

// The rotary embedding of the queries and keys, and the position of each side's first token
// (a side with per-row origins reads them from an input instead).
struct AttentionRopeSettings {
    bool enabled = false;
    RotaryPositionEmbeddingOptions options;
    int64_t queryOrigin = 0;
    int64_t keyOrigin = 0;
};

// What the graph is built from: the layer's settings as it holds them (heads, scores, rotary
// embedding), and the names it reads its inputs under.
struct AttentionGraphSettings {
    bool projections = true;
    AttentionHeadSettings heads;  // with projections
    // The layout of dense operands without projections; ragged sides and projected heads are bshd.
    AttentionTensorLayout layout = AttentionTensorLayout::BSHD;

    // The names the graph reads its inputs under (a tensor with several roles has one name).
    std::string query, key, value;
    std::optional<std::string> queryOffsets, keyValueOffsets;
    std::optional<std::string> scoreBias, querySequenceLengths, keyValueSequenceLengths;
    std::optional<std::string> ropeQueryOrigins, ropeKeyOrigins, residual;
    // The epilogue, applied to the output projection; its auxiliary inputs keep their names.
    std::function<Expression(const Expression &)> epilogue;
    std::vector<std::string> epilogueInputs;
    // The padded length of each ragged side.
    uint64_t queryRowLength = 0;
    uint64_t keyValueRowLength = 0;

    // The attention's scale, mask, ALiBi and dropout, as the layer holds them; the dropout
    // applies in training passes only.
    AttentionScoreSettings scores;
    float outputDropoutProbability = 0.0f;

    AttentionRopeSettings rope;

    DataType outputDataType = DataType::FP32;

    // The FP8 forward path (layers without projections): the names of the scalar fp32 inputs
    // descale q, k, v, s, scale s, o, amax s, o, or none. The FP8 operands enter the attention
    // dequantised (q descale_q, ...), the probabilities stay in the compute type and are scaled by
    // scale_s descale_s, and the output is quantised by scale_o into the FP8 output type. The amax
    // inputs are read by nothing: a graph input cannot receive the measured maxima.
    std::vector<std::string> fp8Scales;
};

// Which passes a graph serves: dropout applies in training passes only.
struct AttentionGraphVariant {
    bool attentionDropout = false;
    bool outputDropout = false;
    bool operator<(const AttentionGraphVariant &other) const {
        return attentionDropout != other.attentionDropout ? attentionDropout < other.attentionDropout
                                                          : outputDropout < other.outputDropout;
    }
};

// Tensors the layer owns and hands to the graph under these names.
namespace AttentionGraphInputs {
constexpr const char *DROPOUT_SEED = "__attention_dropout_seed";      // int64, one value
constexpr const char *DROPOUT_OFFSET = "__attention_dropout_offset";  // int64, one value
constexpr const char *OUTPUT_DROPOUT_MASK = "__output_dropout_mask";  // uint8, the output's shape
// Rotation by per-row origins, one entry per head channel (fp64, fp64, fp64, uint32).
constexpr const char *ROPE_FREQUENCIES = "__rope_frequencies";
constexpr const char *ROPE_COS_SCALE = "__rope_cos_scale";
constexpr const char *ROPE_SIN_SCALE = "__rope_sin_scale";
constexpr const char *ROPE_PARTNERS = "__rope_partners";
// The scalings whose frequencies depend on where a row ends: dynamic NTK reads each channel's
// exponent 2i / d, LongRoPE its frequency under the long factors (fp64 each).
constexpr const char *ROPE_EXPONENTS = "__rope_exponents";
constexpr const char *ROPE_LONG_FREQUENCIES = "__rope_long_frequencies";
}  // namespace AttentionGraphInputs

// The values a training forward pass leaves for its backward pass, as extra outputs of these
// names: the attention's operands as it reads them (where something computed them), its output and
// its per-row log-sum-exp. The backward graph reads them instead of computing them again.
namespace AttentionGraphSaved {
constexpr const char *QUERY = "__saved_query";
constexpr const char *KEY = "__saved_key";
constexpr const char *VALUE = "__saved_value";
constexpr const char *OUTPUT = "__saved_attention";
constexpr const char *LOG_SUM_EXP = "__saved_log_sum_exp";
}  // namespace AttentionGraphSaved

// The extents of one stamp: the batch and the attended query and key lengths (padded for ragged sides).
struct AttentionExtents {
    uint64_t batch = 0;
    uint64_t queryLength = 0;
    uint64_t keyValueLength = 0;
};
AttentionExtents attentionExtents(const AttentionGraphSettings &settings, const std::map<std::string, TensorDescriptor> &inputs);

// The graph's output "feature_output" for inputs of these physical descriptors; with
// `saveForBackward`, also those of AttentionGraphSaved that it computes.
Outputs attentionForward(const AttentionGraphSettings &settings,
                         const std::map<std::string, TensorDescriptor> &inputs,
                         const AttentionGraphVariant &variant,
                         bool saveForBackward = false);

// The per-channel tables of a rotation by per-row origins: for channel j, the frequency of its
// pair (0 for channels that do not rotate), the cos and sin factors (the attention factor, with
// the sign of its place in the pair) and the channel it pairs with.
struct RopeChannelTables {
    std::vector<double> frequencies;
    std::vector<double> exponents;        // 2i / rotary_dim of the channel's pair (0 for channels that do not rotate)
    std::vector<double> longFrequencies;  // LongRoPE: under the long factors; otherwise the frequencies
    std::vector<double> cosScale;
    std::vector<double> sinScale;
    std::vector<uint32_t> partners;
};
RopeChannelTables ropeChannelTables(const RotaryPositionEmbeddingOptions &options, uint64_t headDim);

// The layer's computation as a dynamic expression (its inference form): prepared with tensors under
// `inputNames` (the graph's input names, then the parameter names) it builds the graph for their
// shapes, with the tables it needs of its own, and writes "feature_output".
DynamicExpression attentionDynamicExpression(std::shared_ptr<const AttentionGraphSettings> settings, std::vector<std::string> inputNames);

}  // namespace KavoImplementation
