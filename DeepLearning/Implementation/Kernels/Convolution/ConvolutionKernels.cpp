// Convolutions over the whole batch by blocked im2col and single-threaded BLAS products on the
// compute pool (2-d convolutions are 3-d ones of depth 1), with the gradients with respect to the
// data (col2im) and the filter.
//
// The work is cut into units of (image, group, block of output positions); the pool's threads
// take contiguous runs of units, each with a column block of its own in the plan's workspace,
// small enough to stay in the core's cache between the copy and the product. 1x1 filters with
// stride 1 and no padding read the input as the column matrix and copy nothing. The filter
// gradient sums per-thread partial gradients in a fixed order, so a result does not depend on
// which thread ran which unit. The data gradient of a unit-stride convolution is itself computed
// as a convolution; other strides scatter their column blocks back (col2im).
//
// 1-d convolutions of unit stride copy no columns at all: each filter tap is one product of its
// filter matrix with the input rows read in place, shifted by the tap's offset, accumulated into
// the output (the BLAS packs the shifted rows as it would the columns). The filters are
// rearranged once per run into one matrix per tap; the filter gradient sums one partial per tap.
// 2-d forward ones of unit strides with 64 channels or more per group do the same over a
// zero-padded copy of each image (one copy instead of one per tap), into output rows of the
// padded width.
//
// A forward stage with fewer images than threads (a batch of one) runs its images one at a time
// with every thread on each: the image's column matrix or padded copy is written by all threads,
// then its product is cut into tiles of output channels and positions.
//
// fp32 forward 2-d convolutions of one group, one stride and no dilation with more than one tap
// (and strided 1x1 ones of a single image on many threads) skip the products: the direct kernel
// (DirectConvolution.h) sums every channel and tap of a register tile over phase planes of each
// image, in units of output channels and positions; small outputs of deep layers put output
// channels in the lanes instead (DirectConvolutionLanes.h), summing the same way.


#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "DeepLearning/Implementation/Kernels/Convolution/DirectConvolution.h"
#include "DeepLearning/Implementation/Kernels/Convolution/DirectConvolutionLanes.h"
#include "DeepLearning/Implementation/Kernels/Convolution/DirectFilterGradient.h"
#include "DeepLearning/Implementation/Kernels/Products/Gemm.h"
#include "DeepLearning/Implementation/Kernels/KernelSupport.h"
#include "Utilities/Common/ThreadPool.h"

