#include "DeepLearning/Implementation/Kernels/Convolution/PoolingKernels.h"

#include <algorithm>
#include <bit>
#include <type_traits>

#include "DeepLearning/Implementation/Kernels/Convolution/PoolingSimd.h"
#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "Utilities/Common/ThreadPool.h"

namespace KavoImplementation {
namespace {

struct Geometry {
    uint64_t planes, height, width, outHeight, outWidth;
    uint64_t inPlane() const { return height * width; }
    uint64_t outPlane() const { return outHeight * outWidth; }
};

Geometry geometryOf(const Tensor &input, const Tensor &output) {
    const std::vector<uint64_t> &in = input.getDimensions();
    const std::vector<uint64_t> &out = output.getDimensions();
    KAVO_CHECK(in.size() == 4 && out.size() == 4 && in[0] == out[0] && in[1] == out[1]);
    return Geometry{in[0] * in[1], in[2], in[3], out[2], out[3]};
}

template <typename T>
constexpr DataType laneType() {
    return std::is_same_v<T, double> ? DataType::FP64 : DataType::FP32;
}

// The tensor's values in the lane type: the tensor's own memory, or `lane` filled from it.
template <typename T>
const T *readLane(const Tensor &tensor, std::vector<T> &lane) {
    if (tensor.getDataType() == laneType<T>())
        return tensor.getMemPtr<T>();
    lane.resize(tensor.getTotalNumElements());
    convertElements(tensor.getMemPtr<void>(), tensor.getDataType(), lane.data(), laneType<T>(), lane.size());
    return lane.data();
}

// Where to write the tensor's values in the lane type; finishLane stores `lane` into the tensor.
template <typename T>
T *writeLane(const Tensor &tensor, std::vector<T> &lane) {
    if (tensor.getDataType() == laneType<T>())
        return tensor.getMemPtr<T>();
    lane.resize(tensor.getTotalNumElements());
    return lane.data();
}

template <typename T>
void finishLane(const Tensor &tensor, const std::vector<T> &lane) {
    if (tensor.getDataType() != laneType<T>())
        convertElements(lane.data(), laneType<T>(), tensor.getMemPtr<void>(), tensor.getDataType(), lane.size());
}

// Rows [y0, y1) and columns [x0, x1) of output cell (oy, ox)'s window inside the input.
struct Window {
    int64_t y0, y1, x0, x1;
};

inline Window windowOf(const Geometry &g, const PoolingWindow &w, uint64_t oy, uint64_t ox) {
    const int64_t top = int64_t(oy) * w.verticalStride - int64_t(w.verticalPadding);
    const int64_t left = int64_t(ox) * w.horizontalStride - int64_t(w.horizontalPadding);
    return Window{std::max<int64_t>(top, 0), std::min<int64_t>(top + w.windowHeight, int64_t(g.height)), std::max<int64_t>(left, 0),
                  std::min<int64_t>(left + w.windowWidth, int64_t(g.width))};
}

// Flat index (within the plane) of the window's maximum, or UINT32_MAX for a window of padding only.
// The running winner is replaced by selects, not branches: on real data which cell wins is random,
// and a mispredicted branch per cell costs more than the comparisons.
template <typename T>
inline uint32_t argmaxOf(const T *plane, const Geometry &g, const Window &w) {
    if (w.y0 >= w.y1 || w.x0 >= w.x1)
        return UINT32_MAX;
    using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    const int64_t width = int64_t(g.width);
    uint32_t best = uint32_t(w.y0 * width + w.x0);
    T bestValue = plane[best];
    for (int64_t y = w.y0; y < w.y1; ++y) {
        const T *row = plane + y * width;
        for (int64_t x = w.x0; x < w.x1; ++x) {
            const T value = row[x];
            // NaN != NaN: a NaN takes the place of a number and keeps it; equal values keep the first.
            const Bits mask = Bits(0) - Bits(int(bestValue == bestValue) & int(!(value <= bestValue)));
            best = uint32_t((Bits(best) & ~mask) | (Bits(y * width + x) & mask));
            bestValue = std::bit_cast<T>((std::bit_cast<Bits>(bestValue) & ~mask) | (std::bit_cast<Bits>(value) & mask));
        }
    }
    return best;
}

// Planes per task: enough window cells to be worth a thread.
uint64_t planeGrain(const Geometry &g, const PoolingWindow &w) {
    const uint64_t work = std::max<uint64_t>(g.outPlane() * w.windowHeight * w.windowWidth, 1);
    return std::max<uint64_t>(1, (uint64_t(1) << 15) / work);
}

// Output columns [lo, hi) whose windows lie wholly inside the plane's width.
void interiorColumns(const Geometry &g, const PoolingWindow &w, uint64_t &lo, uint64_t &hi) {
    const uint64_t stride = w.horizontalStride, pad = w.horizontalPadding;
    lo = std::min<uint64_t>((pad + stride - 1) / stride, g.outWidth);
    hi = g.width + pad >= w.windowWidth ? std::min<uint64_t>((g.width + pad - w.windowWidth) / stride + 1, g.outWidth) : 0;
    hi = std::max(hi, lo);
}

// Max pooling of output columns [lo, hi) of one output row, all inside horizontally, over input
// rows [y0, y1) (not empty): the window cells in the outer loops and the columns in the inner one,
// so each column's running winner is a chain of its own and the columns' chains overlap. Cells
// are visited in the order argmaxOf visits them, for the same winner among equal values.
template <typename T>
void maxInteriorRun(const T *plane, const Geometry &g, const PoolingWindow &w, int64_t y0, int64_t y1, uint64_t lo, uint64_t hi,
                    T *result, uint32_t *winners) {
    using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    constexpr uint64_t kChunk = 64;
    const int64_t width = int64_t(g.width), stride = w.horizontalStride, pad = w.horizontalPadding;
    T value[kChunk];
    uint32_t index[kChunk];
    for (uint64_t c0 = lo; c0 < hi; c0 += kChunk) {
        const uint64_t n = std::min(kChunk, hi - c0);
        const int64_t first = int64_t(c0) * stride - pad;
        for (uint64_t j = 0; j < n; ++j) {
            index[j] = uint32_t(y0 * width + first + int64_t(j) * stride);
            value[j] = plane[index[j]];
        }
        for (int64_t y = y0; y < y1; ++y)
            for (int64_t kx = y == y0 ? 1 : 0; kx < int64_t(w.windowWidth); ++kx) {
                const int64_t start = y * width + first + kx;
                const T *cells = plane + start;
                for (uint64_t j = 0; j < n; ++j) {
                    const T candidate = cells[int64_t(j) * stride];
                    const T bestValue = value[j];
                    // As in argmaxOf: a NaN takes the place of a number and keeps it; equal values keep the first.
                    const Bits mask = Bits(0) - Bits(int(bestValue == bestValue) & int(!(candidate <= bestValue)));
                    index[j] = uint32_t((Bits(index[j]) & ~mask) | (Bits(start + int64_t(j) * stride) & mask));
                    value[j] = std::bit_cast<T>((std::bit_cast<Bits>(bestValue) & ~mask) | (std::bit_cast<Bits>(candidate) & mask));
                }
            }
        std::copy(value, value + n, result + c0);
        if (winners != nullptr)
            std::copy(index, index + n, winners + c0);
    }
}

// 2x2 max windows at stride 2 without padding (each input cell in one window at most) take the
// vectorised kernel.
bool twoByTwoMax(const PoolingWindow &w, const Geometry &g) {
    return w.max && w.windowHeight == 2 && w.windowWidth == 2 && w.verticalStride == 2 && w.horizontalStride == 2 &&
           w.verticalPadding == 0 && w.horizontalPadding == 0 && 2 * g.outHeight <= g.height && 2 * g.outWidth <= g.width;
}

template <typename T>
void forwardLanes(const PoolingWindow &window, const Geometry &g, const T *in, T *out, uint32_t *argmax) {
    if constexpr (std::is_same_v<T, float>)
        if (twoByTwoMax(window, g)) {
            parallelFor(0, g.planes, planeGrain(g, window), [&](uint64_t begin, uint64_t end) {
                for (uint64_t p = begin; p < end; ++p)
                    maxPool2x2Plane(in + p * g.inPlane(), g.height, g.width, g.outHeight, g.outWidth, out + p * g.outPlane(),
                                    argmax == nullptr ? nullptr : argmax + p * g.outPlane());
            });
            return;
        }
    const T cells = T(window.windowHeight) * T(window.windowWidth);
    uint64_t interiorLo, interiorHi;
    interiorColumns(g, window, interiorLo, interiorHi);
    parallelFor(0, g.planes, planeGrain(g, window), [&](uint64_t begin, uint64_t end) {
        for (uint64_t p = begin; p < end; ++p) {
            const T *plane = in + p * g.inPlane();
            T *result = out + p * g.outPlane();
            uint32_t *winners = argmax == nullptr ? nullptr : argmax + p * g.outPlane();
            for (uint64_t oy = 0; oy < g.outHeight; ++oy)
                for (uint64_t ox = 0; ox < g.outWidth; ++ox) {
                    const Window w = windowOf(g, window, oy, ox);
                    const uint64_t cell = oy * g.outWidth + ox;
                    if (window.max && ox == interiorLo && w.y0 < w.y1 && interiorHi > interiorLo) {
                        maxInteriorRun(plane, g, window, w.y0, w.y1, interiorLo, interiorHi, result + oy * g.outWidth,
                                       winners == nullptr ? nullptr : winners + oy * g.outWidth);
                        ox = interiorHi - 1;
                        continue;
                    }
                    if (window.max) {
                        const uint32_t best = argmaxOf(plane, g, w);
                        result[cell] = best == UINT32_MAX ? T(0) : plane[best];
                        if (winners != nullptr)
                            winners[cell] = best;
                        continue;
                    }
                    T sum = T(0);
                    for (int64_t y = w.y0; y < w.y1; ++y)
                        for (int64_t x = w.x0; x < w.x1; ++x)
                            sum += plane[y * int64_t(g.width) + x];
                    result[cell] = sum / cells;
                }
        }
    });
}

template <typename T>
void backwardLanes(const PoolingWindow &window, const Geometry &g, const T *in, const uint32_t *argmax, const T *error, T *gradient) {
    const T cells = T(window.windowHeight) * T(window.windowWidth);
    // Windows of one plane overlap, planes never do: each plane belongs to one task.
    parallelFor(0, g.planes, planeGrain(g, window), [&](uint64_t begin, uint64_t end) {
        for (uint64_t p = begin; p < end; ++p) {
            const T *errors = error + p * g.outPlane();
            T *target = gradient + p * g.inPlane();
            std::fill(target, target + g.inPlane(), T(0));
            if (window.max && argmax != nullptr) {
                const uint32_t *winners = argmax + p * g.outPlane();
                for (uint64_t cell = 0; cell < g.outPlane(); ++cell)
                    if (winners[cell] != UINT32_MAX)
                        target[winners[cell]] += errors[cell];
                continue;
            }
            for (uint64_t oy = 0; oy < g.outHeight; ++oy)
                for (uint64_t ox = 0; ox < g.outWidth; ++ox) {
                    const Window w = windowOf(g, window, oy, ox);
                    const T e = errors[oy * g.outWidth + ox];
                    if (window.max) {
                        const uint32_t best = argmaxOf(in + p * g.inPlane(), g, w);
                        if (best != UINT32_MAX)
                            target[best] += e;
                        continue;
                    }
                    for (int64_t y = w.y0; y < w.y1; ++y)
                        for (int64_t x = w.x0; x < w.x1; ++x)
                            target[y * int64_t(g.width) + x] += e / cells;
                }
        }
    });
}

template <typename T>
void forwardIn(const PoolingWindow &window, const Tensor &input, const Tensor &output, PoolingState &state, std::vector<T> &inLane,
               std::vector<T> &outLane) {
    const Geometry g = geometryOf(input, output);
    uint32_t *argmax = nullptr;
    if (window.max && state.saveArgmax) {
        state.argmax.resize(output.getTotalNumElements());
        argmax = state.argmax.data();
    }
    forwardLanes<T>(window, g, readLane<T>(input, inLane), writeLane<T>(output, outLane), argmax);
    state.argmaxValid = argmax != nullptr;
    finishLane<T>(output, outLane);
}

template <typename T>
void backwardIn(const PoolingWindow &window, const Tensor &input, const Tensor &outputError, const Tensor &inputError, PoolingState &state,
                std::vector<T> &errorLane, std::vector<T> &gradientLane) {
    const Geometry g = geometryOf(input, outputError);
    const bool saved = window.max && state.argmaxValid && state.argmax.size() == outputError.getTotalNumElements();
    std::vector<T> inputLane;
    const T *in = window.max && !saved ? readLane<T>(input, inputLane) : nullptr;
    backwardLanes<T>(window, g, in, saved ? state.argmax.data() : nullptr, readLane<T>(outputError, errorLane),
                     writeLane<T>(inputError, gradientLane));
    finishLane<T>(inputError, gradientLane);
}

}  // namespace

void poolingForward(const PoolingWindow &window, const Tensor &input, const Tensor &output, PoolingState &state) {
    if (input.getDataType() == DataType::FP64)
        forwardIn<double>(window, input, output, state, state.wideInput, state.wideOutput);
    else
        forwardIn<float>(window, input, output, state, state.input, state.output);
}

void poolingBackward(const PoolingWindow &window, const Tensor &input, const Tensor &outputError, const Tensor &inputError,
                     PoolingState &state) {
    if (input.getDataType() == DataType::FP64)
        backwardIn<double>(window, input, outputError, inputError, state, state.wideInput, state.wideOutput);
    else
        backwardIn<float>(window, input, outputError, inputError, state, state.input, state.output);
}

}  // namespace KavoImplementation
