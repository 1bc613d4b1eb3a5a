// The InPlaceRope, Attention and AttentionBackward stages.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "DeepLearning/Implementation/Expression/ExpressionNode.h"
#include "DeepLearning/Implementation/Kernels/Attention/AttentionTileMath.h"
#include "DeepLearning/Implementation/Kernels/KernelSupport.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Kernels/WorkSplit.h"
#include "Utilities/Common/ThreadPool.h"
#include "Utilities/Random/Philox.h"

namespace KavoImplementation {

namespace {

// ---------------------------------------------------------------- rotary embedding

class RotaryStage : public PlanStage {
   public:
    explicit RotaryStage(RotaryParameters p) : _p(std::move(p)) {
        kind = CompiledStageKind::InPlaceRope;
        outputs = {_p.out.buffer};
    }

    void run(const RunContext &context) const override {
        const uint64_t D = _p.headDim, R = _p.rotaryDim, half = R / 2, S = _p.sequenceLength;
        const int64_t offset = _p.attributes.at("position_offset").get<int64_t>();
        const bool interleaved = _p.attributes.at("interleaved").get<bool>(), inverse = _p.attributes.at("inverse").get<bool>();
        RotaryFrequencies frequencies = rotaryFrequencies(_p.attributes, R, offset + static_cast<int64_t>(S));
        // cos and sin per (position, pair), with the attention scale folded in.
        // Two scalar transcendentals in double per entry: the table of a long sequence is worth the pool.
        std::vector<double> cosines(S * half), sines(S * half);
        parallelForWork(S, 4.0 * ElementCost::kScalar * static_cast<double>(half), [&](uint64_t first, uint64_t last) {
            for (uint64_t s = first; s < last; ++s)
                for (uint64_t i = 0; i < half; ++i) {
                    const double angle = static_cast<double>(offset + static_cast<int64_t>(s)) * frequencies.inverseFrequencies[i];
                    cosines[s * half + i] = std::cos(angle) * frequencies.attentionScale;
                    sines[s * half + i] = std::sin(angle) * frequencies.attentionScale * (inverse ? -1.0 : 1.0);
                }
        });
        const uint64_t rows = product(_p.input.shape) / D;
        const void *input = context.buffers[_p.input.buffer];
        void *out = context.buffers[_p.out.buffer];
        parallelForWork(rows, ElementCost::kScalar * static_cast<double>(D), [&](uint64_t begin, uint64_t end) {
            std::vector<double> row(D), rotated(D);
            for (uint64_t r = begin; r < end; ++r) {
                const uint64_t s = (r / _p.rowsPerPosition) % S;
                loadRun<double>(input, _p.input.dtype, r * D, D, row.data());
                rotated = row;
                for (uint64_t i = 0; i < half; ++i) {
                    const uint64_t a = interleaved ? 2 * i : i, b = interleaved ? 2 * i + 1 : i + half;
                    const double c = cosines[s * half + i], sn = sines[s * half + i];
                    rotated[a] = row[a] * c - row[b] * sn;
                    rotated[b] = row[b] * c + row[a] * sn;
                }
                if (!_p.computeInDouble)
                    for (double &value : rotated)
                        value = static_cast<double>(static_cast<float>(value));
                storeRun<double>(out, _p.out.dtype, r * D, D, rotated.data(), false);
            }
        });
    }

   private:
    RotaryParameters _p;
};

// ---------------------------------------------------------------- attention

[[noreturn]] void refuseData(const std::string &what) { throw std::runtime_error("attention: " + what); }

int64_t readInteger(const void *data, DataType dtype, uint64_t index) { return static_cast<int64_t>(loadElement<double>(data, dtype, index)); }

// The lengths, offsets, pages and dropout seeds of a forward or backward pass, with
// data-dependent indices checked; the tensors themselves are read by the tiles.
struct AttentionData {
    const AttentionGeometry &g;
    AttentionOperands ops;
    std::vector<int64_t> qLength, kvLength, qStart, kvStart;  // per batch entry
    std::vector<int64_t> pageK, pageV;
    uint64_t seed = 0, counterOffset = 0;
    std::vector<double> slopes;

    // `first` is the index of the first optional operand.
    AttentionData(const AttentionGeometry &geometry, const std::vector<DenseOperand> &operands, int first, const RunContext &context)
        : g(geometry) {
        ops = attentionOperands(nlohmann::json{{"has_bias", g.hasBias}, {"padding_mask", g.padding}, {"ragged", g.ragged},
                                               {"paged", g.paged}, {"dropout", g.dropout}},
                                first);
        const uint64_t B = g.batch;
        qLength.assign(B, static_cast<int64_t>(g.qLength));
        kvLength.assign(B, static_cast<int64_t>(g.kvLength));
        qStart.assign(B, 0);
        kvStart.assign(B, 0);
        if (g.padding) {
            for (uint64_t b = 0; b < B; ++b) {
                const DenseOperand &qs = operands[ops.qSeqLen], &ks = operands[ops.kvSeqLen];
                qLength[b] = readInteger(context.buffers[qs.buffer], qs.dtype, b);
                kvLength[b] = readInteger(context.buffers[ks.buffer], ks.dtype, b);
                if (qLength[b] < 0 || qLength[b] > static_cast<int64_t>(g.qLength))
                    refuseData("q_seq_len[" + std::to_string(b) + "] = " + std::to_string(qLength[b]) + " is outside [0, " +
                               std::to_string(g.qLength) + "].");
                if (kvLength[b] < 0 || kvLength[b] > static_cast<int64_t>(g.kvLength))
                    refuseData("kv_seq_len[" + std::to_string(b) + "] = " + std::to_string(kvLength[b]) + " is outside [0, " +
                               std::to_string(g.kvLength) + "].");
            }
        }
        if (g.ragged) {
            readOffsets(operands[ops.qOffsets], context, g.q.b * g.q.s, g.qLength, qStart, qLength, "q_ragged_offsets");
            readOffsets(operands[ops.kvOffsets], context, g.k.b * g.k.s, g.kvLength, kvStart, kvLength, "kv_ragged_offsets");
        }
        if (g.paged) {
            for (int index : {ops.pageTableK, ops.pageTableV}) {
                const DenseOperand &table = operands[index];
                std::vector<int64_t> &pages = index == ops.pageTableK ? pageK : pageV;
                pages.resize(product(table.shape));
                for (uint64_t i = 0; i < pages.size(); ++i) {
                    pages[i] = readInteger(context.buffers[table.buffer], table.dtype, i);
                    const uint64_t b = i / g.blocksPerSequence, block = i % g.blocksPerSequence;
                    // Only the blocks a sequence reaches are read, so only those must be valid.
                    if (static_cast<int64_t>(block * g.blockSize) < kvLength[b] &&
                        (pages[i] < 0 || pages[i] >= static_cast<int64_t>(g.numBlocks)))
                        refuseData((index == ops.pageTableK ? "page_table_k[" : "page_table_v[") + std::to_string(b) + ", " +
                                   std::to_string(block) + "] = " + std::to_string(pages[i]) + " is not one of the " +
                                   std::to_string(g.numBlocks) + " cache blocks.");
                }
            }
        }
        if (g.dropout) {
            const DenseOperand &s = operands[ops.seed], &o = operands[ops.offset];
            seed = static_cast<uint64_t>(readInteger(context.buffers[s.buffer], s.dtype, 0));
            counterOffset = static_cast<uint64_t>(readInteger(context.buffers[o.buffer], o.dtype, 0));
        }
        if (g.alibi)
            slopes = alibiSlopes(g.qHeads);
    }