namespace KavoImplementation {

namespace {

// Elements of one thread's column block: about 384 KiB of fp32.
constexpr uint64_t kColumnBlockElements = uint64_t(96) << 10;

// Geometry padded out to three spatial axes.
struct Geometry3 {
    uint64_t n, c, k, groups;
    uint64_t in[3], filter[3], out[3];
    int64_t stride[3], dilation[3], pad[3];
    uint64_t inSpatial() const { return in[0] * in[1] * in[2]; }
    uint64_t outSpatial() const { return out[0] * out[1] * out[2]; }
    uint64_t filterSpatial() const { return filter[0] * filter[1] * filter[2]; }
    uint64_t cg() const { return c / groups; }
    uint64_t kg() const { return k / groups; }
    uint64_t rows() const { return cg() * filterSpatial(); }
    // The input itself is the column matrix: a 1x1 filter that visits every input cell in order.
    bool pointwise() const {
        for (int d = 0; d < 3; ++d)
            if (filter[d] != 1 || stride[d] != 1 || pad[d] != 0 || in[d] != out[d])
                return false;
        return true;
    }
};

// A 1-d convolution with unit stride (every 2-d or 3-d one of that form included): each filter
// tap is one product with the input read in place, shifted by the tap's offset, accumulated into
// the output. No column matrix is copied; the BLAS packs the shifted rows itself.
bool shiftedTaps(const Geometry3 &g) {
    return g.in[0] == 1 && g.in[1] == 1 && g.out[0] == 1 && g.out[1] == 1 && g.filter[0] == 1 && g.filter[1] == 1 && g.pad[0] == 0 &&
           g.pad[1] == 0 && g.stride[2] == 1 && !g.pointwise();
}

// Output positions [lo, hi) of filter tap `tap` that read input positions inside the input, a
// 1-d unit-stride geometry: position p reads input p + tap * dilation - pad.
inline void tapRange(const Geometry3 &g, uint64_t tap, uint64_t &lo, uint64_t &hi) {
    const int64_t offset = int64_t(tap) * g.dilation[2] - g.pad[2];
    const int64_t first = std::max<int64_t>(0, -offset);
    const int64_t last = std::min<int64_t>(int64_t(g.out[2]), int64_t(g.in[2]) - offset);
    lo = uint64_t(first);
    hi = uint64_t(std::max(first, last));
}

// A 2-d convolution of unit strides with enough channels per group for products one tap deep:
// each image is copied once into zero-padded rows, and each filter tap is one product with those
// rows read in place, shifted by the tap's offset, into "wide" output rows of the padded width
// (whose last columns are dropped as the rows are copied out). One copy of the input instead of
// one per tap; fewer channels would make products too thin for the BLAS.
constexpr uint64_t kPaddedTapChannels = 64;
// Largest padded image and wide output of one thread, in elements (16 MiB of fp32): larger images
// keep the column blocks, whose workspace does not grow with the image.
constexpr uint64_t kPaddedSliceElements = uint64_t(4) << 20;

// The padded rows of one image's channel and the wide output rows read from them.
struct PaddedRows {
    uint64_t height, width;  // padded rows and their width
    uint64_t length;         // wide output positions: (out rows - 1) * width + out columns
    uint64_t cells() const { return height * width; }
};

PaddedRows paddedRows(const Geometry3 &g) {
    PaddedRows r;
    r.height = g.out[1] + (g.filter[1] - 1) * uint64_t(g.dilation[1]);
    r.width = g.out[2] + (g.filter[2] - 1) * uint64_t(g.dilation[2]);
    r.length = (g.out[1] - 1) * r.width + g.out[2];
    return r;
}

bool paddedTaps(const Geometry3 &g) {
    if (g.in[0] != 1 || g.out[0] != 1 || g.filter[0] != 1 || g.pad[0] != 0 || g.stride[1] != 1 || g.stride[2] != 1 || g.pointwise() ||
        shiftedTaps(g) || g.cg() < kPaddedTapChannels || g.kg() < 16 || g.outSpatial() < 64)
        return false;
    const PaddedRows r = paddedRows(g);
    return g.cg() * r.cells() + g.kg() * r.length <= kPaddedSliceElements;
}

Geometry3 toGeometry3(const ConvolutionGeometry &g) {
    Geometry3 r{g.batch, g.inChannels, g.outChannels, g.groups, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}};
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

// The data gradient of a stride-1 convolution as a convolution of the upstream gradient: filters
// [C, K / groups, taps] flipped along every spatial axis, padding before of dilation * (F - 1)
// minus the forward's (negative values crop), and the forward's input size as its output.
bool unitStride(const Geometry3 &g) { return g.stride[0] == 1 && g.stride[1] == 1 && g.stride[2] == 1; }

Geometry3 transposed(const Geometry3 &g) {
    Geometry3 t = g;
    t.c = g.k;
    t.k = g.c;
    for (int d = 0; d < 3; ++d) {
        t.in[d] = g.out[d];
        t.out[d] = g.in[d];
        t.pad[d] = g.dilation[d] * int64_t(g.filter[d] - 1) - g.pad[d];
    }
    return t;
}

// Output positions per column block (a multiple of 16 where the block is not the whole image).
uint64_t positionBlock(const Geometry3 &g) {
    const uint64_t positions = std::max<uint64_t>(g.outSpatial(), 1);
    uint64_t block = std::max<uint64_t>(64, kColumnBlockElements / std::max<uint64_t>(g.rows(), 1)) / 16 * 16;
    return std::min(block, positions);
}

// A forward stage of fewer images (times groups) than threads runs one image at a time, with
// every thread on it: the image is copied once (its column matrix, or its padded rows) by all
// threads, then its product is cut into tiles of output channels and positions, about four per
// thread. Every output cell is still one product's sum over the same taps in the same order, so
// the result does not depend on the cut. More images keep one image per thread, whose products
// are as large as they come.
bool tiledImages(const Geometry3 &g, uint64_t threads) { return threads > 1 && g.n * g.groups < threads; }
// Tiles are halved until there are four per thread, never below kMinTilePositions positions or
// kMinTileChannels channels (smaller products run below the kernel's pace).
constexpr uint64_t kTilesPerThread = 4, kMinTilePositions = 128, kMinTileChannels = 32;
// Largest column matrix of one image for a tiled stage, in elements (16 MiB of fp32).
constexpr uint64_t kTiledColumnElements = uint64_t(4) << 20;

// Output channels and positions of each tile of a [kg, positions] product. Long rows are cut
// first; few positions and many channels (deep layers) cut the channels, so that each thread
// reads its own share of the filters.
void chooseTiles(uint64_t kg, uint64_t positions, uint64_t threads, uint64_t &channels, uint64_t &count) {
    channels = kg;
    count = positions;
    auto tiles = [&] { return ((kg + channels - 1) / channels) * ((positions + count - 1) / count); };
    while (tiles() < kTilesPerThread * threads) {
        const bool cutPositions = count >= 2 * kMinTilePositions && count >= channels;
        if (cutPositions)
            count = ((count + 1) / 2 + 15) / 16 * 16;
        else if (channels >= 2 * kMinTileChannels)
            channels = ((channels + 1) / 2 + 7) / 8 * 8;
        else if (count >= 2 * kMinTilePositions)
            count = ((count + 1) / 2 + 15) / 16 * 16;
        else
            break;
    }
}

// The work plan of one stage, fixed when the plan is made.
struct Blocking {
    uint64_t block = 1, blocks = 1;  // output positions per column block, blocks per image
    uint64_t slices = 1;             // threads with a workspace slice of their own
    uint64_t columnElements = 0;     // column block of one slice
    uint64_t partialElements = 0;    // filter gradient partial of one slice
    bool wholeColumns = false;       // data gradient with too few images for the threads
    bool shifted = false;            // products over shifted input rows, one per tap (shiftedTaps)
    bool padded = false;             // products over shifted padded rows, one per tap (paddedTaps)
    bool tiled = false;              // few images: each image's products cut into tiles for the pool (Tiles)
    uint64_t tileChannels = 0, tilePositions = 0;  // output channels and positions of one tile
    uint64_t filterElements = 0;     // the filters rearranged for the products: flipped, or one matrix per tap
    bool direct = false;             // fp32 forward by the direct kernel over phase planes (directConvolution)
    uint64_t unitChannels = 0, unitPositions = 0;  // output channels and wide positions of one direct unit
    uint64_t positionParts = 0, channelParts = 0;  // a single image's direct units: runs of tiles x runs of quads
    uint64_t bands = 0, bandElements = 0;  // or a single image's bands of output rows, and the planes of one
    bool directFilter = false;       // fp32 filter gradient by the direct kernel over tap rows (directFilterGradient)
    uint64_t blockImages = 0, imageBlocks = 0;  // images summed into each block's partial, and the blocks
    uint64_t blockChannels = 0;      // output channels of one unit of a direct filter gradient
    uint64_t blockPartialElements = 0;  // every block's partial gradient
    bool lanes = false;              // fp32 forward by the lanes kernel (lanesConvolutionForward)
    uint64_t lanesThreads = 0, lanesElements = 0;  // the threads it was planned for, its workspace
    uint64_t workspaceElements() const {
        return wholeColumns ? columnElements
                            : filterElements + lanesElements + blockPartialElements + slices * (columnElements + partialElements);
    }
};

// Positions per unit of a shifted-tap stage: whole rows unless there are too few rows for the
// threads; a product over fewer than 256 positions would run below the BLAS's pace.
uint64_t shiftedBlock(const Geometry3 &g, uint64_t threads) {
    const uint64_t width = std::max<uint64_t>(g.out[2], 1);
    uint64_t blocks = 1;
    while (g.n * g.groups * blocks < 4 * threads && width / (blocks * 2) >= 256)
        blocks *= 2;
    return blocks == 1 ? width : std::min(width, ((width + blocks - 1) / blocks + 15) / 16 * 16);
}

// The direct kernel's view of a 2-d geometry of one group.
DirectGeometry directGeometryOf(const Geometry3 &g) {
    return directGeometry(g.c, g.k, g.in[1], g.in[2], g.out[1], g.out[2], g.filter[1], g.filter[2], uint64_t(g.stride[2]), g.pad[1],
                          g.pad[2]);
}

// The planes the direct kernel reads: rows sharing their pad columns.
DirectGeometry directKernelGeometryOf(const Geometry3 &g) { return directSharingPads(directGeometryOf(g)); }

// 2-d convolutions of one group, one stride for both axes, no dilation and more than one tap run
// the direct kernel, which beats the products there (measured on ResNet-18's layers: 1.3-1.9
// times as fast at batch 1, 1.1-1.6 at batch 32, on one thread): every register tile sums all
// channels and taps at once, where the products add one tap (or one column block) at a time into
// C. 1x1 filters, whose column matrix is the input or its strided copy, stay on the products
// (their packing beats the kernel's one broadcast per channel and position run: ResNet-18's
// strided projections take 1.0-1.8 times the products' time on one to four threads at batch 1),
// except strided ones of a single image on eight threads or more, whose products are too small
// to share out (0.6-0.8 of the products' time there). So do rows so short that more than a
// quarter of a register tile's positions would fall in the plane's extra columns or past the
// image, unless the images are fewer than the threads: ResNet-18's 7x7 layers (a third of the
// tile's positions wasted) take 1.1-1.2 times the products' time on one thread at batch 1 and
// 0.4-0.6 of it on eight.
constexpr uint64_t kDirectPointwiseThreadsPerImage = 8;
bool directPays(const Geometry3 &g, uint64_t threads) {
    if (g.in[0] != 1 || g.out[0] != 1 || g.filter[0] != 1 || g.groups != 1 || g.stride[1] != g.stride[2] || g.stride[2] < 1 ||
        g.pad[1] < 0 || g.pad[2] < 0 || g.filterSpatial() > 256)
        return false;
    for (int d = 0; d < 3; ++d)
        if (g.dilation[d] != 1)
            return false;
    if (g.filterSpatial() == 1 && (g.stride[2] < 2 || g.n * kDirectPointwiseThreadsPerImage > threads))
        return false;
    const DirectGeometry dg = directGeometryOf(g);
    const uint64_t width = directTileWidth(), wide = dg.widePositions();
    const uint64_t computed = (wide + width - 1) / width * width;
    return g.outSpatial() * 4 >= computed * 3 || (g.n < threads && g.outSpatial() * 2 >= computed);
}

// Units of a direct stage: runs of output channels (multiples of the tile's four) by runs of
// register tiles of wide positions. With images enough for the threads, a unit's positions read
// about 128 KiB of planes, which stay in the core's cache while it runs every channel over them.
// Fewer images share each image out. On a few threads each thread takes a band of the image's
// output rows (`bands`), with phase planes of its own that it fills and reads alone. Planes
// shared by all threads (written in runs of channels or of rows, then read in units of positions
// and channels) had each core write lines another had read and read lines another had written:
// on two threads the fill took as long as one thread's fill of the whole image. Bands took
// 0.92-0.94 of the shared planes' time on two threads (0.80 at stride 2) on ResNet-18's 56x56
// and 28x28 layers at batch 1, 0.92-0.95 on three, 0.77-0.90 on four; bands cut in channels as
// well (threads sharing a band's planes) 1.0-1.6 times the time of bands alone on two. More
// threads (eight: bands took 1.2-1.5 times the shared planes' time), or too few rows for a band
// of three per thread, share the planes: the image's tiles cut into
// `positionParts` runs and its channel quads into `channelParts` (runs differing by at most one
// tile or quad), chosen for the shortest stage when the threads take the units in turn, in a
// whole multiple of the threads where one is that short, with four or more units per thread so
// that a late thread holds up one unit.
constexpr uint64_t kBandThreads = 4, kMinBandRows = 3;
void directBlocking(const Geometry3 &g, uint64_t threads, Blocking &b) {
    const DirectGeometry dg = directKernelGeometryOf(g);
    const uint64_t width = directTileWidth(), tiles = (dg.widePositions() + width - 1) / width;
    b.direct = true;
    b.columnElements = dg.planeElements();
    b.unitChannels = g.k;
    b.unitPositions = std::clamp<uint64_t>(32768 / std::max<uint64_t>(g.c * dg.phases() * width, 1), 1, tiles) * width;
    b.slices = g.n < threads ? 1 : std::min(threads, g.n);
    if (g.n >= threads)
        return;
    if (threads <= kBandThreads && dg.outHeight >= kMinBandRows * threads) {
        b.bands = threads;
        b.bandElements = directBand(dg, 0, (dg.outHeight + threads - 1) / threads).planeElements();
        b.columnElements = b.bands * b.bandElements;
        return;
    }
    const uint64_t quads = (g.k + 3) / 4;
    // Stage time in tile-quads of the longest thread, a unit costing a quarter tile-quad more
    // (its tap offsets) and two per tile for its first reads of that tile's planes, which every
    // run of channels reads again (measured: a 64-128 stride-2 layer cut into four runs of
    // channels took 1.15 times as long as one cut in positions only).
    auto stage = [&](uint64_t parts, uint64_t channelParts) {
        const uint64_t units = parts * channelParts, rounds = (units + threads - 1) / threads;
        const double unitTiles = double((tiles + parts - 1) / parts);
        return double(rounds) * (unitTiles * double((quads + channelParts - 1) / channelParts) + 0.25 + 2.0 * unitTiles);
    };
    uint64_t bestParts = 1, bestChannelParts = 1;
    double best = stage(1, 1);
    for (uint64_t channelParts = 1; channelParts <= quads; ++channelParts) {
        // Units of two quads or more: one quad per unit reads every plane cell once per four channels.
        if (channelParts > 1 && (quads + channelParts - 1) / channelParts < 2)
            break;
        for (uint64_t parts = 1; parts <= tiles && parts * channelParts <= 16 * threads; ++parts) {
            const uint64_t units = parts * channelParts;
            if (units < 4 * threads && units < tiles * quads)
                continue;
            const double time = stage(parts, channelParts);
            const bool whole = units % threads == 0, bestWhole = bestParts * bestChannelParts % threads == 0;
            if (time < best * 0.98 || (time <= best * 1.02 && whole && !bestWhole) ||
                (time <= best && whole == bestWhole)) {
                best = time;
                bestParts = parts;
                bestChannelParts = channelParts;
            }
        }
    }
    b.positionParts = bestParts;
    b.channelParts = bestChannelParts;
}

// The direct filter gradient's view of a 2-d geometry of one group and unit strides.
FilterGradientGeometry filterGradientGeometryOf(const Geometry3 &g) {
    FilterGradientGeometry f;
    f.channels = g.c;
    f.outChannels = g.k;
    f.inHeight = g.in[1];
    f.inWidth = g.in[2];
    f.outHeight = g.out[1];
    f.outWidth = g.out[2];
    f.filterHeight = g.filter[1];
    f.filterWidth = g.filter[2];
    f.padTop = g.pad[1];
    f.padLeft = g.pad[2];
    return f;
}

// Images summed into one partial of a direct filter gradient: the batch in at most 16 blocks,
// fewer where their partials would pass 4 MiB (large filters have channels enough to share out),
// fixed by the batch and the geometry alone, so that the sums and their order do not depend on
// the threads.
constexpr uint64_t kFilterGradientBlocks = 16;
constexpr uint64_t kFilterGradientPartialElements = uint64_t(1) << 20;

// fp32 filter gradients of 2-d convolutions of one group, unit strides, no dilation and more than
// one tap run the direct kernel (rows of a single output row stay on the shifted-tap products),
// unless two images' tap rows outgrow a slice: the products with im2col columns packed again
// by the product for every image ran at 30 % of the machine's peak on the conv net step's layers.
bool directFilterPays(const Geometry3 &g) {
    if (g.in[0] != 1 || g.out[0] != 1 || g.filter[0] != 1 || g.pad[0] != 0 || g.groups != 1 || g.filterSpatial() < 2 ||
        g.stride[1] != 1 || g.stride[2] != 1 || g.pad[1] < 0 || g.pad[2] < 0 || shiftedTaps(g))
        return false;
    for (int d = 0; d < 3; ++d)
        if (g.dilation[d] != 1)
            return false;
    return 2 * filterGradientGeometryOf(g).tapRowElements() <= kPaddedSliceElements;
}

// Units of a direct filter gradient: image blocks by runs of output channels (multiples of the
// tile's three), the channels cut until there are four units per thread. Each unit writes its
// own rows of its block's partial; the partials are added in block order.
void directFilterBlocking(const Geometry3 &g, uint64_t threads, Blocking &b) {
    const FilterGradientGeometry f = filterGradientGeometryOf(g);
    b.directFilter = true;
    const uint64_t blocks = std::clamp<uint64_t>(kFilterGradientPartialElements / std::max<uint64_t>(g.k * f.rows(), 1), 1,
                                                 kFilterGradientBlocks);
    b.blockImages = (g.n + blocks - 1) / blocks;
    b.imageBlocks = (g.n + b.blockImages - 1) / b.blockImages;
    const uint64_t channelTiles = (g.k + 2) / 3;
    const uint64_t chunks = std::clamp<uint64_t>((4 * threads + b.imageBlocks - 1) / b.imageBlocks, 1, channelTiles);
    b.blockChannels = (channelTiles + chunks - 1) / chunks * 3;
    const uint64_t units = b.imageBlocks * ((g.k + b.blockChannels - 1) / b.blockChannels);
    b.slices = std::min(threads, units);
    b.columnElements = 2 * f.tapRowElements();
    b.blockPartialElements = b.imageBlocks * g.k * f.rows();
}

Blocking blockingOf(ExprOp op, const Geometry3 &g, uint64_t threads, bool directAllowed) {
    Blocking b;
    const bool pointwise = g.pointwise();
    threads = std::max<uint64_t>(threads, 1);
    // Small outputs (deep layers' 7x7 and 14x14) may put output channels in the lanes instead,
    // where the direct kernel takes the thread counts the lanes kernel leaves (its sums, bit for
    // bit), so that no thread count changes an output's bits.
    if ((op == ExprOp::CONV2D || op == ExprOp::CONV3D) && directAllowed && directPays(g, std::numeric_limits<uint64_t>::max()) &&
        lanesConvolutionPays(directGeometryOf(g), g.n, threads)) {
        b.lanes = true;
        b.lanesThreads = threads;
        b.lanesElements = lanesWorkspaceElements(directGeometryOf(g), g.n, threads);
        return b;
    }
    if ((op == ExprOp::CONV2D || op == ExprOp::CONV3D) && directAllowed && directPays(g, threads)) {
        directBlocking(g, threads, b);
        return b;
    }
    if (op == ExprOp::CONV_BACKWARD_FILTER && directAllowed && directFilterPays(g)) {
        directFilterBlocking(g, threads, b);
        return b;
    }
    if (op == ExprOp::CONV_BACKWARD_DATA && unitStride(g) && !pointwise) {
        // In fp32 the flipped convolution may take the direct kernel, as a forward one would.
        Blocking t = blockingOf(ExprOp::CONV2D, transposed(g), threads, directAllowed);
        t.filterElements = g.k * g.rows();
        return t;
    }
    if (op != ExprOp::CONV_BACKWARD_DATA && shiftedTaps(g)) {
        b.shifted = true;
        b.block = shiftedBlock(g, threads);
        b.blocks = (g.out[2] + b.block - 1) / b.block;
        b.filterElements = g.k * g.rows();
        b.slices = std::min(threads, g.n * g.groups * b.blocks);
        if (op == ExprOp::CONV_BACKWARD_FILTER) {
            // Every slice sums its images into a partial of its own, one matrix per tap.
            b.partialElements = g.k * g.rows();
            b.filterElements = 0;
        }
        return b;
    }
    // Only forward stages take the padded rows: a filter gradient over wide rows would multiply
    // the zeros of dy's padding columns by the cells a tap reads past the row's end (the next
    // row's first ones), and 0 * Inf there made NaN of finite or infinite gradients.
    if (op != ExprOp::CONV_BACKWARD_DATA && op != ExprOp::CONV_BACKWARD_FILTER && paddedTaps(g)) {
        // A slice holds one image's padded rows and its wide output.
        const PaddedRows r = paddedRows(g);
        b.padded = true;
        b.slices = std::min(threads, g.n * g.groups);
        b.columnElements = g.cg() * r.cells() + g.kg() * r.length;
        b.filterElements = g.k * g.rows();
        if (tiledImages(g, threads)) {
            b.tiled = true;
            b.slices = 1;
            chooseTiles(g.kg(), r.length, threads, b.tileChannels, b.tilePositions);
        }
        return b;
    }
    b.block = positionBlock(g);
    b.blocks = (g.outSpatial() + b.block - 1) / std::max<uint64_t>(b.block, 1);
    if (op == ExprOp::CONV_BACKWARD_DATA) {
        const uint64_t units = g.n * g.groups;
        if (units < threads && !pointwise) {
            // One image's whole column matrix at a time: the product and the scatter each run on every thread.
            b.wholeColumns = true;
            b.slices = 1;
            b.columnElements = g.rows() * g.outSpatial();
            return b;
        }
        b.slices = std::min(threads, units);
    } else if (op != ExprOp::CONV_BACKWARD_FILTER && tiledImages(g, threads) && (pointwise || g.rows() * g.outSpatial() <= kTiledColumnElements)) {
        b.tiled = true;
        b.slices = 1;
        b.columnElements = pointwise ? 0 : g.rows() * g.outSpatial();
        chooseTiles(g.kg(), g.outSpatial(), threads, b.tileChannels, b.tilePositions);
        return b;
    } else {
        b.slices = std::min(threads, g.n * g.groups * b.blocks);
    }
    b.columnElements = pointwise ? 0 : g.rows() * b.block;
    if (op == ExprOp::CONV_BACKWARD_FILTER)
        b.partialElements = b.slices > 1 ? g.k * g.rows() : 0;
    return b;
}

// The products run on the compute pool's threads, one single-threaded BLAS call per thread: the
// BLAS's own threads would spin against the pool.
template <typename T>
inline void gemmSerial(bool ta, bool tb, uint64_t m, uint64_t n, uint64_t k, T alpha, const T *a, uint64_t lda, const T *b,
                       uint64_t ldb, T beta, T *c, uint64_t ldc) {
    gemmOnThisThread(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

// Output columns ow in [lo, hi) of one filter tap read input columns inside [0, width).
inline void validColumns(int64_t offset, int64_t stride, int64_t width, uint64_t &lo, uint64_t &hi) {
    // iw = ow * stride + offset; 0 <= iw < width.
    const int64_t first = offset >= 0 ? 0 : (-offset + stride - 1) / stride;
    const int64_t last = width - offset <= 0 ? 0 : (width - offset + stride - 1) / stride;
    lo = uint64_t(std::max<int64_t>(first, 0));
    hi = uint64_t(std::max<int64_t>(last, int64_t(lo)));
}

// Walks the column rows of output positions [p0, p1) of one group's channels: for each row
// (channel, tap) and each run of positions along one output row, calls
// run(column offset, input row offset or -1 for a padding row, first ow, count, first ow inside,
// end ow inside, tap offset) with ow the output column of the run's first position; output
// column w reads input cell row + w * stride + tap offset.
template <typename F>
inline void forEachRun(const Geometry3 &g, uint64_t p0, uint64_t p1, uint64_t length, F run) {
    const uint64_t rowWidth = g.out[2];
    const uint64_t ow0 = p0 % rowWidth, oh0 = p0 / rowWidth % g.out[1], od0 = p0 / rowWidth / g.out[1];
    uint64_t row = 0;
    for (uint64_t channel = 0; channel < g.cg(); ++channel)
        for (uint64_t kd = 0; kd < g.filter[0]; ++kd)
            for (uint64_t kh = 0; kh < g.filter[1]; ++kh)
                for (uint64_t kw = 0; kw < g.filter[2]; ++kw, ++row) {
                    const int64_t offsetW = int64_t(kw) * g.dilation[2] - g.pad[2];
                    uint64_t lo, hi;
                    validColumns(offsetW, g.stride[2], int64_t(g.in[2]), lo, hi);
                    // The output cell of position p, stepped along with p rather than divided out per run.
                    uint64_t p = p0, ow = ow0, oh = oh0, od = od0;
                    while (p < p1) {
                        const uint64_t count = std::min(p1, p - ow + rowWidth) - p;
                        const int64_t id = int64_t(od) * g.stride[0] - g.pad[0] + int64_t(kd) * g.dilation[0];
                        const int64_t ih = int64_t(oh) * g.stride[1] - g.pad[1] + int64_t(kh) * g.dilation[1];
                        const bool inside = id >= 0 && id < int64_t(g.in[0]) && ih >= 0 && ih < int64_t(g.in[1]);
                        const int64_t source = inside ? int64_t(((channel * g.in[0] + uint64_t(id)) * g.in[1] + uint64_t(ih)) * g.in[2]) : -1;
                        run(row * length + (p - p0), source, ow, count, lo, hi, offsetW);
                        p += count;
                        ow = 0;
                        if (++oh == g.out[1]) {
                            oh = 0;
                            ++od;
                        }
                    }
                }
}

// column[rows, p1 - p0] (rows `ld` apart, p1 - p0 unless given) = the input cells under each
// filter tap for output positions [p0, p1).
template <typename T>
void im2col(const Geometry3 &g, const T *x, uint64_t p0, uint64_t p1, T *column, uint64_t ld = 0) {
    const int64_t stride = g.stride[2];
    forEachRun(g, p0, p1, ld == 0 ? p1 - p0 : ld, [&](uint64_t at, int64_t source, uint64_t ow, uint64_t count, uint64_t lo, uint64_t hi, int64_t tap) {
        T *out = column + at;
        if (source < 0) {
            std::fill(out, out + count, T(0));
            return;
        }
        const uint64_t a = std::clamp(lo, ow, ow + count), b = std::clamp(hi, a, ow + count);
        std::fill(out, out + (a - ow), T(0));
        const T *in = x + source;
        if (stride == 1 && b > a)
            std::memcpy(out + (a - ow), in + (int64_t(a) + tap), (b - a) * sizeof(T));
        else
            for (uint64_t w = a; w < b; ++w)
                out[w - ow] = in[int64_t(w) * stride + tap];
        std::fill(out + (b - ow), out + count, T(0));
    });
}

// dx += the column cells scattered back onto the input cells they were copied from.
template <typename T>
void col2im(const Geometry3 &g, const T *column, uint64_t p0, uint64_t p1, T *dx) {
    const int64_t stride = g.stride[2];
    forEachRun(g, p0, p1, p1 - p0, [&](uint64_t at, int64_t source, uint64_t ow, uint64_t count, uint64_t lo, uint64_t hi, int64_t tap) {
        if (source < 0)
            return;
        const uint64_t a = std::clamp(lo, ow, ow + count), b = std::clamp(hi, a, ow + count);
        const T *in = column + at;
        T *out = dx + source;
        if (stride == 1)
            for (uint64_t w = a; w < b; ++w)
                out[int64_t(w) + tap] += in[w - ow];
        else
            for (uint64_t w = a; w < b; ++w)
                out[int64_t(w) * stride + tap] += in[w - ow];
    });
}

// Calls body(slice, first unit, end unit) for `slices` contiguous runs of `units` on the pool:
// which slice sums which units is fixed, for results that do not depend on the threads' timing.
template <typename F>
void forEachSlice(uint64_t slices, uint64_t units, F body) {
    slices = std::max<uint64_t>(std::min(slices, units), 1);
    parallelFor(0, slices, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t s = begin; s < end; ++s)
            body(s, s * units / slices, (s + 1) * units / slices);
    });
}

// Calls body(slice, first unit, end unit) for short runs of `units` that `slices` tasks take in
// turn as they finish, for units whose results do not overlap: a thread the machine keeps
// waiting holds up one run, not a share of the stage.
template <typename F>
void forEachRunOfUnits(uint64_t slices, uint64_t units, F body) {
    slices = std::max<uint64_t>(std::min(slices, units), 1);
    const uint64_t run = std::max<uint64_t>(1, units / (slices * 8));
    std::atomic<uint64_t> next{0};
    parallelFor(0, slices, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t s = begin; s < end; ++s)
            for (uint64_t first = next.fetch_add(run); first < units; first = next.fetch_add(run))
                body(s, first, std::min(units, first + run));
    });
}

