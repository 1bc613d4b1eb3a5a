#include "DeepLearning/Implementation/Layers/Utility/PoolingKernels.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "Utilities/Common/ThreadPool.h"

namespace KavoImplementation {
namespace {

struct Geometry {
    uint64_t planes, height, width, outHeight, outWidth;
};

Geometry geometryOf(const Tensor &input, const Tensor &output) {
    const std::vector<uint64_t> &in = input.getDimensions();
    const std::vector<uint64_t> &out = output.getDimensions();
    KAVO_CHECK(in.size() == 4 && out.size() == 4 && in[0] == out[0] && in[1] == out[1]);
    return Geometry{in[0] * in[1], in[2], in[3], out[2], out[3]};
}

// The whole tensor widened to fp64 (exact for every storage type).
std::vector<double> widened(const Tensor &tensor) {
    std::vector<double> values(tensor.getTotalNumElements());
    convertElements(tensor.getMemPtr<void>(), tensor.getDataType(), values.data(), DataType::FP64, values.size());
    return values;
}

void narrowInto(const std::vector<double> &values, const Tensor &tensor) {
    KAVO_CHECK(values.size() == tensor.getTotalNumElements());
    convertElements(values.data(), DataType::FP64, tensor.getMemPtr<void>(), tensor.getDataType(), values.size());
}

// The first row and column of output cell (oy, ox) in unpadded coordinates (may be negative).
int64_t windowStart(uint64_t outputIndex, uint32_t stride, uint32_t padding) {
    return int64_t(outputIndex) * int64_t(stride) - int64_t(padding);
}

// Flat index (within the plane) of the window's maximum, or -1 for a window of padding only.
int64_t argmaxOf(const double *plane, const Geometry &g, const PoolingWindow &w, uint64_t oy, uint64_t ox) {
    const int64_t y0 = windowStart(oy, w.verticalStride, w.verticalPadding);
    const int64_t x0 = windowStart(ox, w.horizontalStride, w.horizontalPadding);
    int64_t best = -1;
    double bestValue = 0.0;
    for (int64_t y = std::max<int64_t>(y0, 0); y < std::min<int64_t>(y0 + w.windowHeight, int64_t(g.height)); ++y)
        for (int64_t x = std::max<int64_t>(x0, 0); x < std::min<int64_t>(x0 + w.windowWidth, int64_t(g.width)); ++x) {
            const double value = plane[y * g.width + x];
            if (best < 0 || (!std::isnan(bestValue) && (value > bestValue || std::isnan(value)))) {
                best = y * int64_t(g.width) + x;
                bestValue = value;
            }
        }
    return best;
}

double windowSum(const double *plane, const Geometry &g, const PoolingWindow &w, uint64_t oy, uint64_t ox) {
    const int64_t y0 = windowStart(oy, w.verticalStride, w.verticalPadding);
    const int64_t x0 = windowStart(ox, w.horizontalStride, w.horizontalPadding);
    double sum = 0.0;
    for (int64_t y = std::max<int64_t>(y0, 0); y < std::min<int64_t>(y0 + w.windowHeight, int64_t(g.height)); ++y)
        for (int64_t x = std::max<int64_t>(x0, 0); x < std::min<int64_t>(x0 + w.windowWidth, int64_t(g.width)); ++x)
            sum += plane[y * g.width + x];
    return sum;
}

}  // namespace

void poolingForward(const PoolingWindow &window, const Tensor &input, const Tensor &output) {
    const Geometry g = geometryOf(input, output);
    const std::vector<double> in = widened(input);
    std::vector<double> out(output.getTotalNumElements());
    const double cells = double(window.windowHeight) * double(window.windowWidth);
    Kavo::parallelFor(0, g.planes, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t p = begin; p < end; ++p) {
            const double *plane = in.data() + p * g.height * g.width;
            double *result = out.data() + p * g.outHeight * g.outWidth;
            for (uint64_t oy = 0; oy < g.outHeight; ++oy)
                for (uint64_t ox = 0; ox < g.outWidth; ++ox) {
                    if (window.max) {
                        const int64_t best = argmaxOf(plane, g, window, oy, ox);
                        result[oy * g.outWidth + ox] = best < 0 ? 0.0 : plane[best];
                    } else {
                        result[oy * g.outWidth + ox] = windowSum(plane, g, window, oy, ox) / cells;
                    }
                }
        }
    });
    narrowInto(out, output);
}

void poolingBackward(const PoolingWindow &window, const Tensor &input, const Tensor &outputError, const Tensor &inputError) {
    const Geometry g = geometryOf(input, outputError);
    const std::vector<double> in = window.max ? widened(input) : std::vector<double>();
    const std::vector<double> error = widened(outputError);
    std::vector<double> gradient(inputError.getTotalNumElements(), 0.0);
    const double cells = double(window.windowHeight) * double(window.windowWidth);
    // Windows of one plane overlap, planes never do: each plane is one task.
    Kavo::parallelFor(0, g.planes, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t p = begin; p < end; ++p) {
            const double *errors = error.data() + p * g.outHeight * g.outWidth;
            double *target = gradient.data() + p * g.height * g.width;
            for (uint64_t oy = 0; oy < g.outHeight; ++oy)
                for (uint64_t ox = 0; ox < g.outWidth; ++ox) {
                    const double e = errors[oy * g.outWidth + ox];
                    if (window.max) {
                        const int64_t best = argmaxOf(in.data() + p * g.height * g.width, g, window, oy, ox);
                        if (best >= 0)
                            target[best] += e;
                        continue;
                    }
                    const int64_t y0 = windowStart(oy, window.verticalStride, window.verticalPadding);
                    const int64_t x0 = windowStart(ox, window.horizontalStride, window.horizontalPadding);
                    for (int64_t y = std::max<int64_t>(y0, 0); y < std::min<int64_t>(y0 + window.windowHeight, int64_t(g.height)); ++y)
                        for (int64_t x = std::max<int64_t>(x0, 0); x < std::min<int64_t>(x0 + window.windowWidth, int64_t(g.width));
                             ++x)
                            target[y * g.width + x] += e / cells;
                }
        }
    });
    narrowInto(gradient, inputError);
}

}  // namespace KavoImplementation
