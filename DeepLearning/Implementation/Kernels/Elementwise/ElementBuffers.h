#pragma once

// Host kernels that compute in FP32 or FP64 over tensors of any storage type read the elements
// into a working buffer and write the results back through the element conversions.

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

template <class Compute>
constexpr DataType computeDataType() {
    static_assert(std::is_same_v<Compute, float> || std::is_same_v<Compute, double>);
    return std::is_same_v<Compute, float> ? DataType::FP32 : DataType::FP64;
}

// The first `count` elements of a tensor, converted to Compute.
template <class Compute>
std::vector<Compute> loadElements(const Tensor &tensor, uint64_t count) {
    KAVO_CHECK(count <= tensor.getTotalNumElements());
    std::vector<Compute> values(count);
    convertElements(tensor.getMemPtr<void>(), tensor.getDataType(), values.data(), computeDataType<Compute>(), count);
    return values;
}

// Writes the values as the first elements of a tensor and zeroes the elements after them.
template <class Compute>
void storeElements(const std::vector<Compute> &values, const Tensor &tensor) {
    const uint64_t total = tensor.getTotalNumElements();
    KAVO_CHECK(values.size() <= total);
    convertElements(values.data(), computeDataType<Compute>(), tensor.getMemPtr<void>(), tensor.getDataType(), values.size());
    const uint64_t elementSize = static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(tensor.getDataType()));
    std::memset(tensor.getMemPtr<char>() + values.size() * elementSize, 0, (total - values.size()) * elementSize);
}

}  // namespace KavoImplementation