// Rows [k0, k0 + kg) of an output block of `count` positions a row `ld` apart, starting at
// element `at` of the output, while in cache.
template <typename T>
void applyChannelEpilogue(const ChannelEpilogue<T> &e, uint64_t k0, uint64_t kg, uint64_t count, T *y, uint64_t ld, uint64_t at) {
    e.apply(k0, kg, count, y, ld, at);
}

class ConvolutionStage : public PlanStage {
   public:
    ConvolutionStage(ConvolutionParameters p, uint64_t threads) : _p(std::move(p)), _g(toGeometry3(_p.geometry)) {
        kind = (_p.op == ExprOp::CONV2D || _p.op == ExprOp::CONV3D) ? CompiledStageKind::Convolution
                                                                      : CompiledStageKind::ConvolutionBackward;
        outputs = {_p.out.buffer};
        _b = blockingOf(_p.op, _g, threads, !_p.computeInDouble);
        _asConvolution = _p.op == ExprOp::CONV_BACKWARD_DATA && _b.filterElements > 0;
        if (_asConvolution)
            _t = transposed(_g);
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
        LaneView<T> first(context.buffers[_p.first.buffer], _p.first.dtype, product(_p.first.shape));
        LaneView<T> second(context.buffers[_p.second.buffer], _p.second.dtype, product(_p.second.shape));
        const uint64_t outCount = product(_p.out.shape);
        const bool direct = _p.out.dtype == (_p.computeInDouble ? DataType::FP64 : DataType::FP32);
        std::unique_ptr<T[]> lane(direct ? nullptr : new T[outCount]);
        T *out = direct ? static_cast<T *>(context.buffers[_p.out.buffer]) : lane.get();
        std::unique_ptr<T[]> ownWorkspace;
        T *workspace = nullptr;
        if (_b.workspaceElements() > 0) {
            if (_p.workspace.has_value()) {
                workspace = static_cast<T *>(context.buffers[_p.workspace.value()]);
            } else {
                ownWorkspace.reset(new T[_b.workspaceElements()]);
                workspace = ownWorkspace.get();
            }
        }
        const uint64_t slices = std::min<uint64_t>(_b.slices, getComputeThreadCount());
        if (_b.directFilter && _p.op == ExprOp::CONV_BACKWARD_FILTER) {
            directBackwardFilter(first.get(), second.get(), out, workspace, slices);
        } else if (_b.shifted && _p.op == ExprOp::CONV_BACKWARD_FILTER) {
            shiftedBackwardFilter(first.get(), second.get(), out, workspace, slices);
        } else if (_p.op == ExprOp::CONV2D || _p.op == ExprOp::CONV3D) {
            // The planner folds only into outputs of the lane type, with operands and a kept
            // pre-activation of that type.
            ChannelEpilogue<T> epilogue;
            epilogue.steps.reserve(_p.epilogue.size());  // one heap block per run, not one per growth
            for (const ConvolutionEpilogueStep &step : _p.epilogue)
                epilogue.steps.push_back({step.kind, step.operand ? static_cast<const T *>(context.buffers[step.operand->buffer]) : nullptr,
                                          step.valueFirst});
            if (_p.preActivation.has_value()) {
                epilogue.preActivation = static_cast<T *>(context.buffers[_p.preActivation->buffer]);
                epilogue.preActivationSteps = _p.preActivationSteps;
            }
            if (_b.lanes) {
                lanesForward(_g, first.get(), second.get(), out, workspace, epilogue.active() ? &epilogue : nullptr);
            } else if (_b.direct) {
                directForward(first.get(), second.get(), out, workspace, slices, epilogue);
            } else if (_b.shifted) {
                tapMatrices(_g, second.get(), false, workspace);
                shiftedForward(_g, _b, first.get(), workspace, out, slices, epilogue.active() ? &epilogue : nullptr, true);
            } else if (_b.padded) {
                tapMatrices(_g, second.get(), false, workspace);
                paddedForward(_g, _b, first.get(), workspace, out, workspace + _b.filterElements, slices,
                              epilogue.active() ? &epilogue : nullptr);
            } else {
                forward(_g, _b, first.get(), second.get(), out, workspace, slices, epilogue.active() ? &epilogue : nullptr);
            }
        }
        else if (_asConvolution)
            backwardDataAsConvolution(first.get(), second.get(), out, workspace, slices);
        else if (_p.op == ExprOp::CONV_BACKWARD_DATA)
            backwardData(first.get(), second.get(), out, workspace, slices);
        else
            backwardFilter(first.get(), second.get(), out, workspace, slices);
        if (!direct)
            storeLane<T>(context.buffers[_p.out.buffer], _p.out.dtype, out, outCount);
    }

