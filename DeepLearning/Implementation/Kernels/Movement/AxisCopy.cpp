/*
 * Copies a run of positions along one axis by reducing each tensor to outer, extent and inner
 * counts, so that the run becomes one contiguous block of bytes per outer index. copyAlongAxis
 * derives both layouts with axisLayout and checks them against each other before it forms a
 * pointer. It then splits the outer indices among threads, each writing its own destination
 * blocks.
 */
#include "DeepLearning/Implementation/Kernels/Movement/AxisCopy.h"

#include <algorithm>
#include <cstring>

#include "DeepLearning/Implementation/Kernels/WorkSplit.h"

namespace KavoImplementation {

AxisLayout axisLayout(const TensorDescriptor &descriptor, uint32_t axis) {
    const std::vector<uint64_t> &dimensions = descriptor.getDimensions();
    KAVO_CHECK(axis < dimensions.size());
    AxisLayout layout;
    // An empty product stays 1, so axis 0 gives outer = 1 and the last axis gives inner = 1.
    for (uint32_t d = 0; d < axis; ++d)
        layout.outer *= dimensions[d];
    layout.extent = dimensions[axis];
    for (size_t d = axis + 1; d < dimensions.size(); ++d)
        layout.inner *= dimensions[d];
    return layout;
}

void copyAlongAxis(const Tensor &source, uint64_t sourceStart, const Tensor &destination, uint64_t destinationStart,
                   uint64_t count, uint32_t axis) {
    KAVO_CHECK(source.getDataType() == destination.getDataType());
    const AxisLayout from = axisLayout(source.getDescriptor(), axis);
    const AxisLayout to = axisLayout(destination.getDescriptor(), axis);
    KAVO_CHECK(from.outer == to.outer && from.inner == to.inner);
    KAVO_CHECK(sourceStart + count <= from.extent && destinationStart + count <= to.extent);
    const uint64_t elementBytes = TensorDescriptor::getArraySizeInBytes(1, source.getDataType());
    // For fp32 tensors [2, 5, 3] and [2, 2, 3] with axis 1 and count 2, a block is 2 * 3 * 4 = 24
    // bytes, while the strides are 60 bytes in the source and 24 in the destination.
    const uint64_t blockBytes = count * from.inner * elementBytes;
    const char *in = source.getMemPtr<char>() + sourceStart * from.inner * elementBytes;
    char *out = destination.getMemPtr<char>() + destinationStart * to.inner * elementBytes;
    const uint64_t inStride = from.extent * from.inner * elementBytes;
    const uint64_t outStride = to.extent * to.inner * elementBytes;
    // A copied value costs about kMove per four bytes.
    parallelForWork(from.outer, ElementCost::kMove / 4.0 * static_cast<double>(blockBytes), [&](uint64_t begin, uint64_t end) {
        for (uint64_t o = begin; o < end; ++o)
            std::memcpy(out + o * outStride, in + o * inStride, blockBytes);
    });
}

void fillZero(const Tensor &tensor) { std::memset(tensor.getMemPtr<char>(), 0, tensor.getArraySizeInBytes()); }

}  // namespace KavoImplementation
