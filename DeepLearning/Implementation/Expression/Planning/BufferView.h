#pragma once

// How a plan reads a materialised value: a buffer seen through an offset and strides. Reshapes,
// transposes, broadcasts and strided views of stored values become views instead of stages.

#include <cstdint>
#include <optional>
#include <vector>

namespace KavoImplementation::Planning {

// Element (c_0, ..., c_r-1) of `shape` is buffer[offset + sum(c_d * strides[d])].
struct BufferView {
    uint32_t buffer = 0;
    uint64_t offset = 0;
    std::vector<uint64_t> shape;
    std::vector<int64_t> strides;
};

std::vector<int64_t> denseStrides(const std::vector<uint64_t> &shape);
bool isDense(const BufferView &view);
// The same elements under another shape, when only unit axes move or the view is dense.
std::optional<BufferView> reshapeView(const BufferView &view, const std::vector<uint64_t> &shape);
// The view broadcast (numpy rules) to `shape`.
BufferView broadcastView(const BufferView &view, const std::vector<uint64_t> &shape);

}  // namespace KavoImplementation::Planning