    // y = the direct kernel's units over each image's phase planes. Images enough for the threads
    // take one image per task, planes and all. Fewer share each image out in one parallel loop:
    // every thread first writes bands of the planes (runs of channels, or of rows) it claims until
    // none is left, waits (briefly: every claimed band is being written) for the others' bands,
    // then takes units in turn. A thread that joins late writes no band and holds up no one.
    // Or each thread takes bands of output rows in turn, starting at the band of its number
    // (which it took in the last stage too, reading again the cache lines it wrote there), and
    // fills the band's planes alone before it runs the band: no thread waits for another.
    template <typename T>
    void directForward(const T *x, const T *w, T *y, T *workspace, uint64_t slices, const ChannelEpilogue<T> &epilogue,
                       const Geometry3 *geometry = nullptr) const {
        if constexpr (std::is_same_v<T, float>) {
            const Geometry3 &g = geometry != nullptr ? *geometry : _g;
            const DirectGeometry dg = directKernelGeometryOf(g);
            directStageStarted();
            const uint64_t positions = g.outSpatial(), wide = dg.widePositions(), inCells = g.c * g.inSpatial();
            const ChannelEpilogue<float> *tail = epilogue.active() ? &epilogue : nullptr;
            auto runBlock = [&](const float *planes, uint64_t image, uint64_t k0, uint64_t k1, uint64_t p0, uint64_t p1) {
                const uint64_t at = image * g.k * positions;
                directConvolutionBlock(dg, planes, w, y + at, k0, k1, p0, p1, tail, at);
            };
            if (_b.bands > 0) {
                bandsForward(g, dg, x, w, y, workspace, tail);
                return;
            }
            if (_b.slices > 1 || getComputeThreadCount() <= 1 || g.n >= getComputeThreadCount() || _b.positionParts == 0) {
                const uint64_t positionUnits = (wide + _b.unitPositions - 1) / _b.unitPositions;
                const uint64_t channelUnits = (g.k + _b.unitChannels - 1) / _b.unitChannels;
                forEachRunOfUnits(std::max<uint64_t>(slices, 1), g.n, [&](uint64_t slice, uint64_t begin, uint64_t end) {
                    float *planes = workspace + slice * _b.columnElements;
                    for (uint64_t image = begin; image < end; ++image) {
                        directFillPlanes(dg, x + image * inCells, planes, 0, g.c);
                        for (uint64_t unit = 0; unit < positionUnits * channelUnits; ++unit) {
                            const uint64_t p0 = unit / channelUnits * _b.unitPositions, k0 = unit % channelUnits * _b.unitChannels;
                            runBlock(planes, image, k0, std::min(g.k, k0 + _b.unitChannels), p0, std::min(wide, p0 + _b.unitPositions));
                        }
                    }
                });
                return;
            }
            const uint64_t width = directTileWidth(), tiles = (wide + width - 1) / width, quads = (g.k + 3) / 4;
            const uint64_t parts = _b.positionParts, channelParts = _b.channelParts, units = parts * channelParts;
            const uint64_t threads = getComputeThreadCount();
            // Bands of channels: about four per thread, each at least 16 KiB of planes, each a
            // contiguous run of the workspace (rows of one plane written by different threads
            // would share cache lines at every row's end).
            const uint64_t channelElements = dg.phases() * dg.planeCells();
            const uint64_t bandChannels = std::max<uint64_t>({1, (g.c + 4 * threads - 1) / (4 * threads),
                                                              4096 / std::max<uint64_t>(channelElements, 1)});
            // Channels too few for a band per thread (the 3 of an image's first layer) are cut
            // into bands of plane rows instead: about four per thread, sharing a cache line with
            // the next band's rows only at each band's end.
            const bool byRows = (g.c + bandChannels - 1) / bandChannels < threads && dg.planeHeight >= 2 * threads;
            const uint64_t bandRows = byRows ? (dg.planeHeight + 4 * threads - 1) / (4 * threads) : 0;
            const uint64_t bands = byRows ? (dg.planeHeight + bandRows - 1) / bandRows : (g.c + bandChannels - 1) / bandChannels;
            for (uint64_t image = 0; image < g.n; ++image) {
                std::atomic<uint64_t> nextBand{0}, filledBands{0}, nextUnit{0};
                parallelFor(0, threads, 1, [&](uint64_t, uint64_t) {
                    for (uint64_t band = nextBand.fetch_add(1); band < bands; band = nextBand.fetch_add(1)) {
                        if (byRows)
                            directFillPlaneRows(dg, x + image * inCells, workspace, band * bandRows,
                                                std::min(dg.planeHeight, (band + 1) * bandRows));
                        else
                            directFillPlanes(dg, x + image * inCells, workspace, band * bandChannels,
                                             std::min(g.c, (band + 1) * bandChannels));
                        filledBands.fetch_add(1, std::memory_order_release);
                    }
                    // Every unit reads every channel: wait for the bands still being written.
                    while (filledBands.load(std::memory_order_acquire) < bands)
                        std::this_thread::yield();
                    for (uint64_t unit = nextUnit.fetch_add(1); unit < units; unit = nextUnit.fetch_add(1)) {
                        const uint64_t part = unit / channelParts, channelPart = unit % channelParts;
                        const uint64_t p0 = part * tiles / parts * width, p1 = std::min(wide, (part + 1) * tiles / parts * width);
                        const uint64_t k0 = channelPart * quads / channelParts * 4;
                        const uint64_t k1 = std::min(g.k, (channelPart + 1) * quads / channelParts * 4);
                        if (p0 >= p1 || k0 >= k1)
                            continue;
                        runBlock(workspace, image, k0, k1, p0, p1);
                    }
                });
            }
        }
    }

