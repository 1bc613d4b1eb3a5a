#pragma once

#include <optional>
#include <vector>

#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

// Enqueues output = terms[0] + terms[1] + ... on the stream. Every term has the output's element
// type and element count; the tensors are kept alive until the work has run. With row offsets
// (packed ragged values of shape [capacity, ...]) only rows before offsets[last] are summed and
// the rest of the output is zeroed; the offsets are checked when the work runs.
void enqueueSum(const std::vector<Tensor> &terms, const Tensor &output, Stream stream,
                std::optional<Tensor> rowOffsets = std::nullopt);

}  // namespace KavoImplementation
