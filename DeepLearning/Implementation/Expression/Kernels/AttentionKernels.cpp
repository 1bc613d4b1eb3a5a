// The InPlaceRope, Attention and AttentionBackward stages.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "DeepLearning/Implementation/Expression/ExpressionNode.h"
#include "DeepLearning/Implementation/Expression/Kernels/KernelSupport.h"
#include "Utilities/Common/ThreadPool.h"
#include "Utilities/Random/Philox.h"

namespace KavoImplementation {

namespace {

// ---------------------------------------------------------------- rotary embedding

class RotaryStage : public PlanStage {
   public:
    // The stage lists a single output, the rotated tensor's buffer; the parameters are moved in
    // and run only reads them.
    explicit RotaryStage(RotaryParameters p) : _p(std::move(p)) {
        kind = CompiledStageKind::InPlaceRope;
        outputs = {_p.out.buffer};
    }

    // Builds the cosine and sine tables for S positions once, then rotates the tensor one
    // D-element row at a time in parallel. The tables are finished before the workers start and
    // are only read after that.
    void run(const RunContext &context) const override {
        const uint64_t D = _p.headDim, R = _p.rotaryDim, half = R / 2, S = _p.sequenceLength;
        // A missing attribute makes at() throw here, before a table is built or any output is
        // written.
        const int64_t offset = _p.attributes.at("position_offset").get<int64_t>();
        const bool interleaved = _p.attributes.at("interleaved").get<bool>(), inverse = _p.attributes.at("inverse").get<bool>();
        // The last position used is offset + S - 1, so offset + S is the position count handed
        // over, not just S.
        RotaryFrequencies frequencies = rotaryFrequencies(_p.attributes, R, offset + static_cast<int64_t>(S));
        // cos and sin per (position, pair), with the attention scale folded in.
        std::vector<double> cosines(S * half), sines(S * half);
        for (uint64_t s = 0; s < S; ++s)
            for (uint64_t i = 0; i < half; ++i) {
                // The angle uses the absolute position: with an offset of 10, the first row of the
                // tensor (s = 0) turns by 10 times the inverse frequency, not by 0.
                const double angle = static_cast<double>(offset + static_cast<int64_t>(s)) * frequencies.inverseFrequencies[i];
                cosines[s * half + i] = std::cos(angle) * frequencies.attentionScale;
                // Inverse flips the sign of the sine alone, which turns each 2x2 rotation into its
                // transpose. The attention scale multiplies both tables in either direction.
                sines[s * half + i] = std::sin(angle) * frequencies.attentionScale * (inverse ? -1.0 : 1.0);
            }
        const uint64_t rows = product(_p.input.shape) / D;
        const void *input = context.buffers[_p.input.buffer];
        void *out = context.buffers[_p.out.buffer];
        // The grain is about 8192 elements, counted in rows: D = 64 gives 128 rows. For D above
        // 8192 the division yields 0, so it is raised to 1.
        Kavo::parallelFor(0, rows, std::max<uint64_t>(1, 8192 / D), [&](uint64_t begin, uint64_t end) {
            std::vector<double> row(D), rotated(D);
            for (uint64_t r = begin; r < end; ++r) {
                // Maps a flat row number to its position: rowsPerPosition consecutive rows share
                // one position, and positions repeat after S of them. With rowsPerPosition = 8 and
                // S = 4, row 19 is at position 2 and row 35 is back at position 0.
                const uint64_t s = (r / _p.rowsPerPosition) % S;
                loadRun<double>(input, _p.input.dtype, r * D, D, row.data());
                // Copying the whole row lets elements from R to D - 1 pass through unrotated. It
                // also keeps the original values in row, which both lines of the rotation below
                // must read; the input may therefore share its buffer with the output.
                rotated = row;
                for (uint64_t i = 0; i < half; ++i) {
                    // Selects the two elements that form pair i. For R = 4, interleaved pairs are
                    // (0, 1) and (2, 3), while the split form pairs (0, 2) and (1, 3).
                    const uint64_t a = interleaved ? 2 * i : i, b = interleaved ? 2 * i + 1 : i + half;
                    const double c = cosines[s * half + i], sn = sines[s * half + i];
                    rotated[a] = row[a] * c - row[b] * sn;
                    rotated[b] = row[b] * c + row[a] * sn;
                }
                // Rounds to single precision before the store, so unless the stage computes in
                // double the output type is converted from a float value.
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

// The value passes through double, which holds integers exactly up to 2^53 in magnitude.
int64_t readInteger(const void *data, DataType dtype, uint64_t index) { return static_cast<int64_t>(loadElement<double>(data, dtype, index)); }

// Everything a forward or backward pass reads, as doubles, with data-dependent indices checked.
struct AttentionData {
    // Held by reference, so the geometry must outlive this object; the stage passes its own member
    // and keeps the object local to one run.
    const AttentionGeometry &g;
    AttentionOperands ops;
    std::vector<double> q, k, v, bias;
    // Without padding or ragged input, starts are 0 and lengths are the full extents. Padding
    // replaces the lengths, and ragged offsets replace both starts and lengths, so later loops
    // need only these four vectors.
    std::vector<int64_t> qLength, kvLength, qStart, kvStart;  // per batch entry
    // Row-major tables of blocksPerSequence entries per batch entry, holding the cache block for
    // each stretch of blockSize keys or values.
    std::vector<int64_t> pageK, pageV;
    uint64_t seed = 0, counterOffset = 0;
    std::vector<double> slopes;

    // `first` is the index of the first optional operand, `qIndex` that of q.
    AttentionData(const AttentionGeometry &geometry, const std::vector<DenseOperand> &operands, int first, int qIndex,
                  const RunContext &context)
        : g(geometry) {
        // Turns the geometry's flags into operand positions, counted from `first`, so an index in
        // ops is meaningful only when its flag is set.
        ops = attentionOperands(nlohmann::json{{"has_bias", g.hasBias}, {"padding_mask", g.padding}, {"ragged", g.ragged},
                                               {"paged", g.paged}, {"dropout", g.dropout}},
                                first);
        auto load = [&](const DenseOperand &operand) {
            std::vector<double> values(product(operand.shape));
            loadRun<double>(context.buffers[operand.buffer], operand.dtype, 0, values.size(), values.data());
            return values;
        };
        q = load(operands[qIndex]);
        k = load(operands[qIndex + 1]);
        v = load(operands[qIndex + 2]);
        if (g.hasBias)
            bias = load(operands[ops.bias]);
        const uint64_t B = g.batch;
        // These defaults must come before the padding and ragged sections, which overwrite them,
        // and before the page check, which reads kvLength.
        qLength.assign(B, static_cast<int64_t>(g.qLength));
        kvLength.assign(B, static_cast<int64_t>(g.kvLength));
        qStart.assign(B, 0);
        kvStart.assign(B, 0);
        // Lengths are data, so they can be checked only at run time. A length of 0 is accepted: no
        // query rows are then computed, or no key is visible. Anything above the extent would
        // index past the per-row vectors, which are sized by it.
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
            // The capacity is the number of tokens the packed tensor can hold, its batch extent
            // times its sequence extent; the separate length limit applies to each single row.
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
                    // With blockSize = 16 and kvLength = 20, blocks 0 and 1 start at 0 and 16 and
                    // are checked, while block 2 starts at 32 and may hold any number.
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

    // Converts B + 1 offsets into B starts and lengths: offsets 0, 3, 5 give starts 0, 3 and
    // lengths 3, 2. Equal neighbours describe an empty row. The caller must already have sized
    // both vectors to B, since B is taken from start.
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
            // Rejecting a decrease first guarantees that the difference used below is not
            // negative. Together with the zero first entry, it also keeps each start within the
            // packed tokens.
            if (offsets[b + 1] < offsets[b] || offsets[b + 1] > static_cast<int64_t>(capacity))
                refuseData(std::string(what) + " must not decrease and stay within the " + std::to_string(capacity) +
                           " packed tokens; entry " + std::to_string(b + 1) + " is " + std::to_string(offsets[b + 1]) + ".");
            // Fitting the packed tensor is not enough: a row longer than the sequence length would
            // overrun the vectors that are sized by that length.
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
            // Ragged tokens run on across batch boundaries, so the token number is split again by
            // the tensor's sequence extent. With an extent of 8, start 6 and i = 3, token 9 lies
            // in batch 1, slot 1.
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
            // The table entry takes the place of the batch index and the remainder that of the
            // sequence index. With blockSize = 16, j = 20 uses the sequence's entry 1 and slot 4
            // of the block named there.
            const int64_t block = pages[b * g.blocksPerSequence + j / g.blockSize];
            return bhsdOffset(e, layout, static_cast<uint64_t>(block), hk, j % g.blockSize, d);
        }
        return bhsdOffset(e, layout, b, hk, j, d);
    }
    uint64_t kAt(uint64_t b, uint64_t hk, uint64_t j, uint64_t d) const { return kvAt(g.k, g.kLayout, pageK, b, hk, j, d); }
    uint64_t vAt(uint64_t b, uint64_t hk, uint64_t j, uint64_t d) const { return kvAt(g.v, g.vLayout, pageV, b, hk, j, d); }
    uint64_t oAt(uint64_t b, uint64_t h, uint64_t i, uint64_t d) const {
        // The output has the queries' batch, heads and length but the values' width, so its
        // offsets need extents of their own. Ragged output rows start at the same token numbers as
        // the queries.
        const Bhsd o{g.batch, g.qHeads, g.qLength, g.valueDim};
        if (g.ragged) {
            const uint64_t t = static_cast<uint64_t>(qStart[b]) + i;
            return bhsdOffset(o, g.oLayout, t / o.s, h, t % o.s, d);
        }
        return bhsdOffset(o, g.oLayout, b, h, i, d);
    }
    // Row-major offset into the bias, with each axis of extent 1 pinned to index 0. For shape {1,
    // 1, 4, 6}, i = 2 and j = 3 give 2 * 6 + 3 = 15 for every batch and head.
    uint64_t biasAt(uint64_t b, uint64_t h, uint64_t i, uint64_t j) const {
        const std::vector<uint64_t> &s = g.biasShape;
        return (((s[0] == 1 ? 0 : b) * s[1] + (s[1] == 1 ? 0 : h)) * s[2] + (s[2] == 1 ? 0 : i)) * s[3] + (s[3] == 1 ? 0 : j);
    }

    // Softmax probabilities of one query row over its keys (0 for masked keys), and each key's
    // dropout factor (0 or 1 / (1 - p)). Returns false when no key is visible.
    bool row(uint64_t b, uint64_t h, uint64_t i, std::vector<double> &p, std::vector<double> &keep) const {
        // Consecutive query heads share one key-value head: with 8 query heads and 2 key-value
        // heads, heads 4 to 7 use key-value head 1.
        const uint64_t hk = h / (g.qHeads / g.kvHeads);
        const int64_t L = kvLength[b];
        // The key index aligned with query i. Bottom-right masks line up the last valid query with
        // the last valid key: for 2 queries and 5 keys, query 0 sits at 3 and query 1 at 4. Other
        // masks use i itself. The actual lengths of the batch entry count here, not the padded
        // extents.
        const int64_t diagonal = static_cast<int64_t>(i) + (g.mask == AttentionMaskKind::CAUSAL_BOTTOM_RIGHT ||
                                                                    g.mask == AttentionMaskKind::SLIDING_WINDOW_BOTTOM_RIGHT
                                                                ? L - qLength[b]
                                                                : 0);
        // Both vectors are reset because callers reuse them from row to row; entries from L
        // onwards keep a probability of 0.
        p.assign(g.kvLength, 0.0);
        keep.assign(g.kvLength, 1.0);
        double maximum = -std::numeric_limits<double>::infinity();
        std::vector<bool> visible(g.kvLength, false);
        for (int64_t j = 0; j < L; ++j) {
            if (g.mask != AttentionMaskKind::NONE) {
                // A visible key satisfies diagonal - leftBound < j <= diagonal + rightBound, and a
                // leftBound of 0 or less means no left limit. With diagonal 5, leftBound 3 and
                // rightBound 0, keys 3, 4 and 5 remain.
                if (j > diagonal + g.rightBound || (g.leftBound > 0 && j <= diagonal - g.leftBound))
                    continue;
            }
            double score = 0.0;
            for (uint64_t d = 0; d < g.headDim; ++d)
                score += q[qAt(b, h, i, d)] * k[kAt(b, hk, static_cast<uint64_t>(j), d)];
            score *= g.scale;
            // The bias is added after scaling, which is why the backward pass takes its gradient
            // without the scale factor.
            if (g.hasBias)
                score += bias[biasAt(b, h, i, static_cast<uint64_t>(j))];
            // The penalty grows linearly with the distance from the aligned key, at a slope chosen
            // per query head.
            if (g.alibi)
                score -= slopes[h] * static_cast<double>(diagonal - j);
            p[j] = score;
            visible[j] = true;
            maximum = std::max(maximum, score);
        }
        // The maximum stays at minus infinity if every key was skipped or every score is itself
        // minus infinity, as a bias can cause. Going on would divide by a zero total; callers must
        // not use p after a false return.
        if (maximum == -std::numeric_limits<double>::infinity())
            return false;
        double total = 0.0;
        for (int64_t j = 0; j < L; ++j)
            if (visible[j]) {
                // Subtracting the maximum makes the largest term exp(0) = 1, so finite scores
                // cannot overflow and the total is at least 1. Scores 1000 and 999 become 1 and
                // about 0.368, hence about 0.731 and 0.269.
                p[j] = std::exp(p[j] - maximum);
                total += p[j];
            } else {
                p[j] = 0.0;
            }
        for (int64_t j = 0; j < L; ++j)
            p[j] /= total;
        if (g.dropout) {
            // Surviving keys are scaled up to preserve the expected weight: a probability of 0.25
            // gives a factor of about 1.333. The row is not normalized again after dropping.
            const double scale = 1.0 / (1.0 - g.dropoutProbability);
            for (int64_t j = 0; j < L; ++j) {
                // The counter is the flat (b, h, i, j) index plus the offset, so a draw does not
                // depend on thread or loop order. A backward pass given the same seed and offset
                // rebuilds the mask of the forward pass.
                const uint64_t counter = counterOffset + ((b * g.qHeads + h) * g.qLength + i) * g.kvLength + static_cast<uint64_t>(j);
                const float uniform = Kavo::Philox::toUnitFloat(Kavo::Philox::generate(seed, counter)[0]);
                keep[j] = uniform >= static_cast<float>(g.dropoutProbability) ? scale : 0.0;
            }
        }
        return true;
    }
};

class AttentionStage : public PlanStage {
   public:
    // The backward flag fixes both the stage kind and the path run takes; outputs keeps the order
    // of outs, on which the stores below rely.
    explicit AttentionStage(AttentionParameters p) : _p(std::move(p)) {
        kind = _p.backward ? CompiledStageKind::AttentionBackward : CompiledStageKind::Attention;
        for (const DenseOperand &out : _p.outs)
            outputs.push_back(out.buffer);
    }

    void run(const RunContext &context) const override {
        if (_p.backward)
            backward(context);
        else
            forward(context);
    }

   private:
    void forward(const RunContext &context) const {
        const AttentionGeometry &g = _p.geometry;
        // Operands 0 to 2 are q, k and v, with the optional ones from 3 on. Bad lengths, offsets
        // or pages throw in this constructor, before the output buffer is touched.
        AttentionData data(g, _p.operands, 3, 0, context);
        // Starting from zero gives padded query rows, and rows without a visible key, their final
        // value, since the loops below skip them.
        std::vector<double> out(product(_p.outs[0].shape), 0.0);
        // Each task owns one (batch, query head) and adds only to that head's output rows, so the
        // additions need no lock. The scratch vectors are created per chunk and reused between
        // tasks.
        Kavo::parallelFor(0, g.batch * g.qHeads, 1, [&](uint64_t begin, uint64_t end) {
            std::vector<double> p, keep;
            for (uint64_t task = begin; task < end; ++task) {
                const uint64_t b = task / g.qHeads, h = task % g.qHeads, hk = h / (g.qHeads / g.kvHeads);
                for (uint64_t i = 0; i < static_cast<uint64_t>(data.qLength[b]); ++i) {
                    if (!data.row(b, h, i, p, keep))
                        continue;  // no visible key: the output row is zero
                    for (int64_t j = 0; j < data.kvLength[b]; ++j) {
                        const double weight = p[j] * keep[j];
                        // Skips masked and dropped keys; besides saving work, this keeps an
                        // infinite value under a zero weight from turning the sum into NaN.
                        if (weight == 0.0)
                            continue;
                        for (uint64_t d = 0; d < g.valueDim; ++d)
                            out[data.oAt(b, h, i, d)] += weight * data.v[data.vAt(b, hk, static_cast<uint64_t>(j), d)];
                    }
                }
            }
        });
        storeLane<double>(context.buffers[_p.outs[0].buffer], _p.outs[0].dtype, out.data(), out.size());
    }

    // Recomputes the probabilities with the same row() as the forward pass, then carries the
    // upstream gradient through the weighted sum, the softmax and the dot product. Gradients are
    // gathered as doubles and stored once all tasks are done.
    void backward(const RunContext &context) const {
        const AttentionGeometry &g = _p.geometry;
        // Operand 0 is the upstream gradient, which moves q, k and v to 1 to 3; the optional
        // operands start at 5.
        AttentionData data(g, _p.operands, 5, 1, context);
        const DenseOperand &upstreamOperand = _p.operands[0];
        std::vector<double> dO(product(upstreamOperand.shape));
        loadRun<double>(context.buffers[upstreamOperand.buffer], upstreamOperand.dtype, 0, dO.size(), dO.data());
        std::vector<double> dq(product(_p.outs[0].shape), 0.0), dk(product(_p.outs[1].shape), 0.0), dv(product(_p.outs[2].shape), 0.0);
        // A fourth output asks for the bias gradient; without it the dense score array stays
        // empty.
        const bool biasGradient = _p.outs.size() == 4;
        // Bias elements can be shared by broadcasting across heads and batches, so tasks record
        // score gradients in separate slots here and the sum into the bias waits until they
        // finish.
        std::vector<double> dScores(biasGradient ? g.batch * g.qHeads * g.qLength * g.kvLength : 0, 0.0);
        const uint64_t group = g.qHeads / g.kvHeads;
        // One task per (batch, key-value head): the keys and values it writes are its own.
        Kavo::parallelFor(0, g.batch * g.kvHeads, 1, [&](uint64_t begin, uint64_t end) {
            std::vector<double> p, keep, dp;
            for (uint64_t task = begin; task < end; ++task) {
                const uint64_t b = task / g.kvHeads, hk = task % g.kvHeads;
                const int64_t L = data.kvLength[b];
                // Covers the query heads that row() maps to hk, so the key and value gradients sum
                // over the whole group. With a group of 4, hk = 1 takes heads 4 to 7.
                for (uint64_t h = hk * group; h < (hk + 1) * group; ++h)
                    for (uint64_t i = 0; i < static_cast<uint64_t>(data.qLength[b]); ++i) {
                        if (!data.row(b, h, i, p, keep))
                            continue;
                        dp.assign(g.kvLength, 0.0);
                        double rowDot = 0.0;
                        for (int64_t j = 0; j < L; ++j) {
                            if (p[j] == 0.0)
                                continue;
                            double dz = 0.0;
                            for (uint64_t d = 0; d < g.valueDim; ++d)
                                dz += dO[data.oAt(b, h, i, d)] * data.v[data.vAt(b, hk, static_cast<uint64_t>(j), d)];
                            // Gradient with respect to the probability before dropout. A dropped
                            // key gets 0 here but still receives a score gradient through rowDot,
                            // so the loops skip on p being 0 and not on the weight.
                            dp[j] = dz * keep[j];
                            rowDot += p[j] * dp[j];
                            const double weight = p[j] * keep[j];
                            if (weight != 0.0)
                                for (uint64_t d = 0; d < g.valueDim; ++d)
                                    dv[data.vAt(b, hk, static_cast<uint64_t>(j), d)] += weight * dO[data.oAt(b, h, i, d)];
                        }
                        // Needs a second pass because rowDot must cover the whole row first.
                        for (int64_t j = 0; j < L; ++j) {
                            if (p[j] == 0.0)
                                continue;
                            // The softmax derivative without building its matrix. For p = (0.75,
                            // 0.25) and dp = (2, 0), rowDot is 1.5 and ds is (0.375, -0.375); the
                            // entries of a row sum to zero.
                            const double ds = p[j] * (dp[j] - rowDot);
                            if (biasGradient)
                                dScores[((b * g.qHeads + h) * g.qLength + i) * g.kvLength + static_cast<uint64_t>(j)] = ds;
                            for (uint64_t d = 0; d < g.headDim; ++d) {
                                // The score is scale times q·k, so each side receives ds times the
                                // scale times the other side's element.
                                dq[data.qAt(b, h, i, d)] += g.scale * ds * data.k[data.kAt(b, hk, static_cast<uint64_t>(j), d)];
                                dk[data.kAt(b, hk, static_cast<uint64_t>(j), d)] += g.scale * ds * data.q[data.qAt(b, h, i, d)];
                            }
                        }
                    }
            }
        });
        storeLane<double>(context.buffers[_p.outs[0].buffer], _p.outs[0].dtype, dq.data(), dq.size());
        storeLane<double>(context.buffers[_p.outs[1].buffer], _p.outs[1].dtype, dk.data(), dk.size());
        storeLane<double>(context.buffers[_p.outs[2].buffer], _p.outs[2].dtype, dv.data(), dv.size());
        if (biasGradient) {
            // The dense score gradient reduced back to the bias's broadcast shape.
            std::vector<double> dBias(product(g.biasShape), 0.0);
            // Summing is the reverse of broadcasting: biasAt sends all indices of an axis of
            // extent 1 to the same element. Masked and padded positions add the zeros dScores was
            // filled with.
            for (uint64_t b = 0; b < g.batch; ++b)
                for (uint64_t h = 0; h < g.qHeads; ++h)
                    for (uint64_t i = 0; i < g.qLength; ++i)
                        for (uint64_t j = 0; j < g.kvLength; ++j)
                            dBias[data.biasAt(b, h, i, j)] += dScores[((b * g.qHeads + h) * g.qLength + i) * g.kvLength + j];
            storeLane<double>(context.buffers[_p.outs[3].buffer], _p.outs[3].dtype, dBias.data(), dBias.size());
        }
    }

    AttentionParameters _p;
};

}  // namespace

std::shared_ptr<PlanStage> makeRotaryStage(RotaryParameters parameters) { return std::make_shared<RotaryStage>(std::move(parameters)); }

// One factory serves both directions; the backward flag in the parameters decides which stage
// results.
std::shared_ptr<PlanStage> makeAttentionStage(AttentionParameters parameters) {
    return std::make_shared<AttentionStage>(std::move(parameters));
}

}  // namespace KavoImplementation
