#pragma once

// Helpers shared by the library kernels.

#include <cstdint>
#include <memory>
#include <vector>

#include "DeepLearning/Implementation/Kernels/Elementwise/ElementAccess.h"
#include "DeepLearning/Implementation/Kernels/LibraryKernels.h"

namespace KavoImplementation {

// A dense operand seen in the lane type T: the buffer itself when it already holds T, otherwise
// a converted copy.
template <typename T>
class LaneView {
   public:
    LaneView(const void *data, DataType dtype, uint64_t count);
    const T *get() const { return _pointer; }

   private:
    std::unique_ptr<T[]> _copy;
    const T *_pointer = nullptr;
};

// Writes `count` lane values into a dense buffer of any type.
template <typename T>
void storeLane(void *data, DataType dtype, const T *values, uint64_t count);

// Strides (in elements) of a row-major shape.
std::vector<uint64_t> rowMajorStrides(const std::vector<uint64_t> &shape);
uint64_t product(const std::vector<uint64_t> &values);

// For each index of `outShape`'s row-major order, the offset into a row-major operand whose
// shape broadcasts to outShape (operand axes aligned to the right, extent-1 axes repeated).
std::vector<uint64_t> broadcastOffsets(const std::vector<uint64_t> &operandShape, const std::vector<uint64_t> &outShape);

}  // namespace KavoImplementation
