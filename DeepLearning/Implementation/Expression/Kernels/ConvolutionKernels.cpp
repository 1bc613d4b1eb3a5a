// Convolutions by im2col and the BLAS (2-d convolutions are 3-d ones of depth 1), with the
// gradients with respect to the data (col2im) and the filter.

#include <algorithm>
#include <cstring>

#include "DeepLearning/Implementation/Expression/Kernels/Gemm.h"
#include "DeepLearning/Implementation/Expression/Kernels/KernelSupport.h"
#include "Utilities/Common/ThreadPool.h"

namespace KavoImplementation {

namespace {

// Geometry padded out to three spatial axes.
struct Geometry3 {
    // c and k count the channels of all groups together. The three axes are ordered depth, height,
    // width, and in and out keep the sizes of the forward convolution even when a gradient is
    // computed.
    uint64_t n, c, k, groups;
    uint64_t in[3], filter[3], out[3];
    // Signed, because padding makes input coordinates negative.
    int64_t stride[3], dilation[3], pad[3];
    uint64_t inSpatial() const { return in[0] * in[1] * in[2]; }
    uint64_t outSpatial() const { return out[0] * out[1] * out[2]; }
    uint64_t filterSpatial() const { return filter[0] * filter[1] * filter[2]; }
};

Geometry3 toGeometry3(const ConvolutionGeometry &g) {
    Geometry3 r{g.batch, g.inChannels, g.outChannels, g.groups, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}};
    // Aligns the given axes to the end: for a 2-d convolution shift is 1, so height and width land
    // on axes 1 and 2 while depth keeps size 1, stride 1 and padding 0.
    const int shift = 3 - g.spatialDims;
    for (int d = 0; d < g.spatialDims; ++d) {
        r.in[d + shift] = g.inSize[d];
        r.filter[d + shift] = g.filterSize[d];
        r.out[d + shift] = g.outSize[d];
        r.stride[d + shift] = g.stride[d];
        r.dilation[d + shift] = g.dilation[d];
        r.pad[d + shift] = g.padBefore[d];
    }
    return r;
}

// Calls f(column row, output position, input offset or -1 for padding) for one channel block.
template <typename F>
inline void forEachTap(const Geometry3 &g, uint64_t channel, F f) {
    // Each filter tap of the channel is one row of the column matrix, and position runs over the
    // outputs in row-major order. im2col and col2im share this walk, so they agree on the layout.
    for (uint64_t kd = 0; kd < g.filter[0]; ++kd)
        for (uint64_t kh = 0; kh < g.filter[1]; ++kh)
            for (uint64_t kw = 0; kw < g.filter[2]; ++kw) {
                // Rows follow the filter's own memory order, which lets the filter serve directly
                // as a matrix. With a 1x3x3 filter, channel 1, kh = 2 and kw = 1 give ((1 * 1 + 0)
                // * 3 + 2) * 3 + 1 = 16.
                const uint64_t row = ((channel * g.filter[0] + kd) * g.filter[1] + kh) * g.filter[2] + kw;
                uint64_t position = 0;
                for (uint64_t od = 0; od < g.out[0]; ++od) {
                    // Input coordinate read by this tap. With stride 2, padding 1 and dilation 1,
                    // output 0 and tap 0 give -1, which is padding, while output 1 and tap 2 give
                    // 3.
                    int64_t id = static_cast<int64_t>(od) * g.stride[0] - g.pad[0] + static_cast<int64_t>(kd) * g.dilation[0];
                    for (uint64_t oh = 0; oh < g.out[1]; ++oh) {
                        int64_t ih = static_cast<int64_t>(oh) * g.stride[1] - g.pad[1] + static_cast<int64_t>(kh) * g.dilation[1];
                        for (uint64_t ow = 0; ow < g.out[2]; ++ow, ++position) {
                            int64_t iw = static_cast<int64_t>(ow) * g.stride[2] - g.pad[2] + static_cast<int64_t>(kw) * g.dilation[2];
                            bool inside = id >= 0 && id < static_cast<int64_t>(g.in[0]) && ih >= 0 &&
                                          ih < static_cast<int64_t>(g.in[1]) && iw >= 0 && iw < static_cast<int64_t>(g.in[2]);
                            int64_t offset = inside ? ((id * static_cast<int64_t>(g.in[1]) + ih) * static_cast<int64_t>(g.in[2]) + iw) : -1;
                            f(row, position, offset);
                        }
                    }
                }
            }
}

// The meaning of first and second depends on the operation: data and filter for the forward
// convolution, output gradient and filter for the data gradient, output gradient and data for the
// filter gradient. Working memory is allocated in each run, so the stage itself stays unchanged.
class ConvolutionStage : public PlanStage {
   public:
    explicit ConvolutionStage(ConvolutionParameters p) : _p(std::move(p)), _g(toGeometry3(_p.geometry)) {
        kind = (_p.op == ExprOp::CONV2D || _p.op == ExprOp::CONV3D) ? CompiledStageKind::Convolution
                                                                      : CompiledStageKind::ConvolutionBackward;
        outputs = {_p.out.buffer};
    }

    void run(const RunContext &context) const override {
        if (_p.computeInDouble)
            compute<double>(context);
        else
            compute<float>(context);
    }

