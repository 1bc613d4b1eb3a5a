#pragma once

// A direct fp32 forward convolution with output channels in vector lanes, for small outputs
// (7x7, 14x14) whose rows waste most lanes of a tile of positions. The filters w [K, C, taps]
// are repacked into blocks of 16 output channels, [K / 16][C][taps][16] (the last block's missing
// channels zero), so that one (channel, tap) of a block is one run of lanes; the input cells are
// broadcast from the direct kernel's phase planes (DirectConvolution.h), so a register tile's
// positions need not be contiguous. A tile holds 16 output channels by up to six positions on
// AVX2 (twelve accumulators), 32 by up to twelve on AVX-512, an output's positions dealt out to
// tiles of nearly equal lengths, and sums its positions in passes over runs of
// input channels (the sums carried in memory from pass to pass), so that a pass's repacked
// filters stay in the core's second cache while its tiles read them over and over. Each output is
// the same sum as the direct kernel's, in the same order (input channel outer, tap inner, one
// multiply-add each from zero), so either kernel, any blocking and any number of threads give
// its bits.

#include <cstdint>

#include "DeepLearning/Implementation/Kernels/Convolution/ConvolutionEpilogue.h"
#include "DeepLearning/Implementation/Kernels/Convolution/DirectConvolution.h"

namespace KavoImplementation {

// Output channels of one block of the repacked filters.
constexpr uint64_t kLaneBlockChannels = 16;

// Floats of the repacked filters of g: one block per 16 output channels (the last block may hold fewer).
uint64_t lanesPackedElements(const DirectGeometry &g);

// Input channels [c0, c1) of blocks [b0, b1) of the repacked filters from w [K, C, taps], the
// first block at `packed`, (c1 - c0) * taps * 16 floats a block.
void lanesPackFilters(const DirectGeometry &g, const float *w, float *packed, uint64_t b0, uint64_t b1, uint64_t c0, uint64_t c1);

// One pass of a register tile's sums over input channels [c0, c1): the planes, the repacked
// filters of those channels (`blockStride` floats from one block to the next), and the sums
// carried between passes (partial: the tiles' accumulators, one after another; unused when one
// pass covers every channel). The last pass stores the outputs.
struct LanesPass {
    const float *planes = nullptr, *packed = nullptr;
    uint64_t blockStride = 0, c0 = 0, c1 = 0;
    float *partial = nullptr;
};

// The pass over y [K, outHeight * outWidth] for output channels [k0, k1) (k0 a multiple of
// lanesTileChannels()) and position tiles [q0, q1) of the image's
// ceil(positions / lanesTilePositions()) tiles, tile q holding output cells
// [q * positions / tiles, (q + 1) * positions / tiles) (lengths differing by one at most, so that
// no tile runs mostly empty); the last pass stores each value, then puts it through the epilogue
// when given (y being element `at` of its output). `pass.partial` holds one register tile's
// accumulators (lanesTilePositions() x lanesTileChannels() floats) per tile of channels and
// positions, tile after tile.
void lanesConvolutionBlock(const DirectGeometry &g, const LanesPass &pass, float *y, uint64_t k0, uint64_t k1, uint64_t q0,
                           uint64_t q1, const ChannelEpilogue<float> *epilogue, uint64_t at);

// Output channels and positions of one register tile on the dispatched target.
uint64_t lanesTileChannels();
uint64_t lanesTilePositions();

// The Highway target the dispatched copy of the lanes kernel was compiled for (a test probe).
int64_t lanesConvolutionCompiledTarget();

// Whether a forward stage of `images` images of g on `threads` threads runs faster by the lanes
// kernel than by the direct kernel or the products (measured; see the .cpp).
bool lanesConvolutionPays(const DirectGeometry &g, uint64_t images, uint64_t threads);

// A whole forward stage of `images` images by the lanes kernel: the filters repacked, each
// image's planes filled, its units (runs of channel tiles by runs of position tiles) shared out
// over the compute pool as planned for `threads` threads. `workspace` holds
// lanesWorkspaceElements(g, images, threads) floats.
uint64_t lanesWorkspaceElements(const DirectGeometry &g, uint64_t images, uint64_t threads);
void lanesConvolutionForward(const DirectGeometry &g, uint64_t images, const float *x, const float *w, float *y, float *workspace,
                             const ChannelEpilogue<float> *epilogue, uint64_t threads);

// Stages run by lanesConvolutionForward since the library loaded (a test probe of the route).
uint64_t lanesConvolutionStagesRun();

}  // namespace KavoImplementation
