#pragma once

#include <vector>

#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

// Enqueues output = terms[0] + terms[1] + ... on the stream. Every term has the output's element
// type and element count; the tensors are kept alive until the work has run.
void enqueueSum(const std::vector<Tensor> &terms, const Tensor &output, Stream stream);

}  // namespace KavoImplementation
