/*
 * Gives kernels a float or double view of tensor data of other types, writes such lanes back, and
 * does the row-major shape arithmetic for broadcasting. Conversions run in parallel over disjoint
 * ranges.
 */
#include "DeepLearning/Implementation/Kernels/KernelSupport.h"
#include "DeepLearning/Implementation/Kernels/WorkSplit.h"


namespace KavoImplementation {

template <typename T>
LaneView<T>::LaneView(const void *data, DataType dtype, uint64_t count) {
    // With a matching type the view points straight into data, which must then outlive it;
    // otherwise it owns a converted copy.
    if ((sizeof(T) == 4 && dtype == DataType::FP32) || (sizeof(T) == 8 && dtype == DataType::FP64)) {
        _pointer = static_cast<const T *>(data);
        return;
    }
    // An empty tensor still gets one element, so the pointer is not null.
    _copy.reset(new T[count ? count : 1]);
    T *copy = _copy.get();
    parallelForWork(count, ElementCost::kMove, [&](uint64_t begin, uint64_t end) {
        loadRun<T>(data, dtype, begin, end - begin, copy + begin);
    });
    _pointer = copy;
}

template <typename T>
void storeLane(void *data, DataType dtype, const T *values, uint64_t count) {
    parallelForWork(count, ElementCost::kMove, [&](uint64_t begin, uint64_t end) {
        storeRun<T>(data, dtype, begin, end - begin, values + begin, false);
    });
}

// The templates are defined in this file, so only these instantiations can be linked from
// elsewhere.
template class LaneView<float>;
template class LaneView<double>;
template void storeLane<float>(void *, DataType, const float *, uint64_t);
template void storeLane<double>(void *, DataType, const double *, uint64_t);

std::vector<uint64_t> rowMajorStrides(const std::vector<uint64_t> &shape) {
    std::vector<uint64_t> strides(shape.size(), 1);
    // Shape {2, 3, 4} gives {12, 4, 1}. Ranks 0 and 1 skip the loop.
    for (size_t d = shape.size(); d-- > 1;)
        strides[d - 1] = strides[d] * shape[d];
    return strides;
}

uint64_t product(const std::vector<uint64_t> &values) {
    // An empty shape gives 1, the element count of a scalar.
    uint64_t result = 1;
    for (uint64_t v : values)
        result *= v;
    return result;
}

std::vector<uint64_t> broadcastOffsets(const std::vector<uint64_t> &operandShape, const std::vector<uint64_t> &outShape) {
    const size_t rank = outShape.size();
    std::vector<uint64_t> operandStrides = rowMajorStrides(operandShape);
    std::vector<uint64_t> strides(rank, 0);
    for (size_t d = 0; d < operandShape.size(); ++d) {
        size_t outAxis = rank - operandShape.size() + d;
        // Axes align from the right, so the operand's rank must not exceed the output's. Stride 0
        // repeats a size-1 axis: {3, 1} into {2, 3, 2} gives offsets 0, 0, 1, 1, 2, 2, then the
        // same again.
        strides[outAxis] = operandShape[d] == 1 ? 0 : operandStrides[d];
    }
    uint64_t count = product(outShape);
    std::vector<uint64_t> offsets(count);
    std::vector<uint64_t> coords(rank, 0);
    uint64_t offset = 0;
    for (uint64_t i = 0; i < count; ++i) {
        offsets[i] = offset;
        for (size_t d = rank; d-- > 0;) {
            ++coords[d];
            offset += strides[d];
            if (coords[d] < outShape[d])
                break;
            // The axis has run full: undo its whole advance, then carry into the next axis to the
            // left.
            offset -= strides[d] * coords[d];
            coords[d] = 0;
        }
    }
    return offsets;
}

}  // namespace KavoImplementation
