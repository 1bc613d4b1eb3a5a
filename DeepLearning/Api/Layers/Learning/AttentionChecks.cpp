/*
 * Tests the parts of an attention description and throws std::invalid_argument, with the caller's
 * label in front, at the first rule that is broken. sideOf first reduces a dense or ragged input
 * to a sequence length and offsets, and the score-bias and sequence-length checks then work on
 * those sides without caring where they came from. The checks change nothing and keep no state;
 * checkRope also returns the rotated dimension it worked out.
 */
#include "DeepLearning/Api/Layers/Learning/AttentionChecks.h"

#include <cmath>
#include <stdexcept>

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

namespace Kavo::AttentionChecks {

using KavoImplementation::AttentionMaskKind;
using KavoImplementation::RotaryScalingKind;
using KavoImplementation::TensorDescriptor;

namespace {

// Positions of the scalings that derive their frequencies from a sequence length are computed in
// single precision, which is exact only up to 2^24.
constexpr uint64_t EXACT_POSITION_LIMIT = 16777216;

// The checks rely on this never returning: code after a refusal assumes that the rule holds. Label
// and text are joined directly, so the label must bring its own separator.
[[noreturn]] void refuse(const std::string &label, const std::string &text) { throw std::invalid_argument(label + text); }

// The explicit finiteness test turns away infinity, which would pass "> 0" alone; NaN, 0 and
// negative values give false too.
bool finitePositive(double value) { return std::isfinite(value) && value > 0.0; }

}  // namespace

// Falls back to the number for a value outside the named types, so an error message can still be
// built for it.
std::string typeName(DataType dataType) {
    return KavoImplementation::isStorageDataType(dataType) || dataType == DataType::TF32 ? TensorDescriptor::getElementTypeName(dataType)
                                                                                         : std::to_string(static_cast<int32_t>(dataType));
}

bool isHalfOrSingle(DataType dataType) { return dataType == DataType::FP32 || dataType == DataType::FP16 || dataType == DataType::BF16; }

bool isFp8(DataType dataType) { return dataType == DataType::FP8_E4M3 || dataType == DataType::FP8_E5M2; }

// For a dense tensor the length is the extent at sequenceAxis, which must be below the tensor's
// rank, since at() throws otherwise. For a ragged one that extent would be the packed capacity, so
// the maximum row length is used instead.
Side sideOf(const Tensor &values, const std::optional<RaggedTensor> &ragged, size_t sequenceAxis) {
    Side side;
    side.ragged = ragged.has_value();
    if (!side.ragged) {
        side.sequenceLength = values.getDimensions().at(sequenceAxis);
        return side;
    }
    side.offsets = ragged->getOffsets();
    // Without a known maximum the length stays unset; checkScoreBias then accepts only an extent
    // of 1 along that side.
    if (ragged->hasMaxValuesPerRow())
        side.sequenceLength = ragged->getMaxValuesPerRow();
    return side;
}

// Dimensions exclude the batch, so for rank 2 a [128, 512] tensor passes, while [4, 128, 512] and
// [0, 512] are refused.
void requireShape(const std::string &label, const std::string &name, const Tensor &tensor, size_t rank, const std::string &layout) {
    const std::vector<uint64_t> dimensions = tensor.getDimensions();
    bool nonZero = true;
    for (uint64_t dimension : dimensions)
        nonZero = nonZero && dimension != 0;
    if (dimensions.size() != rank || !nonZero)
        refuse(label, name + " must be a " + std::to_string(rank) + "-D " + layout + " tensor (no batch) with no zero dimension, but it is\n" +
                          describeTensor(tensor));
}

// Starts with the range of the kind, so that the later rules, which depend on the kind, deal with
// a known one.
void checkMask(const std::string &label, const KavoImplementation::AttentionScoreSettings &scores) {
    const AttentionMaskKind maskKind = scores.maskKind;
    const int64_t diagonalLeftBound = scores.diagonalLeftBound, diagonalRightBound = scores.diagonalRightBound;
    // An enum can hold a number that none of its names has, for instance after a cast from an
    // integer, hence the test on the underlying value.
    if (static_cast<int32_t>(maskKind) < 0 || static_cast<int32_t>(maskKind) > 4)
        refuse(label, "mask_kind " + std::to_string(static_cast<int32_t>(maskKind)) + " is not a mask kind.");
    if (diagonalLeftBound < 0 || diagonalRightBound < 0)
        refuse(label, "diagonal_left_bound and diagonal_right_bound must be >= 0, but they are " + std::to_string(diagonalLeftBound) +
                          " and " + std::to_string(diagonalRightBound) + ".");
    // Bounds without a mask would have no effect, so they are refused instead of being ignored.
    if (maskKind == AttentionMaskKind::NONE && (diagonalLeftBound != 0 || diagonalRightBound != 0))
        refuse(label, "diagonal bounds require a causal or sliding-window mask_kind.");
    if (isSlidingWindowMask(maskKind) && diagonalLeftBound == 0)
        refuse(label, "a sliding-window mask_kind requires diagonal_left_bound >= 1 (the window reaches that many keys back).");
    // Both conditions keep keys after the query's diagonal out of an ALiBi attention: there must
    // be a mask, and it may not reach to the right.
    if (scores.useAlibiMask && (maskKind == AttentionMaskKind::NONE || diagonalRightBound != 0))
        refuse(label, "use_alibi_mask requires a causal or sliding-window mask_kind with diagonal_right_bound == 0.");
    if (scores.attentionScale.has_value() && !finitePositive(scores.attentionScale.value()))
        refuse(label, "attention_scale must be finite and > 0.");
}

// Each dimension either broadcasts with 1 or matches in full. With 8 heads, Sq = 128 and Skv =
// 256, the shapes [1, 128, 256] and [8, 1, 256] pass, and [4, 128, 256] is refused.
void checkScoreBias(const std::string &label,
                    const std::string &name,
                    const Tensor &bias,
                    uint32_t numHeads,
                    const Side &query,
                    const Side &keyValue,
                    DataType computeDataType) {
    const std::vector<uint64_t> dimensions = bias.getDimensions();
    // An unknown extent cannot be compared, so only the broadcasting 1 fits it.
    auto fits = [](uint64_t dimension, const std::optional<uint64_t> &extent) {
        return dimension == 1 || (extent.has_value() && dimension == extent.value());
    };
    // The rank test must come first: short-circuit evaluation keeps the three index accesses from
    // running on a shorter vector.
    if (dimensions.size() != 3 || !fits(dimensions[0], numHeads) || !fits(dimensions[1], query.sequenceLength) ||
        !fits(dimensions[2], keyValue.sequenceLength))
        refuse(label, name + " must have the logical shape [1 or num_heads, 1 or Sq, 1 or Skv] (a ragged side's extent is its "
                             "max_values_per_row), but it is\n" + describeTensor(bias));
    if (bias.getDataType() != computeDataType)
        refuse(label, name + " must have the compute data type " + typeName(computeDataType) + ", but it is " +
                          typeName(bias.getDataType()) + ".");
}

void checkSequenceLengths(const std::string &label,
                          const std::optional<Tensor> &query,
                          const std::optional<Tensor> &keyValue,
                          const Side &querySide,
                          const Side &keyValueSide) {
    if (query.has_value() != keyValue.has_value())
        refuse(label, "query_sequence_lengths and key_value_sequence_lengths must be provided together.");
    // After the test above, the absence of the query lengths means that both are absent, so one
    // look is enough.
    if (!query.has_value())
        return;
    if (querySide.ragged || keyValueSide.ragged)
        refuse(label, "sequence-length inputs cannot be combined with ragged inputs; a ragged side's row partition already gives "
                      "its lengths.");
    // Logical shape [1] is one number per example, as the batch is not part of the shape.
    for (const Tensor *lengths : {&query.value(), &keyValue.value()})
        if (lengths->getDataType() != DataType::INT32 || lengths->getDimensions() != std::vector<uint64_t>{1})
            refuse(label, "sequence-length inputs must be int32 tensors of logical shape [1] (one length per example), but one is\n" +
                              describeTensor(*lengths));
}

// For other mask kinds this does nothing. The bias is passed as a flag because the score settings
// do not hold it, and dropout counts as off only at exactly 0.
void checkBottomRight(const std::string &label, const KavoImplementation::AttentionScoreSettings &scores, bool bias) {
    if (isBottomRightMask(scores.maskKind) && (bias || scores.useAlibiMask || scores.dropoutProbability != 0.0f))
        refuse(label, "bottom-right masks require the score bias, ALiBi and attention dropout to be off.");
}

// The upper end is open: 0 and 0.999 pass, 1 is refused, as are NaN and infinity.
void checkDropout(const std::string &label, const std::string &name, float probability) {
    if (!(std::isfinite(probability) && probability >= 0.0f && probability < 1.0f))
        refuse(label, name + " must be finite and in [0, 1).");
}

// Returns the dimension actually rotated, with the 0 default resolved, so callers need not repeat
// that rule. Each pair in originsAndLengths is one side's first position and its length, if known.
uint64_t checkRope(const std::string &label,
                   const KavoImplementation::RotaryPositionEmbeddingOptions &options,
                   uint64_t headDim,
                   const std::vector<std::pair<int64_t, std::optional<uint64_t>>> &originsAndLengths) {
    // 0 stands for the whole head: with head_dim 64, a setting of 0 gives 64 and 48 stays 48. With
    // head_dim 63, 0 gives 63, which is refused as odd because the rotation works on pairs.
    const uint64_t rotaryDim = options.rotaryDim == 0 ? headDim : options.rotaryDim;
    if (rotaryDim % 2 != 0 || rotaryDim > headDim)
        refuse(label, "rope_rotary_dim must be even and at most head_dim (" + std::to_string(headDim) + "), but the rotated dimension is " +
                          std::to_string(rotaryDim) + ".");
    if (!finitePositive(options.base))
        refuse(label, "rope_base must be finite and > 0.");
    // Has to precede rotaryScalingKindText below, which is thereby asked only about kinds 0 to 5.
    if (static_cast<uint8_t>(options.scalingKind) > 5)
        refuse(label, "rope scaling kind " + std::to_string(static_cast<int>(options.scalingKind)) + " is not a scaling kind.");
    if (options.attentionFactor.has_value() && !finitePositive(options.attentionFactor.value()))
        refuse(label, "rope_attention_factor must be finite and > 0.");
    const RotaryScalingKind kind = options.scalingKind;
    // The scaling parameters are not looked at when no scaling is chosen, so leftover values there
    // do no harm; base and attention factor have been checked already.
    if (kind == RotaryScalingKind::NONE)
        return rotaryDim;
    const std::string kindName = rotaryScalingKindText(static_cast<uint8_t>(kind));
    if (!finitePositive(options.scalingFactor))
        refuse(label, "rope_scaling_factor must be finite and > 0.");
    // Linear scaling needs just its factor; the other kinds also relate to the original context
    // length, so 0 is refused for them.
    if (kind != RotaryScalingKind::LINEAR && options.originalMaxPositionEmbeddings == 0)
        refuse(label, "rope scaling " + kindName + " requires rope_original_max_position_embeddings > 0.");
    // Testing the slow value against 0 is enough, since the fast one must be larger still.
    if (kind == RotaryScalingKind::YARN &&
        !(std::isfinite(options.yarnBetaFast) && std::isfinite(options.yarnBetaSlow) && options.yarnBetaFast > options.yarnBetaSlow &&
          options.yarnBetaSlow > 0.0))
        refuse(label, "rope scaling yarn requires finite rope_yarn_beta_fast > rope_yarn_beta_slow > 0.");
    if (kind == RotaryScalingKind::LLAMA3 &&
        !(finitePositive(options.llama3LowFreqFactor) && finitePositive(options.llama3HighFreqFactor) &&
          options.llama3LowFreqFactor < options.llama3HighFreqFactor))
        refuse(label, "rope scaling llama3 requires finite rope_llama3_low_freq_factor < rope_llama3_high_freq_factor, both > 0.");
    if (kind == RotaryScalingKind::LONGROPE) {
        for (const std::vector<double> *factors : {&options.longRopeShortFactors, &options.longRopeLongFactors}) {
            // One factor per rotated pair: a rotated dimension of 64 needs 32 factors in each
            // list, and both lists are checked, whichever a sequence would use.
            bool valid = factors->size() == rotaryDim / 2;
            for (double factor : *factors)
                valid = valid && finitePositive(factor);
            if (!valid)
                refuse(label, "rope scaling longrope requires rope_long_rope_short_factors and rope_long_rope_long_factors of " +
                                  std::to_string(rotaryDim / 2) + " finite factors > 0 each (one per rotated pair).");
        }
    }
    if (kind == RotaryScalingKind::DYNAMIC_NTK || kind == RotaryScalingKind::LONGROPE) {
        if (options.originalMaxPositionEmbeddings > EXACT_POSITION_LIMIT)
            refuse(label, "rope scaling " + kindName + " requires rope_original_max_position_embeddings <= 16777216.");
        // The sign is tested before the cast, because a negative origin would wrap to a huge
        // unsigned number. An origin of 16777000 with 216 positions adds up to exactly 16777216
        // and passes; 217 positions are refused. A side of unknown length is tested for a negative
        // origin only.
        for (const auto &[origin, length] : originsAndLengths)
            if (origin < 0 || (length.has_value() && static_cast<uint64_t>(origin) + length.value() > EXACT_POSITION_LIMIT))
                refuse(label, "rope scaling " + kindName + " is exact only for positions in [0, 16777216]; a side starts at " +
                                  std::to_string(origin) + (length.has_value() ? " with " + std::to_string(length.value()) + " positions." : "."));
    }
    return rotaryDim;
}

}  // namespace Kavo::AttentionChecks
