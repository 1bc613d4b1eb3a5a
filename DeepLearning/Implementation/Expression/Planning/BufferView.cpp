/*
 * Works out how a stored buffer is indexed under another shape, without touching its elements.
 * Results keep the source view's buffer and offset, and only shape and strides change.
 */
#include "DeepLearning/Implementation/Expression/Planning/BufferView.h"

#include "DeepLearning/Implementation/Kernels/KernelSupport.h"

namespace KavoImplementation::Planning {

std::vector<int64_t> denseStrides(const std::vector<uint64_t> &shape) {
    std::vector<uint64_t> strides = rowMajorStrides(shape);
    return {strides.begin(), strides.end()};
}

// Strides of unit axes are ignored, since their only coordinate is 0: shape {2, 1, 3} with strides
// {3, 0, 1} is dense. The offset plays no part.
bool isDense(const BufferView &view) {
    std::vector<int64_t> dense = denseStrides(view.shape);
    for (size_t d = 0; d < view.shape.size(); ++d)
        if (view.shape[d] != 1 && view.strides[d] != dense[d])
            return false;
    return true;
}

// The dense path does not compare element counts, so the caller must pass a shape with the same
// count. Otherwise shape {3, 2} with strides {1, 3} becomes {3, 1, 2} with {1, 0, 3}, while {6}
// gives nullopt.
std::optional<BufferView> reshapeView(const BufferView &view, const std::vector<uint64_t> &shape) {
    BufferView result{view.buffer, view.offset, shape, {}};
    if (isDense(view)) {
        result.strides = denseStrides(shape);
        return result;
    }
    std::vector<uint64_t> sourceExtents, targetExtents;
    std::vector<int64_t> sourceStrides;
    for (size_t d = 0; d < view.shape.size(); ++d)
        if (view.shape[d] != 1) {
            sourceExtents.push_back(view.shape[d]);
            sourceStrides.push_back(view.strides[d]);
        }
    for (uint64_t extent : shape)
        if (extent != 1)
            targetExtents.push_back(extent);
    if (sourceExtents != targetExtents)
        return std::nullopt;
    size_t next = 0;
    for (uint64_t extent : shape)
        result.strides.push_back(extent == 1 ? 0 : sourceStrides[next++]);
    return result;
}

// Axes align at the end and repeated ones get stride 0: {3} with stride 1 seen as {2, 3} has
// strides {0, 1}. The target rank must not be smaller, as the shift is unsigned.
BufferView broadcastView(const BufferView &view, const std::vector<uint64_t> &shape) {
    BufferView result{view.buffer, view.offset, shape, std::vector<int64_t>(shape.size(), 0)};
    const size_t shift = shape.size() - view.shape.size();
    for (size_t d = 0; d < view.shape.size(); ++d)
        result.strides[shift + d] = view.shape[d] == 1 ? 0 : view.strides[d];
    return result;
}

}  // namespace KavoImplementation::Planning