    static void readOffsets(const DenseOperand &operand, const RunContext &context, uint64_t capacity, uint64_t maxLength,
                            std::vector<int64_t> &start, std::vector<int64_t> &length, const char *what) {
        if (operand.dtype != DataType::UINT32 && operand.dtype != DataType::UINT64)
            refuseData(std::string(what) + " must be uint32 or uint64.");
        const uint64_t B = start.size();
        std::vector<int64_t> offsets(B + 1);
        for (uint64_t i = 0; i <= B; ++i)
            offsets[i] = readInteger(context.buffers[operand.buffer], operand.dtype, i);
        if (offsets[0] != 0)
            refuseData(std::string(what) + "[0] must be 0, got " + std::to_string(offsets[0]) + ".");
        for (uint64_t b = 0; b < B; ++b) {
            if (offsets[b + 1] < offsets[b] || offsets[b + 1] > static_cast<int64_t>(capacity))
                refuseData(std::string(what) + " must not decrease and stay within the " + std::to_string(capacity) +
                           " packed tokens; entry " + std::to_string(b + 1) + " is " + std::to_string(offsets[b + 1]) + ".");
            if (offsets[b + 1] - offsets[b] > static_cast<int64_t>(maxLength))
                refuseData(std::string(what) + ": row " + std::to_string(b) + " holds " + std::to_string(offsets[b + 1] - offsets[b]) +
                           " tokens, more than the sequence length " + std::to_string(maxLength) + ".");
            start[b] = offsets[b];
            length[b] = offsets[b + 1] - offsets[b];
        }
    }

    // Offsets of element d of query i (batch b, head h), of key or value j (key-value head hk).
    uint64_t qAt(uint64_t b, uint64_t h, uint64_t i, uint64_t d) const {
        if (g.ragged) {
            const uint64_t t = static_cast<uint64_t>(qStart[b]) + i;
            return bhsdOffset(g.q, g.qLayout, t / g.q.s, h, t % g.q.s, d);
        }
        return bhsdOffset(g.q, g.qLayout, b, h, i, d);
    }
    uint64_t kvAt(const Bhsd &e, AttentionTensorLayout layout, const std::vector<int64_t> &pages, uint64_t b, uint64_t hk,
                  uint64_t j, uint64_t d) const {
        if (g.ragged) {
            const uint64_t t = static_cast<uint64_t>(kvStart[b]) + j;
            return bhsdOffset(e, layout, t / e.s, hk, t % e.s, d);
        }
        if (g.paged) {
            const int64_t block = pages[b * g.blocksPerSequence + j / g.blockSize];
            return bhsdOffset(e, layout, static_cast<uint64_t>(block), hk, j % g.blockSize, d);
        }
        return bhsdOffset(e, layout, b, hk, j, d);
    }
    uint64_t kAt(uint64_t b, uint64_t hk, uint64_t j, uint64_t d) const { return kvAt(g.k, g.kLayout, pageK, b, hk, j, d); }
    uint64_t vAt(uint64_t b, uint64_t hk, uint64_t j, uint64_t d) const { return kvAt(g.v, g.vLayout, pageV, b, hk, j, d); }
    uint64_t oAt(uint64_t b, uint64_t h, uint64_t i, uint64_t d) const {
        const Bhsd o{g.batch, g.qHeads, g.qLength, g.valueDim};
        if (g.ragged) {
            const uint64_t t = static_cast<uint64_t>(qStart[b]) + i;
            return bhsdOffset(o, g.oLayout, t / o.s, h, t % o.s, d);
        }
        return bhsdOffset(o, g.oLayout, b, h, i, d);
    }
    uint64_t biasAt(uint64_t b, uint64_t h, uint64_t i, uint64_t j) const {
        const std::vector<uint64_t> &s = g.biasShape;
        return (((s[0] == 1 ? 0 : b) * s[1] + (s[1] == 1 ? 0 : h)) * s[2] + (s[2] == 1 ? 0 : i)) * s[3] + (s[3] == 1 ? 0 : j);
    }
};

// ---------------------------------------------------------------- tiled attention
//
// Queries are taken in blocks of kQueryBlock rows (twice that against long key ranges) and keys
// and values streamed past them in blocks of kKeyBlock. A block of scores is one small matrix product held as a tile with a key per row and
// a query per column, softmaxed online down its columns (a running maximum and sum per query) and
// multiplied into the query block's output at once. Nothing of size Sq x Skv is kept: the forward
// pass leaves each query row's log-sum-exp, from which the backward pass recomputes each block of
// probabilities. Blocks that lie wholly outside a causal or sliding-window band are never visited.

constexpr uint64_t kQueryBlock = 64;
constexpr uint64_t kKeyBlock = 128;

// A run of rows of one (batch, head) of q, k, v, o or the upstream gradient, as a strided matrix:
// the tensor itself where its rows are evenly spaced, otherwise gathered into scratch.
template <typename T>
struct RowMatrix {
    const T *data = nullptr;
    uint64_t stride = 0;
    const T *row(uint64_t r) const { return data + r * stride; }
};

enum class AttentionRows { Q, K, V, O };

// rows x columns of `in` (row stride `stride`) written transposed into `out` (columns x rows).
template <typename T>
void transposeInto(const RowMatrix<T> &in, uint64_t rows, uint64_t columns, T *out) {
    for (uint64_t r = 0; r < rows; ++r) {
        const T *row = in.row(r);
        for (uint64_t c = 0; c < columns; ++c)
            out[c * rows + r] = row[c];
    }
}

template <typename T>
class AttentionTiles {
   public:
    AttentionTiles(const AttentionGeometry &g, const AttentionData &data) : _g(g), _data(data), _group(g.qHeads / g.kvHeads) {
        _bottomRight = g.mask == AttentionMaskKind::CAUSAL_BOTTOM_RIGHT || g.mask == AttentionMaskKind::SLIDING_WINDOW_BOTTOM_RIGHT;
        _masked = g.mask != AttentionMaskKind::NONE;
        _window = _masked && g.leftBound > 0;
        _scale = static_cast<T>(g.scale);
    }

