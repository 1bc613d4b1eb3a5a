#pragma once

// A direct fp32 filter gradient of a 2-d convolution of one group, unit strides and no dilation:
// dw[k, c, kh, kw] = sum over images and output positions p of dy[image, k, p] times the input
// cell that tap (kh, kw) reads for p. Each image is first copied into "tap rows": for each filter
// column kw and channel c, the padded rows of the input shifted by kw and cut to the output width,
// [kw, c, outHeight + filterHeight - 1, outWidth], so that tap (kh, kw) reads a run of exactly
// the output's positions, kh rows into it. A register tile of three output channels by four
// (channel, tap) rows then sums dy's rows against the tap rows with output positions in vector
// lanes, over two images at a time, and adds each sum to a partial held in memory. The upstream
// gradient is read in place.

#include <cstdint>

namespace KavoImplementation {

struct FilterGradientGeometry {
    uint64_t channels = 0, outChannels = 0;
    uint64_t inHeight = 0, inWidth = 0, outHeight = 0, outWidth = 0;
    uint64_t filterHeight = 0, filterWidth = 0;
    int64_t padTop = 0, padLeft = 0;
    uint64_t positions() const { return outHeight * outWidth; }
    uint64_t taps() const { return filterHeight * filterWidth; }
    // (channel, tap) rows of the gradient: [K, rows] is dw's layout.
    uint64_t rows() const { return channels * taps(); }
    uint64_t tapRowHeight() const { return outHeight + filterHeight - 1; }
    // Floats of one image's tap rows.
    uint64_t tapRowElements() const { return filterWidth * channels * tapRowHeight() * outWidth; }
};

// One image x [C, H, W] as its tap rows (padding as zeros).
void filterGradientTapRows(const FilterGradientGeometry &g, const float *x, float *tapRows);

// partial[k, r] += sum over the `count` (1 or 2) images of dy[i] [K, positions] times tap row r of
// tapRows[i], for output channels [k0, k1) and every row r, each sum added in one step: the
// images' positions in order in each lane, then the lanes in a fixed order.
void filterGradientAccumulate(const FilterGradientGeometry &g, const float *const *dy, const float *const *tapRows, uint64_t count,
                              float *partial, uint64_t k0, uint64_t k1);

// The Highway target the dispatched copy of the filter gradient was compiled for (a test probe).
int64_t filterGradientCompiledTarget();

}  // namespace KavoImplementation