    // The bands of each image in turn (directForward): each band's planes, then its units of
    // unitPositions wide positions, all output channels each.
    void bandsForward(const Geometry3 &g, const DirectGeometry &dg, const float *x, const float *w, float *y, float *workspace,
                      const ChannelEpilogue<float> *epilogue) const {
        const uint64_t bands = _b.bands, positions = g.outSpatial(), inCells = g.c * g.inSpatial();
        const uint64_t threads = getComputeThreadCount();
        std::unique_ptr<std::atomic<bool>[]> taken(new std::atomic<bool>[bands]);
        for (uint64_t image = 0; image < g.n; ++image) {
            for (uint64_t band = 0; band < bands; ++band)
                taken[band].store(false, std::memory_order_relaxed);
            parallelFor(0, threads, 1, [&](uint64_t, uint64_t) {
                const uint64_t first = directThreadNumber() % threads * bands / threads;
                for (uint64_t i = 0; i < bands; ++i) {
                    const uint64_t band = (first + i) % bands;
                    if (taken[band].exchange(true, std::memory_order_relaxed))
                        continue;
                    const uint64_t row0 = band * dg.outHeight / bands;
                    const DirectGeometry bg = directBand(dg, row0, (band + 1) * dg.outHeight / bands);
                    float *planes = workspace + band * _b.bandElements;
                    directFillPlanes(bg, x + image * inCells, planes, 0, g.c);
                    const uint64_t at = image * g.k * positions + row0 * dg.outWidth, wide = bg.widePositions();
                    for (uint64_t p0 = 0; p0 < wide; p0 += _b.unitPositions)
                        directConvolutionBlock(bg, planes, w, y + at, 0, g.k, p0, std::min(wide, p0 + _b.unitPositions), epilogue, at);
                }
            });
        }
    }

    template <typename T>
    void lanesForward(const Geometry3 &g, const T *x, const T *w, T *y, T *workspace, const ChannelEpilogue<T> *epilogue) const {
        if constexpr (std::is_same_v<T, float>)
            lanesConvolutionForward(directGeometryOf(g), g.n, x, w, y, workspace, epilogue, _b.lanesThreads);
    }

    // dw = the sum over image blocks, in block order, of each block's partial: its images' tap
    // rows against dy, two images at a time, by the direct kernel.
    template <typename T>
    void directBackwardFilter(const T *dy, const T *x, T *dw, T *workspace, uint64_t slices) const {
        if constexpr (std::is_same_v<T, float>) {
            const Geometry3 &g = _g;
            const FilterGradientGeometry f = filterGradientGeometryOf(g);
            const uint64_t rows = f.rows(), filterCount = g.k * rows, positions = g.outSpatial(), inCells = g.c * g.inSpatial();
            const uint64_t channelUnits = (g.k + _b.blockChannels - 1) / _b.blockChannels;
            float *partials = workspace, *sliceRows = workspace + _b.blockPartialElements;
            forEachRunOfUnits(std::max<uint64_t>(slices, 1), _b.imageBlocks * channelUnits, [&](uint64_t slice, uint64_t begin, uint64_t end) {
                float *tapRows[2] = {sliceRows + slice * _b.columnElements, sliceRows + slice * _b.columnElements + f.tapRowElements()};
                for (uint64_t unit = begin; unit < end; ++unit) {
                    const uint64_t block = unit / channelUnits, k0 = unit % channelUnits * _b.blockChannels;
                    const uint64_t k1 = std::min(g.k, k0 + _b.blockChannels);
                    float *partial = partials + block * filterCount;
                    std::fill(partial + k0 * rows, partial + k1 * rows, 0.0f);
                    const uint64_t first = block * _b.blockImages, last = std::min(g.n, first + _b.blockImages);
                    for (uint64_t image = first; image < last; image += 2) {
                        const uint64_t count = std::min<uint64_t>(2, last - image);
                        const float *upstream[2], *taps[2];
                        for (uint64_t i = 0; i < count; ++i) {
                            filterGradientTapRows(f, x + (image + i) * inCells, tapRows[i]);
                            upstream[i] = dy + (image + i) * g.k * positions;
                            taps[i] = tapRows[i];
                        }
                        filterGradientAccumulate(f, upstream, taps, count, partial, k0, k1);
                    }
                }
            });
            parallelFor(0, filterCount, 4096, [&](uint64_t begin, uint64_t end) {
                for (uint64_t i = begin; i < end; ++i) {
                    float sum = partials[i];
                    for (uint64_t block = 1; block < _b.imageBlocks; ++block)
                        sum += partials[block * filterCount + i];
                    dw[i] = sum;
                }
            });
        }
    }