    // Element offset of row i of (batch b, head h) in tensor t.
    uint64_t offset(AttentionRows t, uint64_t b, uint64_t h, uint64_t i) const {
        switch (t) {
            case AttentionRows::Q: return _data.qAt(b, h, i, 0);
            case AttentionRows::K: return _data.kAt(b, h, i, 0);
            case AttentionRows::V: return _data.vAt(b, h, i, 0);
            default: return _data.oAt(b, h, i, 0);
        }
    }

    // Rows [first, first + count) of (b, h) of `values` (a whole tensor of `width` columns).
    // With `packed`, rows lying apart are always copied together: rows of one head whose heads sit
    // side by side are a few thousand bytes apart, map to few cache sets, and a head's keys and
    // values, read over and over by the backward pass, would not stay in cache.
    RowMatrix<T> rows(AttentionRows t, const T *values, uint64_t width, uint64_t b, uint64_t h, uint64_t first, uint64_t count,
                      std::vector<T> &scratch, bool packed = false) const {
        const uint64_t start = offset(t, b, h, first);
        if (count <= 1)
            return {values + start, std::max<uint64_t>(width, 1)};
        const uint64_t stride = offset(t, b, h, first + 1) - start;
        // Ragged rows jump once where they cross into the next batch entry; paged rows at every
        // page, in any order.
        if (!_g.paged && stride >= width && (!packed || stride == width) &&
            offset(t, b, h, first + count - 1) == start + (count - 1) * stride)
            return {values + start, stride};
        scratch.resize(count * width);
        for (uint64_t r = 0; r < count; ++r)
            std::copy_n(values + offset(t, b, h, first + r), width, scratch.data() + r * width);
        return {scratch.data(), std::max<uint64_t>(width, 1)};
    }

    // The keys query row i (of batch b) may see lie in [first, last).
    struct Band {
        int64_t first, last;
    };
    int64_t diagonalOf(uint64_t b, int64_t i) const { return i + (_bottomRight ? _data.kvLength[b] - _data.qLength[b] : 0); }
    Band band(uint64_t b, int64_t i) const {
        int64_t first = 0, last = _data.kvLength[b];
        if (_masked) {
            last = std::clamp<int64_t>(diagonalOf(b, i) + _g.rightBound + 1, 0, last);
            if (_window)
                first = std::clamp<int64_t>(diagonalOf(b, i) - _g.leftBound + 1, 0, last);
        }
        return {first, last};
    }
    // The keys any query row of [i0, i0 + m) sees.
    Band blockBand(uint64_t b, uint64_t i0, uint64_t m) const {
        const Band top = band(b, static_cast<int64_t>(i0)), bottom = band(b, static_cast<int64_t>(i0 + m - 1));
        return {top.first, std::max(top.first, bottom.last)};
    }

    // The first column of a tile of keys from j0 on that a query of [i0, i0 + m) sees: the queries
    // before it lie wholly above the diagonal. A multiple of the vector width, so that the columns
    // from it on run in whole vectors.
    uint64_t firstColumn(uint64_t b, uint64_t j0, uint64_t i0, uint64_t m) const {
        if (!_masked)
            return 0;
        const int64_t first = static_cast<int64_t>(j0) - diagonalOf(b, 0) - _g.rightBound - static_cast<int64_t>(i0);
        return static_cast<uint64_t>(std::clamp<int64_t>(first, 0, static_cast<int64_t>(m))) / 8 * 8;
    }

