/*
 * Max and average pooling over [N, C, H, W] tensors, computed on the CPU in fp64 when the input is
 * fp64 and in fp32 otherwise. A tensor already in that lane type is used directly; any other goes
 * through a scratch vector, which is converted back at the end. The forward pass can record the
 * winning index of each max window in PoolingState, and the backward pass uses those indices or
 * searches the input again. The indices belong to the latest forward pass, so a backward pass that
 * uses them must follow the forward of the same input.
 */
#include "DeepLearning/Implementation/Layers/Utility/PoolingKernels.h"

#include <algorithm>
#include <type_traits>

#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "Utilities/Common/ThreadPool.h"

namespace KavoImplementation {
namespace {

// Sizes shared by both directions; a plane is one channel of one sample, and planes are pooled
// independently.
struct Geometry {
    uint64_t planes, height, width, outHeight, outWidth;
    uint64_t inPlane() const { return height * width; }
    uint64_t outPlane() const { return outHeight * outWidth; }
};

// Batch and channel axes must agree and are folded together: an input of [2, 3, 5, 5] gives 6
// planes of 5 x 5. The backward pass calls this with the output error in place of the output, as
// both have the same shape.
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
    // No copy here, so the lane vector stays untouched and the returned pointer is valid only as
    // long as the tensor's memory.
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
    // The lane may still hold values of an earlier call, so the kernel has to write every element
    // before finishLane stores it.
    lane.resize(tensor.getTotalNumElements());
    return lane.data();
}

// Does nothing when writeLane returned the tensor's own memory. Otherwise the lane must be the one
// writeLane sized for this same tensor, since its size sets how many elements are converted.
template <typename T>
void finishLane(const Tensor &tensor, const std::vector<T> &lane) {
    if (tensor.getDataType() != laneType<T>())
        convertElements(lane.data(), laneType<T>(), tensor.getMemPtr<void>(), tensor.getDataType(), lane.size());
}

// Rows [y0, y1) and columns [x0, x1) of output cell (oy, ox)'s window inside the input.
struct Window {
    int64_t y0, y1, x0, x1;
};

// Signed arithmetic is needed because padding can put the window's start before the input. With
// height 5, window 3, stride 2 and padding 1, oy = 0 starts at -1 and is clipped to rows [0, 2),
// while oy = 2 starts at 3 and is clipped to [3, 5). A window wholly in the padding ends with y1
// <= y0 or x1 <= x0, so loops over it do not run.
inline Window windowOf(const Geometry &g, const PoolingWindow &w, uint64_t oy, uint64_t ox) {
    const int64_t top = int64_t(oy) * w.verticalStride - int64_t(w.verticalPadding);
    const int64_t left = int64_t(ox) * w.horizontalStride - int64_t(w.horizontalPadding);
    return Window{std::max<int64_t>(top, 0), std::min<int64_t>(top + w.windowHeight, int64_t(g.height)), std::max<int64_t>(left, 0),
                  std::min<int64_t>(left + w.windowWidth, int64_t(g.width))};
}

// Flat index (within the plane) of the window's maximum, or UINT32_MAX for a window of padding only.
template <typename T>
inline uint32_t argmaxOf(const T *plane, const Geometry &g, const Window &w) {
    // UINT32_MAX doubles as the "no cell yet" mark, so the first cell is taken whatever its value,
    // even a negative one. Flat indices within a plane must stay below that mark.
    uint32_t best = UINT32_MAX;
    T bestValue = T(0);
    for (int64_t y = w.y0; y < w.y1; ++y)
        for (int64_t x = w.x0; x < w.x1; ++x) {
            const T value = plane[y * int64_t(g.width) + x];
            // NaN != NaN: a NaN takes the place of a number and keeps it.
            if (best == UINT32_MAX || (bestValue == bestValue && (value > bestValue || value != value))) {
                best = uint32_t(y * int64_t(g.width) + x);
                bestValue = value;
            }
        }
    return best;
}

// Planes per task: enough window cells to be worth a thread.
uint64_t planeGrain(const Geometry &g, const PoolingWindow &w) {
    // The lower bound of 1 avoids a division by zero for an empty output plane. A 14 x 14 output
    // with a 2 x 2 window costs 784 cells per plane, giving 32768 / 784 = 41 planes per task;
    // costlier planes drop to one per task.
    const uint64_t work = std::max<uint64_t>(g.outPlane() * w.windowHeight * w.windowWidth, 1);
    return std::max<uint64_t>(1, (uint64_t(1) << 15) / work);
}

template <typename T>
void forwardLanes(const PoolingWindow &window, const Geometry &g, const T *in, T *out, uint32_t *argmax) {
    // Averages divide by the full window, not the clipped one: a 2 x 2 window that overlaps the
    // input in a single cell of value 8 yields 2.
    const T cells = T(window.windowHeight) * T(window.windowWidth);
    Kavo::parallelFor(0, g.planes, planeGrain(g, window), [&](uint64_t begin, uint64_t end) {
        for (uint64_t p = begin; p < end; ++p) {
            const T *plane = in + p * g.inPlane();
            T *result = out + p * g.outPlane();
            uint32_t *winners = argmax == nullptr ? nullptr : argmax + p * g.outPlane();
            for (uint64_t oy = 0; oy < g.outHeight; ++oy)
                for (uint64_t ox = 0; ox < g.outWidth; ++ox) {
                    const Window w = windowOf(g, window, oy, ox);
                    const uint64_t cell = oy * g.outWidth + ox;
                    if (window.max) {
                        const uint32_t best = argmaxOf(plane, g, w);
                        // A window of padding only yields 0, and its saved index stays UINT32_MAX
                        // so that the backward pass sends its error nowhere.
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
    Kavo::parallelFor(0, g.planes, planeGrain(g, window), [&](uint64_t begin, uint64_t end) {
        for (uint64_t p = begin; p < end; ++p) {
            const T *errors = error + p * g.outPlane();
            T *target = gradient + p * g.inPlane();
            // Cleared first because overlapping windows add into the same input cells, and cells
            // that no window selects or covers must end up with zero gradient.
            std::fill(target, target + g.inPlane(), T(0));
            // With saved winners the input is not read at all, and `in` may be null.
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
                        // The same search as in the forward pass, so ties and NaN resolve to the
                        // same cell as a saved index would.
                        const uint32_t best = argmaxOf(in + p * g.inPlane(), g, w);
                        if (best != UINT32_MAX)
                            target[best] += e;
                        continue;
                    }
                    // Each covered cell gets an equal share of the full window: an error of 8 over
                    // 2 x 2 adds 2 to each. Shares that fall on padding are dropped.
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
    // Winners are kept only on request; without them the backward pass repeats the search.
    if (window.max && state.saveArgmax) {
        state.argmax.resize(output.getTotalNumElements());
        argmax = state.argmax.data();
    }
    forwardLanes<T>(window, g, readLane<T>(input, inLane), writeLane<T>(output, outLane), argmax);
    // Also clears the flag when nothing was saved, so that indices left from an earlier batch are
    // not used.
    state.argmaxValid = argmax != nullptr;
    finishLane<T>(output, outLane);
}

template <typename T>
void backwardIn(const PoolingWindow &window, const Tensor &input, const Tensor &outputError, const Tensor &inputError, PoolingState &state,
                std::vector<T> &errorLane, std::vector<T> &gradientLane) {
    const Geometry g = geometryOf(input, outputError);
    // The size test rejects indices saved for a different number of output cells.
    const bool saved = window.max && state.argmaxValid && state.argmax.size() == outputError.getTotalNumElements();
    std::vector<T> inputLane;
    // The input is converted only if the search must be repeated. It needs a vector of its own,
    // because the two lanes passed in hold the error and the gradient.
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
    // The input's type picks the lane type for the errors as well. The forward scratch vectors are
    // reused here, so their forward contents do not survive this call.
    if (input.getDataType() == DataType::FP64)
        backwardIn<double>(window, input, outputError, inputError, state, state.wideInput, state.wideOutput);
    else
        backwardIn<float>(window, input, outputError, inputError, state, state.input, state.output);
}

}  // namespace KavoImplementation