    // y[image, group] [kg, positions] = w_g [kg, rows] @ column [rows, positions]
    template <typename T>
    static void forward(const Geometry3 &g, const Blocking &b, const T *x, const T *w, T *y, T *workspace, uint64_t slices,
                        const ChannelEpilogue<T> *epilogue = nullptr) {
        if (b.tiled) {
            tiledForward(g, b, x, w, y, workspace, epilogue);
            return;
        }
        const uint64_t kg = g.kg(), rows = g.rows(), positions = g.outSpatial(), inSpatial = g.inSpatial();
        const bool pointwise = g.pointwise();
        forEachRunOfUnits(slices, g.n * g.groups * b.blocks, [&](uint64_t slice, uint64_t begin, uint64_t end) {
            T *column = workspace + slice * b.columnElements;
            for (uint64_t unit = begin; unit < end; ++unit) {
                const uint64_t block = unit % b.blocks, imageGroup = unit / b.blocks;
                const uint64_t image = imageGroup / g.groups, group = imageGroup % g.groups;
                const uint64_t p0 = block * b.block, p1 = std::min(positions, p0 + b.block);
                const T *xg = x + (image * g.c + group * g.cg()) * inSpatial;
                const T *columns = pointwise ? xg + p0 : column;
                if (!pointwise)
                    im2col(g, xg, p0, p1, column);
                const uint64_t at = (image * g.k + group * kg) * positions + p0;
                gemmSerial(false, false, kg, p1 - p0, rows, T(1), w + group * kg * rows, rows, columns, pointwise ? positions : p1 - p0,
                           T(0), y + at, positions);
                if (epilogue != nullptr)
                    applyChannelEpilogue(*epilogue, group * kg, kg, p1 - p0, y + at, positions, at);
            }
        });
    }

    // forward, one image and group at a time: its column matrix copied whole by every thread, then
    // its product cut into tiles, each with its epilogue while in cache.
    template <typename T>
    static void tiledForward(const Geometry3 &g, const Blocking &b, const T *x, const T *w, T *y, T *column,
                             const ChannelEpilogue<T> *epilogue) {
        const uint64_t kg = g.kg(), rows = g.rows(), positions = g.outSpatial(), inSpatial = g.inSpatial();
        const bool pointwise = g.pointwise();
        const uint64_t channelTiles = (kg + b.tileChannels - 1) / b.tileChannels;
        const uint64_t positionTiles = (positions + b.tilePositions - 1) / b.tilePositions;
        for (uint64_t unit = 0; unit < g.n * g.groups; ++unit) {
            const uint64_t image = unit / g.groups, group = unit % g.groups;
            const T *xg = x + (image * g.c + group * g.cg()) * inSpatial;
            if (!pointwise)
                parallelFor(0, positionTiles, 1, [&](uint64_t begin, uint64_t end) {
                    for (uint64_t tile = begin; tile < end; ++tile) {
                        const uint64_t p0 = tile * b.tilePositions, p1 = std::min(positions, p0 + b.tilePositions);
                        im2col(g, xg, p0, p1, column + p0, positions);
                    }
                });
            const T *columns = pointwise ? xg : column;
            parallelFor(0, channelTiles * positionTiles, 1, [&](uint64_t begin, uint64_t end) {
                for (uint64_t tile = begin; tile < end; ++tile) {
                    const uint64_t k0 = tile / positionTiles * b.tileChannels, k1 = std::min(kg, k0 + b.tileChannels);
                    const uint64_t p0 = tile % positionTiles * b.tilePositions, p1 = std::min(positions, p0 + b.tilePositions);
                    const uint64_t at = (image * g.k + group * kg + k0) * positions + p0;
                    gemmSerial(false, false, k1 - k0, p1 - p0, rows, T(1), w + (group * kg + k0) * rows, rows, columns + p0, positions,
                               T(0), y + at, positions);
                    if (epilogue != nullptr)
                        applyChannelEpilogue(*epilogue, group * kg + k0, k1 - k0, p1 - p0, y + at, positions, at);
                }
            });
        }
    }

    // The filters w [K, C / groups, taps] of a shifted-tap geometry g as one matrix per group and
    // tap, packed[group, tap] [kg, cg] = w[group * kg + k, c, tap]; or, `transpose`, those of the
    // data gradient's convolution, packed[group, tap] [cg, kg] = w[group * kg + k, c, taps - 1 - tap].
    template <typename T>
    static void tapMatrices(const Geometry3 &g, const T *w, bool transpose, T *packed) {
        const uint64_t kg = g.kg(), cg = g.cg(), taps = g.filterSpatial();
        parallelFor(0, g.k, 16, [&](uint64_t begin, uint64_t end) {
            for (uint64_t filter = begin; filter < end; ++filter) {
                const uint64_t group = filter / kg, k = filter % kg;
                for (uint64_t c = 0; c < cg; ++c) {
                    const T *source = w + (filter * cg + c) * taps;
                    for (uint64_t tap = 0; tap < taps; ++tap) {
                        const uint64_t at = transpose ? (group * taps + taps - 1 - tap) * cg * kg + c * kg + k
                                                      : (group * taps + tap) * kg * cg + k * cg + c;
                        packed[at] = source[tap];
                    }
                }
            }
        });
    }

    // y[image, group] [kg, positions] = sum over taps of packed[group, tap] @ x[image, group] shifted
    // by the tap: the widest tap's product writes, the others add, and positions no tap reaches are zeroed.
    // The products skip a tap's padded cells. Where the padding is the convolution's own
    // (`padsAreTerms`), each of those cells is a term 0 * w of the sum, NaN when w is not finite, as
    // every other route computes it; a data gradient's padding is only the transposition's, no term.
    template <typename T>
    static void shiftedForward(const Geometry3 &g, const Blocking &b, const T *x, const T *packed, T *y, uint64_t slices,
                               const ChannelEpilogue<T> *epilogue, bool padsAreTerms = false) {
        const uint64_t kg = g.kg(), cg = g.cg(), taps = g.filter[2], width = g.out[2], inWidth = g.in[2];
        // [group, tap, k]: the filter row of output channel k at that tap holds a NaN or an infinity.
        std::vector<uint8_t> nonFinite;
        if (padsAreTerms && !std::all_of(packed, packed + g.groups * taps * kg * cg, [](T v) { return std::isfinite(v); })) {
            nonFinite.assign(g.groups * taps * kg, 0);
            for (uint64_t row = 0; row < g.groups * taps * kg; ++row)
                nonFinite[row] = !std::all_of(packed + row * cg, packed + (row + 1) * cg, [](T v) { return std::isfinite(v); });
        }
        uint64_t widest = 0, widestCount = 0;
        for (uint64_t tap = 0; tap < taps; ++tap) {
            uint64_t lo, hi;
            tapRange(g, tap, lo, hi);
            if (hi - lo > widestCount) {
                widest = tap;
                widestCount = hi - lo;
            }
        }
        forEachRunOfUnits(slices, g.n * g.groups * b.blocks, [&](uint64_t, uint64_t begin, uint64_t end) {
            for (uint64_t unit = begin; unit < end; ++unit) {
                const uint64_t block = unit % b.blocks, imageGroup = unit / b.blocks;
                const uint64_t image = imageGroup / g.groups, group = imageGroup % g.groups;
                const uint64_t p0 = block * b.block, p1 = std::min(width, p0 + b.block);
                const T *xg = x + (image * g.c + group * cg) * inWidth;
                T *yg = y + (image * g.k + group * kg) * width;
                for (uint64_t step = 0; step < taps; ++step) {
                    const uint64_t tap = step == 0 ? widest : (step <= widest ? step - 1 : step);
                    uint64_t lo, hi;
                    tapRange(g, tap, lo, hi);
                    const uint64_t a = std::clamp(lo, p0, p1), e = std::clamp(hi, a, p1);
                    if (step == 0)
                        for (uint64_t k = 0; k < kg; ++k) {
                            std::fill(yg + k * width + p0, yg + k * width + a, T(0));
                            std::fill(yg + k * width + e, yg + k * width + p1, T(0));
                        }
                    if (a == e)
                        continue;
                    const int64_t offset = int64_t(tap) * g.dilation[2] - g.pad[2];
                    gemmSerial(false, false, kg, e - a, cg, T(1), packed + (group * taps + tap) * kg * cg, cg,
                               xg + int64_t(a) + offset, inWidth, step == 0 ? T(0) : T(1), yg + a, width);
                }
                if (!nonFinite.empty())
                    for (uint64_t tap = 0; tap < taps; ++tap) {
                        uint64_t lo, hi;
                        tapRange(g, tap, lo, hi);
                        const uint64_t a = std::clamp(lo, p0, p1), e = std::clamp(hi, a, p1);
                        for (uint64_t k = 0; k < kg; ++k)
                            if (nonFinite[(group * taps + tap) * kg + k]) {
                                std::fill(yg + k * width + p0, yg + k * width + a, std::numeric_limits<T>::quiet_NaN());
                                std::fill(yg + k * width + e, yg + k * width + p1, std::numeric_limits<T>::quiet_NaN());
                            }
                    }
                if (epilogue != nullptr) {
                    const uint64_t at = (image * g.k + group * kg) * width + p0;
                    applyChannelEpilogue(*epilogue, group * kg, kg, p1 - p0, y + at, width, at);
                }
            }
        });
    }