    // Scores of keys [j0, j0 + n) (the rows of `keys`) against query rows [i0, i0 + m) (`qt`, the
    // query block transposed, D x m) into the n x m tile s: scaled products, the bias, ALiBi, and
    // -infinity outside the band. Only columns [c0, m) are written. Given `columnMaxima`, a tile
    // that the scores are all of (no bias, ALiBi or mask reaches into it) folds each column's
    // maximum into it as it is written, and says so.
    bool scores(uint64_t b, uint64_t h, const RowMatrix<T> &keys, uint64_t j0, uint64_t n, const T *qt, uint64_t i0, uint64_t m,
                const T *bias, T *s, uint64_t c0 = 0, T *columnMaxima = nullptr) const {
        if (columnMaxima && !_g.hasBias && !_g.alibi && within(b, j0, n, i0 + c0, i0 + m - 1)) {
            attentionTileProductWithColumnMaxima(n, m - c0, _g.headDim, _scale, keys.data, keys.stride, 1, qt + c0, m, s + c0, m,
                                                 columnMaxima + c0);
            return true;
        }
        attentionTileProduct(n, m - c0, _g.headDim, _scale, keys.data, keys.stride, 1, qt + c0, m, s + c0, m, false);
        if (_g.hasBias) {
            const uint64_t step = _g.biasShape[3] == 1 ? 0 : 1;
            for (uint64_t c = c0; c < m; ++c) {
                const T *biasRow = bias + _data.biasAt(b, h, i0 + c, 0) + step * j0;
                for (uint64_t r = 0; r < n; ++r)
                    s[r * m + c] += biasRow[r * step];
            }
        }
        if (_g.alibi) {
            const T slope = static_cast<T>(_data.slopes[h]);
            for (uint64_t r = 0; r < n; ++r)
                for (uint64_t c = c0; c < m; ++c)
                    s[r * m + c] -= slope * static_cast<T>(diagonalOf(b, static_cast<int64_t>(i0 + c)) - static_cast<int64_t>(j0 + r));
        }
        if (!_masked)
            return false;
        // Key j is seen by the queries i with j <= diagonal(i) + right and, in a window,
        // j > diagonal(i) - left.
        const int64_t shift = diagonalOf(b, 0), first = static_cast<int64_t>(i0);
        for (uint64_t r = 0; r < n; ++r) {
            const int64_t j = static_cast<int64_t>(j0 + r);
            const int64_t from = std::clamp<int64_t>(j - shift - _g.rightBound - first, static_cast<int64_t>(c0), static_cast<int64_t>(m));
            const int64_t to = _window ? std::clamp<int64_t>(j - shift + _g.leftBound - first, from, static_cast<int64_t>(m))
                                       : static_cast<int64_t>(m);
            T *row = s + r * m;
            std::fill(row + c0, row + from, -std::numeric_limits<T>::infinity());
            std::fill(row + to, row + m, -std::numeric_limits<T>::infinity());
        }
        return false;
    }

    // Whether queries first..last all see keys [j0, j0 + n).
    bool within(uint64_t b, uint64_t j0, uint64_t n, uint64_t first, uint64_t last) const {
        if (!_masked)
            return true;
        const int64_t lastKey = static_cast<int64_t>(j0 + n) - 1;
        if (lastKey > diagonalOf(b, static_cast<int64_t>(first)) + _g.rightBound)
            return false;
        return !_window || static_cast<int64_t>(j0) > diagonalOf(b, static_cast<int64_t>(last)) - _g.leftBound;
    }

    // Multiplies each probability of the n x m tile by its dropout factor, 1 / (1 - p) or 0 for a
    // dropped one: the same Philox draw per (b, h, i, j) in the forward and the backward pass.
    void applyDropout(uint64_t b, uint64_t h, uint64_t j0, uint64_t n, uint64_t i0, uint64_t m, T *tile, uint64_t c0 = 0) const {
        const T keepScale = static_cast<T>(1.0 / (1.0 - _g.dropoutProbability));
        const float threshold = static_cast<float>(_g.dropoutProbability);
        for (uint64_t c = c0; c < m; ++c) {
            const uint64_t rowCounter = _data.counterOffset + ((b * _g.qHeads + h) * _g.qLength + i0 + c) * _g.kvLength + j0;
            for (uint64_t r = 0; r < n; ++r) {
                const float uniform = Philox::toUnitFloat(Philox::generate(_data.seed, rowCounter + r)[0]);
                tile[r * m + c] *= uniform >= threshold ? keepScale : T(0);
            }
        }
    }

