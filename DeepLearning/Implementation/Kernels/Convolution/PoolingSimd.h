#pragma once

// Vectorised max pooling of the most common window: 2x2 cells, stride 2, no padding. Each output
// cell takes the largest of its four cells in the order (top left, top right, bottom left,
// bottom right), a NaN winning over numbers and the first of equal cells winning, as the scalar
// kernel decides; the winner's flat index in the plane is recorded when `winners` is given.

#include <cstdint>

namespace KavoImplementation {

// out [outHeight, outWidth] (and winners, when not null) from one plane [height, width], with
// 2 * outHeight <= height and 2 * outWidth <= width.
void maxPool2x2Plane(const float *plane, uint64_t height, uint64_t width, uint64_t outHeight, uint64_t outWidth, float *out,
                     uint32_t *winners);

// The Highway target the dispatched copy of the 2x2 max pooling was compiled for (a test probe).
int64_t poolingCompiledTarget();

}  // namespace KavoImplementation
