#pragma once

#include <cstdint>

#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

// A tensor seen as [outer, extent, inner] around one axis (counts in elements).
struct AxisLayout {
    uint64_t outer = 1;
    uint64_t extent = 1;
    uint64_t inner = 1;
};
AxisLayout axisLayout(const TensorDescriptor &descriptor, uint32_t axis);

// For every outer index, copies `count` positions of `axis` from source positions starting at
// sourceStart to destination positions starting at destinationStart. Both tensors have the same
// element type and agree on every dimension but `axis`.
void copyAlongAxis(const Tensor &source, uint64_t sourceStart, const Tensor &destination, uint64_t destinationStart,
                   uint64_t count, uint32_t axis);

void fillZero(const Tensor &tensor);

}  // namespace KavoImplementation