    const AttentionGeometry &_g;
    const AttentionData &_data;
    uint64_t _group;
    bool _bottomRight = false, _masked = false, _window = false;
    T _scale = 1;
};

// After a block's scores, given in `shift` each column's maximum of the earlier maximum and the
// tile: each query's new running maximum, the factor its earlier sum and output shrink by, and the
// shift its exponentials take (0 while it has seen no key, whose scores are all -infinity and so
// exponentiate to 0).
template <typename T>
void rescaleRunningSums(uint64_t m, T *maxima, T *sums, T *correction, T *shift) {
    constexpr T lowest = -std::numeric_limits<T>::infinity();
    for (uint64_t c = 0; c < m; ++c) {
        const T maximum = shift[c];
        correction[c] = maximum == lowest ? T(1) : std::exp(maxima[c] - maximum);
        sums[c] *= correction[c];
        maxima[c] = maximum;
        if (maximum == lowest)
            shift[c] = 0;
    }
}

// One online softmax step over an n x m tile whose rows lie `ld` apart: the running maxima and sums
// rescaled, the tile exponentiated in place and summed into `sums`.
template <typename T>
void onlineSoftmaxStep(T *s, uint64_t n, uint64_t m, T *maxima, T *sums, T *correction, T *shift, uint64_t ld) {
    std::copy_n(maxima, m, shift);
    attentionColumnMaxima(s, n, m, ld, shift);
    rescaleRunningSums(m, maxima, sums, correction, shift);
    attentionExponentiateColumns(s, n, m, ld, shift, sums);
}

// Rows [first, last) of a score tile, of which only the queries from `column` on see any key.
struct TileRows {
    uint64_t first, last, column;
};
// A tile that crosses the diagonal of a causal mask is taken a few rows at a time, each from the
// first query that sees one of its keys: the scores, exponentials and products of the triangle no
// query sees are never computed. A multiple of six, the height of a product block.
constexpr uint64_t kDiagonalRows = 24;

// A thread's buffers for the forward pass's query blocks, kept from one run to the next (a run
// would otherwise allocate and clear them for every chunk of its blocks): every tile is written
// before it is read, so nothing needs clearing.
template <typename T>
struct ForwardScratch {
    std::vector<T> qScratch, kScratch, vScratch, keyBlock, qt, s, acc, maxima, sums, correction, shift, lse;
    static ForwardScratch &ofThisThread(uint64_t D, uint64_t Dv, uint64_t rows) {
        thread_local ForwardScratch w;
        w.qt.resize(D * rows);
        w.s.resize(kKeyBlock * rows);
        w.acc.resize(rows * Dv);
        for (std::vector<T> *row : {&w.maxima, &w.sums, &w.correction, &w.shift, &w.lse})
            row->resize(rows);
        return w;
    }
};

template <typename T>
void attentionForward(const AttentionGeometry &g, const AttentionData &data, const std::vector<DenseOperand> &operands,
                      const DenseOperand &out, const DenseOperand &logSumExp, const RunContext &context) {
    const AttentionTiles<T> tiles(g, data);
    auto view = [&](int index) {
        return LaneView<T>(context.buffers[operands[index].buffer], operands[index].dtype, product(operands[index].shape));
    };
    const LaneView<T> q = view(0), k = view(1), v = view(2);
    std::optional<LaneView<T>> bias;
    if (g.hasBias)
        bias.emplace(view(data.ops.bias));
    void *output = context.buffers[out.buffer];
    // Rows no query reaches (padding, rows between ragged sequences) read as zeros.
    if (g.padding || g.ragged || g.paged)
        std::memset(output, 0, static_cast<size_t>(product(out.shape) * TensorDescriptor::getElementSizeInBytes(out.dtype)));
    const uint64_t D = g.headDim, Dv = g.valueDim;
    // Long key ranges take query blocks twice as tall: each block streams every key and value row
    // past it once, and taller blocks halve that traffic.
    const uint64_t queryBlock = g.kvLength >= 2048 ? 2 * kQueryBlock : kQueryBlock;
    const uint64_t queryBlocks = (g.qLength + queryBlock - 1) / queryBlock;
    using Scratch = ForwardScratch<T>;
    // Query rows [i0, i0 + queryBlock) of head h; `head` holds the key and value rows of its key-value
    // head gathered together, or null to read them from the tensors.
    auto queryBlockRows = [&](uint64_t b, uint64_t h, uint64_t i0, Scratch &w, const std::pair<const T *, const T *> *head) {
        const uint64_t Lq = static_cast<uint64_t>(data.qLength[b]), hk = h / tiles._group;
        // Rows past the query length have no scores: their log-sum-exp is that of nothing.
        const uint64_t m = i0 < Lq ? std::min(queryBlock, Lq - i0) : 0, rows = std::min(queryBlock, g.qLength - i0);
        const uint64_t lseRow = (b * g.qHeads + h) * g.qLength + i0;
        std::fill(w.lse.begin(), w.lse.end(), -std::numeric_limits<T>::infinity());
        if (m == 0) {
            storeRun<T>(context.buffers[logSumExp.buffer], logSumExp.dtype, lseRow, rows, w.lse.data(), false);
            return;
        }
        const auto keys = tiles.blockBand(b, i0, m);
        std::fill(w.acc.begin(), w.acc.begin() + m * Dv, T(0));
        std::fill(w.maxima.begin(), w.maxima.end(), -std::numeric_limits<T>::infinity());
        std::fill(w.sums.begin(), w.sums.end(), T(0));
        if (keys.last > keys.first) {
            const uint64_t j0 = static_cast<uint64_t>(keys.first), count = static_cast<uint64_t>(keys.last) - j0;
            // The block's queries copied together first when they lie apart: whole-row copies keep many
            // cache misses in flight, where the transposition would wait on each row in turn.
            transposeInto(tiles.rows(AttentionRows::Q, q.get(), D, b, h, i0, m, w.qScratch, true), m, D, w.qt.data());
            // Rows from key j0 on.
            const RowMatrix<T> km = head ? RowMatrix<T>{head->first + j0 * D, D}
                                         : tiles.rows(AttentionRows::K, k.get(), D, b, hk, j0, count, w.kScratch);
            const RowMatrix<T> vm = head ? RowMatrix<T>{head->second + j0 * Dv, Dv}
                                         : tiles.rows(AttentionRows::V, v.get(), Dv, b, hk, j0, count, w.vScratch);
            for (uint64_t jb = j0; jb < static_cast<uint64_t>(keys.last); jb += kKeyBlock) {
                const uint64_t n = std::min(kKeyBlock, static_cast<uint64_t>(keys.last) - jb);
                RowMatrix<T> block{km.row(jb - j0), km.stride};
                if (block.stride != D) {
                    // The block's keys together, so they stay in cache while every query reads them.
                    w.keyBlock.resize(n * D);
                    for (uint64_t r = 0; r < n; ++r)
                        std::copy_n(block.row(r), D, w.keyBlock.data() + r * D);
                    block = {w.keyBlock.data(), D};
                }
                // Queries before column c0 see none of these keys and keep what they have.
                const uint64_t c0 = tiles.firstColumn(b, jb, i0, m);
                TileRows parts[kKeyBlock / kDiagonalRows + 1];
                uint64_t count = 0;
                if (tiles.within(b, jb, n, i0 + c0, i0 + m - 1)) {
                    parts[count++] = {0, n, c0};
                } else {
                    for (uint64_t r0 = 0; r0 < n; r0 += kDiagonalRows) {
                        const uint64_t column = std::max(c0, tiles.firstColumn(b, jb + r0, i0, m));
                        if (column < m)
                            parts[count++] = {r0, std::min(n, r0 + kDiagonalRows), column};
                    }
                }
                T *s = w.s.data();
                std::copy_n(w.maxima.data() + c0, m - c0, w.shift.data() + c0);
                const T *biasData = bias ? bias->get() : nullptr;
                bool folded = false;
                if (count == 1 && parts[0].first == 0 && parts[0].last == n)
                    folded = tiles.scores(b, h, block, jb, n, w.qt.data(), i0, m, biasData, s, c0, w.shift.data());
                else
                    for (uint64_t e = 0; e < count; ++e)
                        tiles.scores(b, h, RowMatrix<T>{block.row(parts[e].first), block.stride}, jb + parts[e].first,
                                     parts[e].last - parts[e].first, w.qt.data(), i0, m, biasData, s + parts[e].first * m, parts[e].column);
                if (!folded)
                    for (uint64_t e = 0; e < count; ++e)
                        attentionColumnMaxima(s + parts[e].first * m + parts[e].column, parts[e].last - parts[e].first, m - parts[e].column,
                                              m, w.shift.data() + parts[e].column);
                rescaleRunningSums(m - c0, w.maxima.data() + c0, w.sums.data() + c0, w.correction.data() + c0, w.shift.data() + c0);
                for (uint64_t e = 0; e < count; ++e)
                    attentionExponentiateColumns(s + parts[e].first * m + parts[e].column, parts[e].last - parts[e].first,
                                                 m - parts[e].column, m, w.shift.data() + parts[e].column, w.sums.data() + parts[e].column);
                for (uint64_t c = c0; c < m; ++c)
                    if (w.correction[c] != T(1))
                        for (uint64_t d = 0; d < Dv; ++d)
                            w.acc[c * Dv + d] *= w.correction[c];
                for (uint64_t e = 0; e < count; ++e) {
                    const auto [first, last, column] = parts[e];
                    if (g.dropout)
                        tiles.applyDropout(b, h, jb + first, last - first, i0, m, s + first * m, column);
                    // O += P V, P being the tile read transposed.
                    attentionTileProduct(m - column, Dv, last - first, T(1), s + first * m + column, 1, m, vm.row(jb - j0 + first),
                                         vm.stride, w.acc.data() + column * Dv, Dv, true);
                }
            }
        }
        for (uint64_t r = 0; r < m; ++r) {
            // A row that sees no key (all masked, or no keys at all) is zero; a NaN sum stays NaN.
            const T inverse = w.sums[r] != T(0) ? T(1) / w.sums[r] : T(0);
            for (uint64_t d = 0; d < Dv; ++d)
                w.acc[r * Dv + d] *= inverse;
            storeRun<T>(output, out.dtype, tiles.offset(AttentionRows::O, b, h, i0 + r), Dv, w.acc.data() + r * Dv, false);
            if (w.sums[r] != T(0))
                w.lse[r] = w.maxima[r] + std::log(w.sums[r]);
        }
        storeRun<T>(context.buffers[logSumExp.buffer], logSumExp.dtype, lseRow, rows, w.lse.data(), false);
    };
    // Heads side by side put a head's key and value rows H x D apart: every query block would gather
    // the ones it reads again. With many query blocks per key-value head, the heads go one at a time
    // instead, each gathered once into rows the blocks share (a head's worth of memory, not a copy of
    // the tensors). That costs a gathering pass and a wait of the whole pool per head, which only
    // long runs of blocks per thread repay: at 16 blocks a head (sequence 2048) the blocks of every
    // head in one pass, each copying the rows it reads, take about a tenth less time on 8 threads,
    // and as long on 2; at 64 (sequence 8192) the heads one at a time take a tenth less on 2.
    const uint64_t blocksPerHead = tiles._group * queryBlocks;
    // A query block's work: its scores and their weighted values against every key, and an exp per score.
    const double blockWork = static_cast<double>(std::min(queryBlock, g.qLength) * g.kvLength) *
                             (ElementCost::kMultiplyAdd * static_cast<double>(D + Dv) + ElementCost::kTranscendental);
    const bool strided = g.kvHeads > 1 && (g.kLayout == AttentionTensorLayout::BSHD || g.vLayout == AttentionTensorLayout::BSHD);
    if (strided && !g.paged && !g.ragged && blocksPerHead >= std::max<uint64_t>(32, 4 * getComputeThreadCount())) {
        std::vector<T> keysOfHead(g.kvLength * D), valuesOfHead(g.kvLength * Dv);
        const std::pair<const T *, const T *> head{keysOfHead.data(), valuesOfHead.data()};
        for (uint64_t b = 0; b < g.batch; ++b)
            for (uint64_t hk = 0; hk < g.kvHeads; ++hk) {
                const uint64_t Lkv = static_cast<uint64_t>(data.kvLength[b]);
                parallelForWork(Lkv, ElementCost::kMove * static_cast<double>(D + Dv), [&](uint64_t first, uint64_t last) {
                    for (uint64_t j = first; j < last; ++j) {
                        std::copy_n(k.get() + data.kAt(b, hk, j, 0), D, keysOfHead.data() + j * D);
                        std::copy_n(v.get() + data.vAt(b, hk, j, 0), Dv, valuesOfHead.data() + j * Dv);
                    }
                });
                parallelForWork(blocksPerHead, blockWork, [&](uint64_t begin, uint64_t end) {
                    Scratch &w = Scratch::ofThisThread(D, Dv, queryBlock);
                    for (uint64_t task = begin; task < end; ++task) {
                        // The last (under a causal mask the heaviest) query blocks first.
                        const uint64_t h = hk * tiles._group + task % tiles._group;
                        queryBlockRows(b, h, (queryBlocks - 1 - task / tiles._group) * queryBlock, w, &head);
                    }
                });
            }
        return;
    }
    parallelForWork(g.batch * g.qHeads * queryBlocks, blockWork, [&](uint64_t begin, uint64_t end) {
        Scratch &w = Scratch::ofThisThread(D, Dv, queryBlock);
        for (uint64_t task = begin; task < end; ++task) {
            // The last query blocks first, every head's before the next row of blocks: under a causal
            // mask they see the most keys, so the pool's chunks go from heavy to light and end even.
            const uint64_t heads = g.batch * g.qHeads, bh = task % heads;
            queryBlockRows(bh / g.qHeads, bh % g.qHeads, (queryBlocks - 1 - task / heads) * queryBlock, w, nullptr);
        }
    });
}

template <typename T>
void attentionBackward(const AttentionGeometry &g, const AttentionData &data, const std::vector<DenseOperand> &operands,
                       const std::vector<DenseOperand> &outs, const RunContext &context) {
    const AttentionTiles<T> tiles(g, data);
    auto view = [&](int index) {
        return LaneView<T>(context.buffers[operands[index].buffer], operands[index].dtype, product(operands[index].shape));
    };
    const LaneView<T> dO = view(0), q = view(1), k = view(2), v = view(3), o = view(4);
    // The forward pass's log-sum-exp per query row, where the graph hands it over; otherwise each
    // row's is recomputed from its scores.
    std::optional<LaneView<T>> savedLse;
    if (static_cast<int>(operands.size()) > 5 + data.ops.count)
        savedLse.emplace(view(5 + data.ops.count));
    std::optional<LaneView<T>> bias;
    if (g.hasBias)
        bias.emplace(view(data.ops.bias));
    const uint64_t D = g.headDim, Dv = g.valueDim, group = tiles._group, Skv = g.kvLength;
    if (g.padding || g.ragged)
        for (int index = 0; index < 3; ++index)
            std::memset(context.buffers[outs[index].buffer], 0,
                        static_cast<size_t>(product(outs[index].shape) * TensorDescriptor::getElementSizeInBytes(outs[index].dtype)));
    const bool biasGradient = outs.size() == 4;
    std::vector<T> dScores(biasGradient ? g.batch * g.qHeads * g.qLength * g.kvLength : 0, T(0));
    // A task takes one key-value head with the query heads of its group that read it, so the key
    // and value gradients it sums are its own. Where that leaves too few tasks for the pool, a
    // group is split: each part sums into its own rows, added up in a fixed order afterwards, so
    // the result never depends on the thread count.
    uint64_t splits = 1;
    while (splits < group && g.batch * g.kvHeads * splits < 2 * getComputeThreadCount())
        ++splits;
    while (group % splits != 0)
        ++splits;
    const uint64_t headsPerTask = group / splits;
    std::vector<T> dkParts(splits > 1 ? g.batch * g.kvHeads * splits * Skv * D : 0),
        dvParts(splits > 1 ? g.batch * g.kvHeads * splits * Skv * Dv : 0);
    auto storeRows = [&](const DenseOperand &target, AttentionRows tensor, uint64_t b, uint64_t h, uint64_t rows, uint64_t width,
                         const T *values) {
        for (uint64_t r = 0; r < rows; ++r)
            storeRun<T>(context.buffers[target.buffer], target.dtype, tiles.offset(tensor, b, h, r), width, values + r * width, false);
    };
    // A task's work: its heads' scores recomputed, then the gradients of the scores, queries, keys and values.
    const double taskWork = static_cast<double>(headsPerTask * g.qLength * Skv) *
                            (2.5 * ElementCost::kMultiplyAdd * static_cast<double>(D + Dv) + ElementCost::kTranscendental);
    parallelForWork(g.batch * g.kvHeads * splits, taskWork, [&](uint64_t begin, uint64_t end) {
        std::vector<T> qScratch, kScratch, vScratch, dOScratch, oScratch, dkOwn, dvOwn;
        std::vector<T> qt(D * kQueryBlock), dOt(Dv * kQueryBlock), s(kKeyBlock * kQueryBlock), dp(kKeyBlock * kQueryBlock),
            kept(kKeyBlock * kQueryBlock), dq(kQueryBlock * D), lse(kQueryBlock), shift(kQueryBlock), rowDot(kQueryBlock),
            sums(kQueryBlock), correction(kQueryBlock);
        for (uint64_t task = begin; task < end; ++task) {
            const uint64_t b = task / (g.kvHeads * splits), hk = task / splits % g.kvHeads, part = task % splits;
            const uint64_t Lq = static_cast<uint64_t>(data.qLength[b]), Lkv = static_cast<uint64_t>(data.kvLength[b]);
            T *dk = splits > 1 ? dkParts.data() + task * Skv * D : (dkOwn.assign(Lkv * D, T(0)), dkOwn.data());
            T *dv = splits > 1 ? dvParts.data() + task * Skv * Dv : (dvOwn.assign(Lkv * Dv, T(0)), dvOwn.data());
            const RowMatrix<T> km = tiles.rows(AttentionRows::K, k.get(), D, b, hk, 0, Lkv, kScratch, true);
            const RowMatrix<T> vm = tiles.rows(AttentionRows::V, v.get(), Dv, b, hk, 0, Lkv, vScratch, true);
            // Each query head of the task, a block of queries at a time.
            for (uint64_t h = hk * group + part * headsPerTask; h < hk * group + (part + 1) * headsPerTask; ++h) {
                for (uint64_t i0 = 0; i0 < Lq; i0 += kQueryBlock) {
                    const uint64_t m = std::min(kQueryBlock, Lq - i0);
                    const auto keys = tiles.blockBand(b, i0, m);
                    std::fill(dq.begin(), dq.begin() + m * D, T(0));
                    if (keys.last > keys.first) {
                        const RowMatrix<T> qm = tiles.rows(AttentionRows::Q, q.get(), D, b, h, i0, m, qScratch);
                        const RowMatrix<T> dOm = tiles.rows(AttentionRows::O, dO.get(), Dv, b, h, i0, m, dOScratch);
                        const RowMatrix<T> om = tiles.rows(AttentionRows::O, o.get(), Dv, b, h, i0, m, oScratch);
                        transposeInto(qm, m, D, qt.data());
                        transposeInto(dOm, m, Dv, dOt.data());
                        auto blocks = [&](auto &&body) {
                            for (uint64_t jb = static_cast<uint64_t>(keys.first); jb < static_cast<uint64_t>(keys.last); jb += kKeyBlock) {
                                const uint64_t n = std::min(kKeyBlock, static_cast<uint64_t>(keys.last) - jb);
                                const RowMatrix<T> block{km.row(jb), km.stride};
                                tiles.scores(b, h, block, jb, n, qt.data(), i0, m, bias ? bias->get() : nullptr, s.data());
                                body(jb, n);
                            }
                        };
                        if (savedLse) {
                            std::copy_n(savedLse->get() + (b * g.qHeads + h) * g.qLength + i0, m, lse.begin());
                        } else {
                            // Without it, each row's log-sum-exp is recomputed block by block as the forward pass did.
                            std::fill(lse.begin(), lse.end(), -std::numeric_limits<T>::infinity());
                            std::fill(sums.begin(), sums.end(), T(0));
                            blocks([&](uint64_t, uint64_t n) {
                                onlineSoftmaxStep(s.data(), n, m, lse.data(), sums.data(), correction.data(), shift.data(), m);
                            });
                            for (uint64_t r = 0; r < m; ++r)
                                lse[r] = sums[r] != T(0) ? lse[r] + std::log(sums[r]) : -std::numeric_limits<T>::infinity();
                        }
                        for (uint64_t r = 0; r < m; ++r) {
                            // Rows that see no key (log-sum-exp -infinity) take no gradient: shifting
                            // them by +infinity makes every probability 0.
                            shift[r] = lse[r] == -std::numeric_limits<T>::infinity() ? std::numeric_limits<T>::infinity() : lse[r];
                            T dot = 0;
                            for (uint64_t d = 0; d < Dv; ++d)
                                dot += dOm.row(r)[d] * om.row(r)[d];
                            rowDot[r] = dot;
                        }
                        blocks([&](uint64_t jb, uint64_t n) {
                            attentionExponentiateColumns(s.data(), n, m, m, shift.data(), static_cast<T *>(nullptr));
                            // dP = dO V^T, held transposed like the scores: V dO^T.
                            attentionTileProduct(n, m, Dv, T(1), vm.row(jb), vm.stride, 1, dOt.data(), m, dp.data(), m, false);
                            // With dropout, dV takes the kept probabilities and dP the same factors.
                            const T *weights = s.data();
                            if (g.dropout) {
                                std::fill(kept.begin(), kept.begin() + n * m, T(1));
                                tiles.applyDropout(b, h, jb, n, i0, m, kept.data());
                                for (uint64_t e = 0; e < n * m; ++e) {
                                    dp[e] *= kept[e];
                                    kept[e] *= s[e];
                                }
                                weights = kept.data();
                            }
                            attentionTileProduct(n, Dv, m, T(1), weights, m, 1, dOm.data, dOm.stride, dv + jb * Dv, Dv, true);
                            // dS = P (dP - rowDot), into dp.
                            for (uint64_t r = 0; r < n; ++r) {
                                T *dsRow = dp.data() + r * m;
                                const T *pRow = s.data() + r * m;
                                for (uint64_t c = 0; c < m; ++c)
                                    dsRow[c] = pRow[c] * (dsRow[c] - rowDot[c]);
                            }
                            if (biasGradient)
                                for (uint64_t r = 0; r < n; ++r)
                                    for (uint64_t c = 0; c < m; ++c)
                                        dScores[((b * g.qHeads + h) * g.qLength + i0 + c) * g.kvLength + jb + r] = dp[r * m + c];
                            attentionTileProduct(n, D, m, tiles._scale, dp.data(), m, 1, qm.data, qm.stride, dk + jb * D, D, true);
                            attentionTileProduct(m, D, n, tiles._scale, dp.data(), 1, m, km.row(jb), km.stride, dq.data(), D, true);
                        });
                    }
                    for (uint64_t r = 0; r < m; ++r)
                        storeRun<T>(context.buffers[outs[0].buffer], outs[0].dtype, tiles.offset(AttentionRows::Q, b, h, i0 + r), D,
                                    dq.data() + r * D, false);
                }
            }
            if (splits == 1) {
                storeRows(outs[1], AttentionRows::K, b, hk, Lkv, D, dk);
                storeRows(outs[2], AttentionRows::V, b, hk, Lkv, Dv, dv);
            }
        }
    });
    if (splits > 1)
        parallelForWork(g.batch * g.kvHeads, ElementCost::kMove * static_cast<double>(splits * Skv * (D + Dv)), [&](uint64_t begin, uint64_t end) {
            std::vector<T> dk, dv;
            for (uint64_t task = begin; task < end; ++task) {
                const uint64_t b = task / g.kvHeads, hk = task % g.kvHeads, Lkv = static_cast<uint64_t>(data.kvLength[b]);
                dk.assign(Lkv * D, T(0));
                dv.assign(Lkv * Dv, T(0));
                for (uint64_t part = 0; part < splits; ++part) {
                    const uint64_t index = (b * g.kvHeads + hk) * splits + part;
                    const T *headK = dkParts.data() + index * Skv * D, *headV = dvParts.data() + index * Skv * Dv;
                    for (uint64_t e = 0; e < Lkv * D; ++e)
                        dk[e] += headK[e];
                    for (uint64_t e = 0; e < Lkv * Dv; ++e)
                        dv[e] += headV[e];
                }
                storeRows(outs[1], AttentionRows::K, b, hk, Lkv, D, dk.data());
                storeRows(outs[2], AttentionRows::V, b, hk, Lkv, Dv, dv.data());
            }
        });
    if (biasGradient) {
        // The dense score gradient reduced back to the bias's broadcast shape.
        std::vector<T> dBias(product(g.biasShape), T(0));
        for (uint64_t b = 0; b < g.batch; ++b)
            for (uint64_t h = 0; h < g.qHeads; ++h)
                for (uint64_t i = 0; i < g.qLength; ++i)
                    for (uint64_t j = 0; j < g.kvLength; ++j)
                        dBias[data.biasAt(b, h, i, j)] += dScores[((b * g.qHeads + h) * g.qLength + i) * g.kvLength + j];
        storeLane<T>(context.buffers[outs[3].buffer], outs[3].dtype, dBias.data(), dBias.size());
    }
}

class AttentionStage : public PlanStage {
   public:
    explicit AttentionStage(AttentionParameters p) : _p(std::move(p)) {
        kind = _p.backward ? CompiledStageKind::AttentionBackward : CompiledStageKind::Attention;
        for (const DenseOperand &out : _p.outs)
            outputs.push_back(out.buffer);
    }

    void run(const RunContext &context) const override {
        const AttentionGeometry &g = _p.geometry;
        if (_p.backward) {
            AttentionData data(g, _p.operands, 5, context);
            if (_p.computeInDouble)
                attentionBackward<double>(g, data, _p.operands, _p.outs, context);
            else
                attentionBackward<float>(g, data, _p.operands, _p.outs, context);
        } else {
            AttentionData data(g, _p.operands, 3, context);
            if (_p.computeInDouble)
                attentionForward<double>(g, data, _p.operands, _p.outs[0], _p.outs[1], context);
            else
                attentionForward<float>(g, data, _p.operands, _p.outs[0], _p.outs[1], context);
        }
    }

   private:
    AttentionParameters _p;
};

}  // namespace

std::shared_ptr<PlanStage> makeRotaryStage(RotaryParameters parameters) { return std::make_shared<RotaryStage>(std::move(parameters)); }

std::shared_ptr<PlanStage> makeAttentionStage(AttentionParameters parameters) {
    return std::make_shared<AttentionStage>(std::move(parameters));
}

}  // namespace KavoImplementation