   private:
    template <typename T>
    void compute(const RunContext &context) const {
        const Geometry3 &g = _g;
        // Channels per group, so groups must divide both counts: c = 8, k = 16 and groups = 4 give
        // cg = 2 and kg = 4.
        const uint64_t cg = g.c / g.groups, kg = g.k / g.groups;
        // rows is the number of weights feeding one output channel. The column matrix is rows x
        // positions, and a group's filter is kg x rows.
        const uint64_t rows = cg * g.filterSpatial(), positions = g.outSpatial(), inSpatial = g.inSpatial();
        LaneView<T> first(context.buffers[_p.first.buffer], _p.first.dtype, product(_p.first.shape));
        LaneView<T> second(context.buffers[_p.second.buffer], _p.second.dtype, product(_p.second.shape));
        const uint64_t outCount = product(_p.out.shape);
        // The zero fill matters for both gradients, which add into out. column needs none, since
        // im2col or a gemm with beta 0 overwrites it in full before it is read.
        std::unique_ptr<T[]> out(new T[outCount]());
        std::unique_ptr<T[]> column(new T[rows * positions]);
        // Images and groups run one after another because they share the single column buffer. The
        // parallel work happens inside im2col, col2im and gemm.
        for (uint64_t image = 0; image < g.n; ++image) {
            for (uint64_t group = 0; group < g.groups; ++group) {
                if (_p.op == ExprOp::CONV2D || _p.op == ExprOp::CONV3D) {
                    const T *x = first.get() + (image * g.c + group * cg) * inSpatial;
                    im2col(x, column.get());
                    const T *w = second.get() + group * kg * rows;
                    T *y = out.get() + (image * g.k + group * kg) * positions;
                    // y = w @ column, (kg x rows) @ (rows x positions). Beta 0 is enough because
                    // each image and group has its own block of out.
                    gemm(false, false, static_cast<int>(kg), static_cast<int>(positions), static_cast<int>(rows), T(1), w,
                         static_cast<int>(rows), column.get(), static_cast<int>(positions), T(0), y, static_cast<int>(positions));
                } else if (_p.op == ExprOp::CONV_BACKWARD_DATA) {
                    // column = w_g^T @ dy_g, then scattered back onto the input positions.
                    const T *dy = first.get() + (image * g.k + group * kg) * positions;
                    const T *w = second.get() + group * kg * rows;
                    gemm(true, false, static_cast<int>(rows), static_cast<int>(positions), static_cast<int>(kg), T(1), w,
                         static_cast<int>(rows), dy, static_cast<int>(positions), T(0), column.get(), static_cast<int>(positions));
                    col2im(column.get(), out.get() + (image * g.c + group * cg) * inSpatial);
                } else {
                    // dw_g += dy_g @ column^T
                    const T *x = second.get() + (image * g.c + group * cg) * inSpatial;
                    im2col(x, column.get());
                    const T *dy = first.get() + (image * g.k + group * kg) * positions;
                    // The offset does not depend on the image, so all images add into the same
                    // filter block. This is why the gemm below uses beta 1.
                    T *dw = out.get() + group * kg * rows;
                    gemm(false, true, static_cast<int>(kg), static_cast<int>(rows), static_cast<int>(positions), T(1), dy,
                         static_cast<int>(positions), column.get(), static_cast<int>(positions), T(1), dw, static_cast<int>(rows));
                }
            }
        }
        // The output buffer is written only here, after all images are done and the inputs have
        // been read.
        storeLane<T>(context.buffers[_p.out.buffer], _p.out.dtype, out.get(), outCount);
    }

    template <typename T>
    void im2col(const T *x, T *column) const {
        const Geometry3 &g = _g;
        const uint64_t cg = g.c / g.groups, positions = g.outSpatial(), inSpatial = g.inSpatial();
        // Splitting by channel is race-free: a channel fills its own filterSpatial() consecutive
        // rows of column.
        Kavo::parallelFor(0, cg, 1, [&](uint64_t begin, uint64_t end) {
            for (uint64_t channel = begin; channel < end; ++channel) {
                const T *plane = x + channel * inSpatial;
                forEachTap(g, channel, [&](uint64_t row, uint64_t position, int64_t offset) {
                    column[row * positions + position] = offset < 0 ? T(0) : plane[offset];
                });
            }
        });
    }

    template <typename T>
    void col2im(const T *column, T *dx) const {
        const Geometry3 &g = _g;
        const uint64_t cg = g.c / g.groups, positions = g.outSpatial(), inSpatial = g.inSpatial();
        // Several taps can add to the same input element, but only within one channel. Splitting
        // by channel therefore keeps these additions on one thread, which a split by position
        // would not.
        Kavo::parallelFor(0, cg, 1, [&](uint64_t begin, uint64_t end) {
            for (uint64_t channel = begin; channel < end; ++channel) {
                T *plane = dx + channel * inSpatial;
                forEachTap(g, channel, [&](uint64_t row, uint64_t position, int64_t offset) {
                    // Contributions that fall on padding are dropped. With input size 3, filter
                    // size 2 and stride 1, input 1 collects two terms: tap 1 of output 0 and tap 0
                    // of output 1.
                    if (offset >= 0)
                        plane[offset] += column[row * positions + position];
                });
            }
        });
    }

    // Must stay declared before _g, whose initializer reads _p.geometry after the parameters have
    // been moved into _p.
    ConvolutionParameters _p;
    Geometry3 _g;
};

}  // namespace

std::shared_ptr<PlanStage> makeConvolutionStage(ConvolutionParameters parameters) {
    return std::make_shared<ConvolutionStage>(std::move(parameters));
}

}  // namespace KavoImplementation
