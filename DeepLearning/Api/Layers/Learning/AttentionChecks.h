#pragma once

// Checks shared by the builders of the attention layers. Each throws std::invalid_argument with a
// message that begins with the given label ("Attention instance: ").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Api/Layers/Learning/AttentionNames.h"

namespace Kavo::AttentionChecks {

// "fp32", or the numeric code of a value outside the table.
std::string typeName(DataType dataType);
bool isHalfOrSingle(DataType dataType);
bool isFp8(DataType dataType);

// One side of the attention (the query side, or the key/value side).
struct Side {
    bool ragged = false;
    // Dense: the sequence length; ragged: the longest row when it is known.
    std::optional<uint64_t> sequenceLength;
    std::optional<Tensor> offsets;
};
Side sideOf(const Tensor &values, const std::optional<RaggedTensor> &ragged, size_t sequenceAxis);

void requireShape(const std::string &label, const std::string &name, const Tensor &tensor, size_t rank, const std::string &layout);

// Mask bounds, ALiBi and the scale (the dropout probability has a check of its own).
void checkMask(const std::string &label, const KavoImplementation::AttentionScoreSettings &scores);

// An additive score bias of logical shape [1|Hq, 1|Sq, 1|Skv] in the compute type.
void checkScoreBias(const std::string &label,
                    const std::string &name,
                    const Tensor &bias,
                    uint32_t numHeads,
                    const Side &query,
                    const Side &keyValue,
                    DataType computeDataType);

// Two int32 [1] tensors, one length per example; dense sides only.
void checkSequenceLengths(const std::string &label,
                          const std::optional<Tensor> &query,
                          const std::optional<Tensor> &keyValue,
                          const Side &querySide,
                          const Side &keyValueSide);

// Bottom-right masks exclude the score bias, ALiBi and attention dropout.
void checkBottomRight(const std::string &label, const KavoImplementation::AttentionScoreSettings &scores, bool bias);

void checkDropout(const std::string &label, const std::string &name, float probability);

// The rotation settings against the head dimension and the largest positions they meet. Returns
// the rotated dimension (rotaryDim, or the head dimension when rotaryDim is 0).
uint64_t checkRope(const std::string &label,
                   const KavoImplementation::RotaryPositionEmbeddingOptions &options,
                   uint64_t headDim,
                   const std::vector<std::pair<int64_t, std::optional<uint64_t>>> &originsAndLengths);

}  // namespace Kavo::AttentionChecks