    // dw[group * kg + k, c, tap] = sum over images of dy[image, group] [kg, positions] @ the input
    // rows shifted by the tap, transposed; each slice sums its units into a partial of its own,
    // one matrix per tap, and the partials are added in a fixed order.
    template <typename T>
    void shiftedBackwardFilter(const T *dy, const T *x, T *dw, T *workspace, uint64_t slices) const {
        const Geometry3 &g = _g;
        const uint64_t kg = g.kg(), cg = g.cg(), taps = g.filter[2], width = g.out[2], inWidth = g.in[2];
        const uint64_t filterCount = g.k * g.rows(), units = g.n * g.groups * _b.blocks;
        slices = std::max<uint64_t>(std::min(slices, units), 1);
        forEachSlice(slices, units, [&](uint64_t slice, uint64_t begin, uint64_t end) {
            T *partial = workspace + slice * _b.partialElements;
            std::fill(partial, partial + filterCount, T(0));
            for (uint64_t unit = begin; unit < end; ++unit) {
                const uint64_t block = unit % _b.blocks, imageGroup = unit / _b.blocks;
                const uint64_t image = imageGroup / g.groups, group = imageGroup % g.groups;
                const uint64_t p0 = block * _b.block, p1 = std::min(width, p0 + _b.block);
                const T *xg = x + (image * g.c + group * cg) * inWidth;
                const T *dyg = dy + (image * g.k + group * kg) * width;
                for (uint64_t tap = 0; tap < taps; ++tap) {
                    uint64_t lo, hi;
                    tapRange(g, tap, lo, hi);
                    const uint64_t a = std::clamp(lo, p0, p1), e = std::clamp(hi, a, p1);
                    if (a == e)
                        continue;
                    const int64_t offset = int64_t(tap) * g.dilation[2] - g.pad[2];
                    gemmSerial(false, true, kg, cg, e - a, T(1), dyg + a, width, xg + int64_t(a) + offset, inWidth, T(1),
                               partial + (group * taps + tap) * kg * cg, cg);
                }
            }
        });
        sumTapPartials(g, workspace, _b.partialElements, slices, dw);
    }

    // dw[group * kg + k, c, tap] = the sum over slices, in slice order, of partial[group, tap] [k, c],
    // the partials `stride` apart.
    template <typename T>
    static void sumTapPartials(const Geometry3 &g, const T *partials, uint64_t stride, uint64_t slices, T *dw) {
        const uint64_t kg = g.kg(), cg = g.cg(), taps = g.filterSpatial();
        parallelFor(0, g.k * cg, 64, [&](uint64_t begin, uint64_t end) {
            for (uint64_t row = begin; row < end; ++row) {
                const uint64_t filter = row / cg, c = row % cg, group = filter / kg, k = filter % kg;
                for (uint64_t tap = 0; tap < taps; ++tap) {
                    const uint64_t at = (group * taps + tap) * kg * cg + k * cg + c;
                    T sum = T(0);
                    for (uint64_t s = 0; s < slices; ++s)
                        sum += partials[s * stride + at];
                    dw[row * taps + tap] = sum;
                }
            }
        });
    }

    // xp [cg, padded rows] = one image's channels of a group placed inside zero padding (the
    // padding was zeroed once; only the cells the input covers are written).
    template <typename T>
    static void fillPaddedRows(const Geometry3 &g, const PaddedRows &r, const T *x, T *xp, uint64_t c0 = 0, uint64_t c1 = ~uint64_t(0)) {
        uint64_t lo, hi;
        validColumns(-g.pad[2], 1, int64_t(g.in[2]), lo, hi);
        hi = std::min(hi, r.width);
        if (lo >= hi)
            return;
        for (uint64_t c = c0; c < std::min(c1, g.cg()); ++c)
            for (uint64_t i = 0; i < r.height; ++i) {
                const int64_t ih = int64_t(i) - g.pad[1];
                if (ih < 0 || ih >= int64_t(g.in[1]))
                    continue;
                const T *source = x + (c * g.in[1] + uint64_t(ih)) * g.in[2];
                std::memcpy(xp + c * r.cells() + i * r.width + lo, source + (int64_t(lo) - g.pad[2]), (hi - lo) * sizeof(T));
            }
    }

    // The offset into the padded rows of filter tap `tap`.
    static uint64_t paddedTapOffset(const Geometry3 &g, const PaddedRows &r, uint64_t tap) {
        const uint64_t kh = tap / g.filter[2], kw = tap % g.filter[2];
        return kh * uint64_t(g.dilation[1]) * r.width + kw * uint64_t(g.dilation[2]);
    }

    // y[image, group] = sum over taps of packed[group, tap] @ the padded rows shifted by the tap,
    // computed in wide rows and copied out without their padding columns.
    template <typename T>
    static void paddedForward(const Geometry3 &g, const Blocking &b, const T *x, const T *packed, T *y, T *workspace,
                              uint64_t slices, const ChannelEpilogue<T> *epilogue) {
        if (b.tiled) {
            tiledPaddedForward(g, b, x, packed, y, workspace, epilogue);
            return;
        }
        const uint64_t kg = g.kg(), cg = g.cg(), taps = g.filterSpatial(), positions = g.outSpatial(), inSpatial = g.inSpatial();
        const PaddedRows r = paddedRows(g);
        slices = std::max<uint64_t>(std::min(slices, g.n * g.groups), 1);
        // Each slice's padding is zeroed once, before its first image (a slice is one task's).
        std::vector<char> zeroed(slices, 0);
        forEachRunOfUnits(slices, g.n * g.groups, [&](uint64_t slice, uint64_t begin, uint64_t end) {
            T *xp = workspace + slice * b.columnElements, *wide = xp + cg * r.cells();
            if (!zeroed[slice]) {
                std::fill(xp, xp + cg * r.cells(), T(0));
                zeroed[slice] = 1;
            }
            for (uint64_t unit = begin; unit < end; ++unit) {
                const uint64_t image = unit / g.groups, group = unit % g.groups;
                fillPaddedRows(g, r, x + (image * g.c + group * cg) * inSpatial, xp);
                for (uint64_t tap = 0; tap < taps; ++tap)
                    gemmSerial(false, false, kg, r.length, cg, T(1), packed + (group * taps + tap) * kg * cg, cg,
                               xp + paddedTapOffset(g, r, tap), r.cells(), tap == 0 ? T(0) : T(1), wide, r.length);
                T *yg = y + (image * g.k + group * kg) * positions;
                for (uint64_t k = 0; k < kg; ++k)
                    for (uint64_t oh = 0; oh < g.out[1]; ++oh)
                        std::memcpy(yg + k * positions + oh * g.out[2], wide + k * r.length + oh * r.width, g.out[2] * sizeof(T));
                if (epilogue != nullptr) {
                    const uint64_t at = (image * g.k + group * kg) * positions;
                    applyChannelEpilogue(*epilogue, group * kg, kg, positions, y + at, positions, at);
                }
            }
        });
    }

