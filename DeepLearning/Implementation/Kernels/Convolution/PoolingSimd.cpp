/*
 * Reduces one plane by 2x2 maxima, a vector of output cells at a time, with a scalar loop for the
 * columns left at the end of each row. foreach_target.h includes this source again for the Highway
 * targets being built, so the code inside HWY_NAMESPACE is compiled per target, while the part
 * under HWY_ONCE is compiled once and dispatches to the copy that suits the running CPU. The
 * vector and scalar paths must treat ties and NaNs alike, or a result would depend on its column
 * and the vector width.
 */
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "DeepLearning/Implementation/Kernels/Convolution/PoolingSimd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <cstring>

#include "DeepLearning/Implementation/Kernels/Convolution/PoolingSimd.h"

HWY_BEFORE_NAMESPACE();
namespace KavoImplementation {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One scalar output cell, the same decisions as the vector lanes.
inline void maxCell(const float *plane, uint64_t width, uint64_t oy, uint64_t ox, float *out, uint32_t *winners) {
    // Flat index of the top left cell: with width 6, oy 1 and ox 2 it is 16, and the window is
    // cells 16, 17, 22 and 23.
    const uint32_t first = uint32_t(2 * oy * width + 2 * ox);
    const uint32_t cells[4] = {first, first + 1, first + uint32_t(width), first + uint32_t(width) + 1};
    uint32_t best = cells[0];
    float bestValue = plane[best];
    for (int i = 1; i < 4; ++i) {
        const float value = plane[cells[i]];
        // A NaN takes the place of a number and keeps it; equal values keep the first.
        if (bestValue == bestValue && !(value <= bestValue)) {
            best = cells[i];
            bestValue = value;
        }
    }
    out[ox] = bestValue;
    if (winners != nullptr)
        winners[ox] = best;
}

void MaxPool2x2PlaneTarget(const float *HWY_RESTRICT plane, uint64_t height, uint64_t width, uint64_t outHeight, uint64_t outWidth,
                           float *HWY_RESTRICT out, uint32_t *HWY_RESTRICT winners) {
    (void)height;
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    const size_t N = hn::Lanes(d);
    const auto twice = hn::Mul(hn::Iota(di, 0), hn::Set(di, 2));
    for (uint64_t oy = 0; oy < outHeight; ++oy) {
        const float *top = plane + 2 * oy * width, *bottom = top + width;
        float *row = out + oy * outWidth;
        uint32_t *rowWinners = winners == nullptr ? nullptr : winners + oy * outWidth;
        uint64_t ox = 0;
        // Each step loads 2 * N floats from both rows. As ox + N <= outWidth and 2 * outWidth <=
        // width, these loads stay inside the row.
        for (; ox + N <= outWidth; ox += N) {
            auto best = hn::Zero(d), topRight = best, bottomLeft = best, bottomRight = best;
            hn::LoadInterleaved2(d, top + 2 * ox, best, topRight);
            hn::LoadInterleaved2(d, bottom + 2 * ox, bottomLeft, bottomRight);
            // Lane j's top left cell; the other three are 1, width and width + 1 past it.
            const auto index = hn::Add(twice, hn::Set(di, int32_t(2 * oy * width + 2 * ox)));
            const decltype(best) candidates[3] = {topRight, bottomLeft, bottomRight};
            const int32_t shifts[3] = {1, int32_t(width), int32_t(width) + 1};
            auto bestIndex = index;
            for (int i = 0; i < 3; ++i) {
                // Le is false if either side is NaN, so its negation lets a NaN candidate in,
                // while Eq(best, best) bars lanes that already hold one. From best 3, the
                // candidates 3, NaN and 5 leave the NaN in place.
                const auto take = hn::AndNot(hn::Le(candidates[i], best), hn::Eq(best, best));
                best = hn::IfThenElse(take, candidates[i], best);
                bestIndex = hn::IfThenElse(hn::RebindMask(di, take), hn::Add(index, hn::Set(di, shifts[i])), bestIndex);
            }
            hn::StoreU(best, d, row + ox);
            if (rowWinners != nullptr)
                hn::StoreU(bestIndex, di, reinterpret_cast<int32_t *>(rowWinners + ox));
        }
        for (; ox < outWidth; ++ox)
            maxCell(plane, width, oy, ox, row, rowWinners);
    }
}

int64_t PoolingCompiledTargetKernel() { return HWY_TARGET; }

}  // namespace HWY_NAMESPACE
}  // namespace KavoImplementation
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace KavoImplementation {

// Builds the table of per-target function pointers that HWY_DYNAMIC_DISPATCH picks from below.
HWY_EXPORT(MaxPool2x2PlaneTarget);
HWY_EXPORT(PoolingCompiledTargetKernel);

void maxPool2x2Plane(const float *plane, uint64_t height, uint64_t width, uint64_t outHeight, uint64_t outWidth, float *out,
                     uint32_t *winners) {
    HWY_DYNAMIC_DISPATCH(MaxPool2x2PlaneTarget)(plane, height, width, outHeight, outWidth, out, winners);
}

int64_t poolingCompiledTarget() { return HWY_DYNAMIC_DISPATCH(PoolingCompiledTargetKernel)(); }

}  // namespace KavoImplementation
#endif
