#pragma once

// A direct fp32 forward convolution of one image and group (2-d, any filter, one stride for both
// axes, no dilation): output positions in vector lanes, four output channels by three vectors of
// positions in registers, summed over every input channel and tap before a single store. The
// filters are read as they are ([K, C, taps], one broadcast per channel and tap); the input is
// first copied into zero-padded "phase planes": for stride s, s * s planes per channel, plane
// (a, b) holding padded cells (i * s + a, j * s + b), so that every tap of every stride reads its
// plane at a fixed shift and a run of output positions reads a run of cells. Output positions
// are walked in "wide" rows of the plane's width, whose extra columns are computed and dropped
// (the cells only those lanes read, past a row's end or in phases no tap reads, may hold
// anything). Each output cell is the same sum in the same order whatever the blocking or the threads.
// A band of an image's output rows is a geometry of its own (directBand), whose planes hold only
// the input rows the band reads: threads sharing out a single image each fill and read planes of
// their own, and no cache line of them is written by one core and read by another.

#include <cstdint>

#include "DeepLearning/Implementation/Kernels/Convolution/ConvolutionEpilogue.h"

namespace KavoImplementation {

struct DirectGeometry {
    uint64_t channels = 0, outChannels = 0;
    uint64_t inHeight = 0, inWidth = 0, outHeight = 0, outWidth = 0;
    uint64_t filterHeight = 0, filterWidth = 0, stride = 1;
    int64_t padTop = 0, padLeft = 0;
    uint64_t planeHeight = 0, planeWidth = 0;  // each phase plane
    uint64_t outChannelCells = 0;              // output cells from one channel to the next: the image's
    uint64_t phases() const { return stride * stride; }
    uint64_t planeCells() const { return planeHeight * planeWidth; }
    uint64_t taps() const { return filterHeight * filterWidth; }
    // Wide output positions: (out rows - 1) * plane width + out columns.
    uint64_t widePositions() const { return (outHeight - 1) * planeWidth + outWidth; }
    // Floats of one image's planes, with room at the end for a register tile's reads past the last plane.
    uint64_t planeElements() const { return channels * phases() * planeCells() + kPlaneSlack; }
    static constexpr uint64_t kPlaneSlack = 64;
    // Shared pad columns the slack allows: a last tile of 48 lanes reads up to 47 + shared cells past the last plane.
    static constexpr uint64_t kMaxSharedPads = 8;
};

DirectGeometry directGeometry(uint64_t channels, uint64_t outChannels, uint64_t inHeight, uint64_t inWidth, uint64_t outHeight,
                              uint64_t outWidth, uint64_t filterHeight, uint64_t filterWidth, uint64_t stride, int64_t padTop,
                              int64_t padLeft);

// g with the planes' rows narrowed to share their pad columns at unit stride: the right pad of a
// row and the left pad of the next are the same zeros, so a row of min(padLeft, padRight) cells
// fewer (at most filterWidth - 1, and kMaxSharedPads) still reads every tap's cells right, a read past a row's last
// cell landing in the next row's left pad (or the slack, after the last plane). Fewer extra
// columns per wide row: 1 of 57 instead of 2 of 58 at 56x56 with 3x3 filters.
DirectGeometry directSharingPads(const DirectGeometry &g);

// Output rows [row0, row1) of g as a geometry of their own: its planes hold the input rows those
// rows read (its top padding may be negative: rows of the image above the band), its output is
// the band's rows of each channel of the whole image's output. The caller offsets y (and the
// epilogue's `at`) by row0 * outWidth.
DirectGeometry directBand(const DirectGeometry &g, uint64_t row0, uint64_t row1);

// Channels [c0, c1) of one image x [C, H, W] into their phase planes (padding zeroed; the slack
// is zeroed with the last channel). Phases no tap reads (filters shorter than the stride) are
// not written.
void directFillPlanes(const DirectGeometry &g, const float *x, float *planes, uint64_t c0, uint64_t c1);

// Rows [r0, r1) of every channel's phase planes (the slack zeroed with the last row): a single
// image's planes written in bands by the threads that then read them.
void directFillPlaneRows(const DirectGeometry &g, const float *x, float *planes, uint64_t r0, uint64_t r1);

// y [K, outChannelCells] for output channels [k0, k1) and wide positions [p0, p1) (p0 a
// multiple of directTileWidth()), from the planes and the filters w [K, C, taps]; each value
// stored, then put through the epilogue when given (y being element `at` of its output).
void directConvolutionBlock(const DirectGeometry &g, const float *planes, const float *w, float *y, uint64_t k0, uint64_t k1,
                            uint64_t p0, uint64_t p1, const ChannelEpilogue<float> *epilogue, uint64_t at);

// Wide positions of one register tile on the dispatched target (three vectors).
uint64_t directTileWidth();

// A number fixed for the calling thread's life, the same on every call: threads that share out
// a single image each prefer the units of their own number, so that each reads again the cache
// lines it wrote in the previous stage.
uint64_t directThreadNumber();

// The Highway target the dispatched copy of the direct convolution was compiled for (a test probe).
int64_t directConvolutionCompiledTarget();

// Stages the direct kernel has run in this process (a test probe), counted by directStageStarted().
void directStageStarted();
uint64_t directConvolutionStagesRun();

}  // namespace KavoImplementation