    // paddedForward, one image and group at a time: its padded rows written by every thread, then
    // its wide output cut into tiles, each summed over the taps, copied out without its padding
    // columns and given its epilogue while in cache.
    template <typename T>
    static void tiledPaddedForward(const Geometry3 &g, const Blocking &b, const T *x, const T *packed, T *y, T *workspace,
                                   const ChannelEpilogue<T> *epilogue) {
        const uint64_t kg = g.kg(), cg = g.cg(), taps = g.filterSpatial(), positions = g.outSpatial(), inSpatial = g.inSpatial();
        const PaddedRows r = paddedRows(g);
        T *xp = workspace, *wide = xp + cg * r.cells();
        const uint64_t channelTiles = (kg + b.tileChannels - 1) / b.tileChannels;
        const uint64_t positionTiles = (r.length + b.tilePositions - 1) / b.tilePositions;
        for (uint64_t unit = 0; unit < g.n * g.groups; ++unit) {
            const uint64_t image = unit / g.groups, group = unit % g.groups;
            const T *xg = x + (image * g.c + group * cg) * inSpatial;
            parallelFor(0, cg, std::max<uint64_t>(1, 16384 / r.cells()), [&](uint64_t c0, uint64_t c1) {
                if (unit == 0)
                    std::fill(xp + c0 * r.cells(), xp + c1 * r.cells(), T(0));
                fillPaddedRows(g, r, xg, xp, c0, c1);
            });
            parallelFor(0, channelTiles * positionTiles, 1, [&](uint64_t begin, uint64_t end) {
                for (uint64_t tile = begin; tile < end; ++tile) {
                    const uint64_t k0 = tile / positionTiles * b.tileChannels, k1 = std::min(kg, k0 + b.tileChannels);
                    const uint64_t p0 = tile % positionTiles * b.tilePositions, p1 = std::min(r.length, p0 + b.tilePositions);
                    T *wideTile = wide + k0 * r.length + p0;
                    for (uint64_t tap = 0; tap < taps; ++tap)
                        gemmSerial(false, false, k1 - k0, p1 - p0, cg, T(1), packed + ((group * taps + tap) * kg + k0) * cg, cg,
                                   xp + paddedTapOffset(g, r, tap) + p0, r.cells(), tap == 0 ? T(0) : T(1), wideTile, r.length);
                    // Wide positions [p0, p1) as runs along output rows; the padding columns are dropped.
                    for (uint64_t q = p0; q < p1;) {
                        const uint64_t oh = q / r.width, ow = q % r.width, next = std::min(p1, (oh + 1) * r.width);
                        const uint64_t count = ow < g.out[2] ? std::min(next - q, g.out[2] - ow) : 0;
                        if (count > 0) {
                            const uint64_t at = (image * g.k + group * kg + k0) * positions + oh * g.out[2] + ow;
                            for (uint64_t k = k0; k < k1; ++k)
                                std::memcpy(y + at + (k - k0) * positions, wide + k * r.length + q, count * sizeof(T));
                            if (epilogue != nullptr)
                                applyChannelEpilogue(*epilogue, group * kg + k0, k1 - k0, count, y + at, positions, at);
                        }
                        q = next;
                    }
                }
            });
        }
    }

    // dx = the convolution of dy with the flipped, transposed filters (unit strides only).
    template <typename T>
    void backwardDataAsConvolution(const T *dy, const T *w, T *dx, T *workspace, uint64_t slices) const {
        const Geometry3 &g = _g;
        if (_b.shifted) {
            tapMatrices(g, w, true, workspace);
            shiftedForward(_t, _b, dy, workspace, dx, slices, static_cast<const ChannelEpilogue<T> *>(nullptr));
            return;
        }
        if (_b.padded) {
            tapMatrices(g, w, true, workspace);
            paddedForward(_t, _b, dy, workspace, dx, workspace + _b.filterElements, slices, static_cast<const ChannelEpilogue<T> *>(nullptr));
            return;
        }
        const uint64_t cg = g.cg(), kg = g.kg(), taps = g.filterSpatial();
        T *flipped = workspace;
        // flipped [C, K / groups, taps] is also the direct kernel's filter layout for the flipped convolution.
        // flipped[group * cg + c, k, taps - 1 - t] = w[group * kg + k, c, t]
        parallelFor(0, g.c, 16, [&](uint64_t begin, uint64_t end) {
            for (uint64_t channel = begin; channel < end; ++channel) {
                const uint64_t group = channel / cg, c = channel % cg;
                for (uint64_t k = 0; k < kg; ++k) {
                    const T *source = w + ((group * kg + k) * cg + c) * taps;
                    T *target = flipped + (channel * kg + k) * taps;
                    for (uint64_t t = 0; t < taps; ++t)
                        target[taps - 1 - t] = source[t];
                }
            }
        });
        if (_b.lanes)
            lanesForward(_t, dy, flipped, dx, workspace + _b.filterElements, static_cast<const ChannelEpilogue<T> *>(nullptr));
        else if (_b.direct)
            directForward(dy, flipped, dx, workspace + _b.filterElements, slices, ChannelEpilogue<T>{}, &_t);
        else
            forward(_t, _b, dy, flipped, dx, workspace + _b.filterElements, slices);
    }

    // column = w_g^T [rows, kg] @ dy_g [kg, positions], scattered back onto the input cells.
    template <typename T>
    void backwardData(const T *dy, const T *w, T *dx, T *workspace, uint64_t slices) const {
        const Geometry3 &g = _g;
        const uint64_t kg = g.kg(), rows = g.rows(), positions = g.outSpatial(), inSpatial = g.inSpatial();
        const uint64_t groupCells = g.cg() * inSpatial;
        if (g.pointwise()) {
            forEachRunOfUnits(slices, g.n * g.groups, [&](uint64_t, uint64_t begin, uint64_t end) {
                for (uint64_t unit = begin; unit < end; ++unit) {
                    const uint64_t image = unit / g.groups, group = unit % g.groups;
                    gemmSerial(true, false, rows, positions, kg, T(1), w + group * kg * rows, rows,
                               dy + (image * g.k + group * kg) * positions, positions, T(0), dx + unit * groupCells, positions);
                }
            });
            return;
        }
        if (_b.wholeColumns) {
            std::fill(dx, dx + g.n * g.c * inSpatial, T(0));
            for (uint64_t unit = 0; unit < g.n * g.groups; ++unit) {
                const uint64_t image = unit / g.groups, group = unit % g.groups;
                gemm(true, false, rows, positions, kg, T(1), w + group * kg * rows, rows, dy + (image * g.k + group * kg) * positions,
                     positions, T(0), workspace, positions);
                // Channels never share input cells: each channel's scatter is one task.
                parallelFor(0, g.cg(), 1, [&](uint64_t begin, uint64_t end) {
                    Geometry3 one = g;
                    one.c = one.groups = 1;
                    const uint64_t taps = g.filterSpatial();
                    for (uint64_t channel = begin; channel < end; ++channel)
                        col2im(one, workspace + channel * taps * positions, 0, positions, dx + unit * groupCells + channel * inSpatial);
                });
            }
            return;
        }
        forEachRunOfUnits(slices, g.n * g.groups, [&](uint64_t slice, uint64_t begin, uint64_t end) {
            T *column = workspace + slice * _b.columnElements;
            for (uint64_t unit = begin; unit < end; ++unit) {
                const uint64_t image = unit / g.groups, group = unit % g.groups;
                T *dxg = dx + unit * groupCells;
                std::fill(dxg, dxg + groupCells, T(0));
                for (uint64_t p0 = 0; p0 < positions; p0 += _b.block) {
                    const uint64_t p1 = std::min(positions, p0 + _b.block);
                    gemmSerial(true, false, rows, p1 - p0, kg, T(1), w + group * kg * rows, rows,
                               dy + (image * g.k + group * kg) * positions + p0, positions, T(0), column, p1 - p0);
                    col2im(g, column, p0, p1, dxg);
                }
            }
        });
    }

    // dw_g [kg, rows] = sum over images and blocks of dy_g [kg, positions] @ column^T.
    template <typename T>
    void backwardFilter(const T *dy, const T *x, T *dw, T *workspace, uint64_t slices) const {
        const Geometry3 &g = _g;
        const uint64_t kg = g.kg(), rows = g.rows(), positions = g.outSpatial(), inSpatial = g.inSpatial();
        const uint64_t filterCount = g.k * rows, units = g.n * g.groups * _b.blocks;
        const bool pointwise = g.pointwise();
        slices = std::max<uint64_t>(std::min(slices, units), 1);
        const uint64_t sliceElements = _b.columnElements + _b.partialElements;
        forEachSlice(slices, units, [&](uint64_t slice, uint64_t begin, uint64_t end) {
            T *column = workspace + slice * sliceElements;
            T *partial = slices > 1 ? column + _b.columnElements : dw;
            std::fill(partial, partial + filterCount, T(0));
            for (uint64_t unit = begin; unit < end; ++unit) {
                const uint64_t block = unit % _b.blocks, imageGroup = unit / _b.blocks;
                const uint64_t image = imageGroup / g.groups, group = imageGroup % g.groups;
                const uint64_t p0 = block * _b.block, p1 = std::min(positions, p0 + _b.block);
                const T *xg = x + (image * g.c + group * g.cg()) * inSpatial;
                if (!pointwise)
                    im2col(g, xg, p0, p1, column);
                gemmSerial(false, true, kg, rows, p1 - p0, T(1), dy + (image * g.k + group * kg) * positions + p0, positions,
                           pointwise ? xg + p0 : column, pointwise ? positions : p1 - p0, T(1), partial + group * kg * rows, rows);
            }
        });
        if (slices <= 1)
            return;
        parallelFor(0, filterCount, 4096, [&](uint64_t begin, uint64_t end) {
            for (uint64_t i = begin; i < end; ++i) {
                T sum = T(0);
                for (uint64_t s = 0; s < slices; ++s)
                    sum += workspace[s * sliceElements + _b.columnElements + i];
                dw[i] = sum;
            }
        });
    }

    ConvolutionParameters _p;
    Geometry3 _g, _t;
    Blocking _b;
    bool _asConvolution = false;
};

}  // namespace

uint64_t convolutionWorkspaceElements(ExprOp op, const ConvolutionGeometry &geometry, uint64_t threads, bool inDouble) {
    return blockingOf(op, toGeometry3(geometry), threads, !inDouble).workspaceElements();
}

std::shared_ptr<PlanStage> makeConvolutionStage(ConvolutionParameters parameters) {
    const uint64_t threads = parameters.plannedThreads == 0 ? getComputeThreadCount() : parameters.plannedThreads;
    return std::make_shared<ConvolutionStage>(std::move(parameters), threads);
}

}  // namespace KavoImplementation
