// Token movement of the ragged layers: the plans that say where every output token comes from,
// and the forward copy and backward accumulation that follow a plan.

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "DeepLearning/Implementation/Kernels/Elementwise/ElementBuffers.h"
#include "DeepLearning/Implementation/Kernels/Ragged/RaggedKernels.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "DeepLearning/Implementation/Kernels/WorkSplit.h"

namespace KavoImplementation {
namespace {

// Widened to 64 bits so that the byte counts and offsets built from it are computed in uint64_t.
uint64_t elementSize(DataType dataType) { return static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(dataType)); }

// The first dimension counts tokens, active and inactive alike; a tensor without dimensions has
// none and is rejected.
uint64_t tokenCapacity(const Tensor &values) {
    KAVO_CHECK(!values.getDimensions().empty());
    return values.getDimensions()[0];
}

// B rows need B + 1 offsets. Requiring two entries means at least one row, and keeps the
// subtraction from wrapping on an empty vector.
uint64_t rowCount(const std::vector<uint64_t> &offsets) {
    KAVO_CHECK(offsets.size() >= 2);
    return offsets.size() - 1;
}

// Sums in Compute and converts to the stored type once at the end, so a narrower type is not
// rounded at every addition. Runs after checkCopyBounds, which the unguarded pointer arithmetic
// below relies on.
template <class Compute>
void accumulateBackward(const TokenMovePlan &plan,
                        const Tensor &destinationError,
                        const std::vector<std::optional<Tensor>> &sourceErrors) {
    const uint64_t width = elementsPerToken(destinationError);
    const std::vector<Compute> incoming = loadElements<Compute>(destinationError, destinationError.getTotalNumElements());
    std::vector<std::vector<Compute>> sums(sourceErrors.size());
    // Starting from zero gives source tokens that no copy reads a zero gradient. An absent error
    // leaves its vector empty, which is the mark tested in the loop below.
    for (size_t s = 0; s < sourceErrors.size(); ++s)
        if (sourceErrors[s].has_value())
            sums[s].assign(sourceErrors[s]->getTotalNumElements(), Compute(0));
    const uint64_t rows = plan.rowFirstCopy.size() - 1;
    const double rowWork = ElementCost::kMove * static_cast<double>(incoming.size()) / static_cast<double>(std::max<uint64_t>(1, rows));
    // Rows are the unit of parallel work because a source token may be read several times, but
    // only within one row. Splitting a row's copies between workers could make two of them add to
    // the same element.
    parallelForWork(rows, rowWork, [&](uint64_t rowBegin, uint64_t rowEnd) {
        for (uint64_t c = plan.rowFirstCopy[rowBegin]; c < plan.rowFirstCopy[rowEnd]; ++c) {
            const TokenCopy &copy = plan.copies[c];
            std::vector<Compute> &sum = sums[copy.source];
            if (sum.empty())
                continue;
            const Compute *from = incoming.data() + copy.destinationToken * width;
            Compute *to = sum.data() + copy.sourceToken * width;
            for (uint64_t e = 0; e < copy.count * width; ++e)
                to[e] += from[e];
        }
    });
    // Stored only after all rows are summed, replacing what the error tensors held before.
    for (size_t s = 0; s < sourceErrors.size(); ++s)
        if (sourceErrors[s].has_value())
            storeElements(sums[s], sourceErrors[s].value());
}

// Checks that the plan is closed by finish() and that each run ends inside both tensors; a run may
// end exactly at the capacity, as tokens 3 and 4 do with capacity 5. It does not check that rows
// are disjoint or that every active destination token is covered: that is up to the planner.
void checkCopyBounds(const TokenMovePlan &plan, const std::vector<uint64_t> &sourceCapacities, uint64_t destinationCapacity) {
    KAVO_CHECK(!plan.rowFirstCopy.empty() && plan.rowFirstCopy.back() == plan.copies.size());
    for (const TokenCopy &copy : plan.copies) {
        KAVO_CHECK(copy.source < sourceCapacities.size());
        KAVO_CHECK(copy.sourceToken + copy.count <= sourceCapacities[copy.source]);
        KAVO_CHECK(copy.destinationToken + copy.count <= destinationCapacity);
    }
}

}  // namespace

std::vector<uint64_t> readRowOffsets(const Tensor &offsets,
                                     uint64_t capacity,
                                     const std::string &layer,
                                     std::optional<uint64_t> maxRowLength) {
    // The partition object is built only for its checks and dropped at the end of the block; the
    // values are copied out afterwards, once they have passed.
    try {
        RowPartitionRuntime partition(offsets, capacity, maxRowLength);
        // Offsets on the CPU are checked when the partition is made; others are read here.
        if (offsets.getPlacement().getMemDevice() != TensorPlacement::MemDevices::CPU)
            partition.validateNow();
    } catch (const std::invalid_argument &error) {
        // Rethrown with the layer's name in front, so the caller can tell which layer got the bad
        // offsets. Other exception types pass through unchanged.
        throw std::invalid_argument(layer + ": " + error.what());
    }
    const uint64_t count = offsets.getTotalNumElements();
    std::vector<uint64_t> values(count);
    // Either stored width ends up as 64-bit values, so the planners handle a single offset type.
    if (offsets.getDataType() == DataType::UINT64)
        std::copy_n(offsets.getMemPtr<uint64_t>(), count, values.begin());
    else
        std::copy_n(offsets.getMemPtr<uint32_t>(), count, values.begin());
    return values;
}

void writeRowOffsets(const std::vector<uint64_t> &offsets, const Tensor &destination) {
    KAVO_CHECK(destination.getTotalNumElements() == offsets.size());
    if (destination.getDataType() == DataType::UINT64) {
        std::copy(offsets.begin(), offsets.end(), destination.getMemPtr<uint64_t>());
        return;
    }
    KAVO_CHECK(destination.getDataType() == DataType::UINT32);
    uint32_t *out = destination.getMemPtr<uint32_t>();
    for (size_t i = 0; i < offsets.size(); ++i) {
        // Tested before the cast, which would otherwise silently wrap an offset of 2^32 to 0.
        KAVO_CHECK(offsets[i] <= std::numeric_limits<uint32_t>::max());
        out[i] = static_cast<uint32_t>(offsets[i]);
    }
}

uint64_t elementsPerToken(const Tensor &values) {
    const uint64_t capacity = tokenCapacity(values);
    // A capacity of zero would divide by zero; such a tensor reports zero elements per token.
    return capacity == 0 ? 0 : values.getTotalNumElements() / capacity;
}

std::vector<uint8_t> elementBytes(double value, DataType dataType) {
    std::vector<uint8_t> bytes(elementSize(dataType));
    convertElements(&value, DataType::FP64, bytes.data(), dataType, 1, false);
    return bytes;
}

// Moves raw bytes with no conversion, which is why sources must share the destination's data type
// and token size. Inactive or padding elements are filled first and the planned runs copied over
// them after all bounds are checked.
void moveTokensForward(const TokenMovePlan &plan,
                       const std::vector<Tensor> &sources,
                       const Tensor &destination,
                       uint64_t activeDestinationTokens,
                       const std::optional<std::vector<uint8_t>> &fillElement) {
    const DataType dataType = destination.getDataType();
    const uint64_t tokenBytes = elementsPerToken(destination) * elementSize(dataType);
    std::vector<uint64_t> sourceCapacities;
    for (const Tensor &source : sources) {
        KAVO_CHECK(source.getDataType() == dataType);
        KAVO_CHECK(elementsPerToken(source) * elementSize(dataType) == tokenBytes);
        sourceCapacities.push_back(tokenCapacity(source));
    }
    const uint64_t destinationCapacity = tokenCapacity(destination);
    KAVO_CHECK(activeDestinationTokens <= destinationCapacity);
    checkCopyBounds(plan, sourceCapacities, destinationCapacity);

    char *out = destination.getMemPtr<char>();
    // The pattern goes over the whole destination, tokens included, so this must finish before the
    // copies start. The active token count then matters only for the work estimate.
    if (fillElement.has_value()) {
        const std::vector<uint8_t> &pattern = fillElement.value();
        KAVO_CHECK(pattern.size() == elementSize(dataType));
        const uint64_t elements = destination.getTotalNumElements();
        parallelForWork(elements, ElementCost::kMove, [&](uint64_t begin, uint64_t end) {
            for (uint64_t e = begin; e < end; ++e)
                std::memcpy(out + e * pattern.size(), pattern.data(), pattern.size());
        });
    } else {
        // Only the tail is cleared: with capacity 10, 7 active tokens and 8 bytes per token, 24
        // bytes from byte 56. Tokens before it keep their old contents unless the plan covers
        // them.
        std::memset(out + activeDestinationTokens * tokenBytes, 0, (destinationCapacity - activeDestinationTokens) * tokenBytes);
    }
    std::vector<const char *> in;
    for (const Tensor &source : sources)
        in.push_back(source.getMemPtr<char>());
    // A plan of B rows holds B + 1 boundaries: one from each beginRow() and one from finish(). The
    // bounds check above has ruled out an empty list, where this would wrap.
    const uint64_t rows = plan.rowFirstCopy.size() - 1;
    // A copied value costs about kMove per four bytes.
    const double rowWork = ElementCost::kMove / 4.0 * static_cast<double>(activeDestinationTokens * tokenBytes) /
                           static_cast<double>(std::max<uint64_t>(1, rows));
    parallelForWork(rows, rowWork, [&](uint64_t rowBegin, uint64_t rowEnd) {
        // Copies are stored in row order, so a range of rows is one contiguous range of copies,
        // and empty rows cost nothing.
        for (uint64_t c = plan.rowFirstCopy[rowBegin]; c < plan.rowFirstCopy[rowEnd]; ++c) {
            const TokenCopy &copy = plan.copies[c];
            std::memcpy(out + copy.destinationToken * tokenBytes, in[copy.source] + copy.sourceToken * tokenBytes,
                        copy.count * tokenBytes);
        }
    });
}

void moveTokensBackward(const TokenMovePlan &plan,
                        const Tensor &destinationError,
                        const std::vector<std::optional<Tensor>> &sourceErrors) {
    std::vector<uint64_t> sourceCapacities;
    for (const std::optional<Tensor> &error : sourceErrors) {
        if (error.has_value()) {
            KAVO_CHECK(elementsPerToken(error.value()) == elementsPerToken(destinationError));
            sourceCapacities.push_back(tokenCapacity(error.value()));
        } else {
            // Keeps one entry per source so that copy.source still indexes correctly, with a limit
            // that lets the runs of an absent error pass the bounds check.
            sourceCapacities.push_back(std::numeric_limits<uint64_t>::max());
        }
    }
    checkCopyBounds(plan, sourceCapacities, tokenCapacity(destinationError));
    // FP64 errors are summed in double, every other type in float.
    if (destinationError.getDataType() == DataType::FP64)
        accumulateBackward<double>(plan, destinationError, sourceErrors);
    else
        accumulateBackward<float>(plan, destinationError, sourceErrors);
}

// ---------------------------------------------------------------- plans

TokenMovePlan planSequenceSlice(const std::vector<uint64_t> &offsets, uint64_t start, uint64_t length) {
    const uint64_t rows = rowCount(offsets);
    TokenMovePlan plan;
    plan.destinationOffsets.assign(rows + 1, 0);
    for (uint64_t b = 0; b < rows; ++b) {
        const uint64_t rowLength = offsets[b + 1] - offsets[b];
        // The comparison comes first because the subtraction is unsigned and would wrap for a row
        // shorter than start. Such a row keeps nothing, and add() drops the empty run.
        const uint64_t kept = start < rowLength ? std::min(length, rowLength - start) : 0;
        plan.beginRow();
        plan.add(0, offsets[b] + start, plan.destinationOffsets[b], kept);
        plan.destinationOffsets[b + 1] = plan.destinationOffsets[b] + kept;
    }
    plan.finish();
    return plan;
}

// Joins row b of every input, in input order, into one destination row. Offsets {0, 2, 3} and {0,
// 1, 4} give {0, 3, 7}: row 0 takes two tokens of input 0 and one of input 1, row 1 takes one and
// three.
TokenMovePlan planSequenceConcatenate(const std::vector<std::vector<uint64_t>> &offsets) {
    KAVO_CHECK(!offsets.empty());
    const uint64_t rows = rowCount(offsets[0]);
    // All inputs must have the same number of rows, since the loop below indexes each of them with
    // the same b.
    for (const std::vector<uint64_t> &input : offsets)
        KAVO_CHECK(input.size() == rows + 1);
    TokenMovePlan plan;
    plan.destinationOffsets.assign(rows + 1, 0);
    for (uint64_t b = 0; b < rows; ++b) {
        plan.beginRow();
        uint64_t position = plan.destinationOffsets[b];
        for (size_t i = 0; i < offsets.size(); ++i) {
            const uint64_t rowLength = offsets[i][b + 1] - offsets[i][b];
            plan.add(static_cast<uint32_t>(i), offsets[i][b], position, rowLength);
            position += rowLength;
        }
        plan.destinationOffsets[b + 1] = position;
    }
    plan.finish();
    return plan;
}

// Turns each stretch of kept tokens into one run. Offsets {0, 4, 6} with mask 1 1 0 1 0 1 give
// runs of 2, 1 and 1 tokens from tokens 0, 3 and 5, and destination offsets {0, 3, 4}. A row with
// nothing kept stays as an empty row.
TokenMovePlan planFilter(const std::vector<uint64_t> &offsets, const Tensor &mask) {
    KAVO_CHECK(mask.getDataType() == DataType::BOOLEAN);
    KAVO_CHECK(offsets.back() <= mask.getTotalNumElements());
    const uint8_t *keep = mask.getMemPtr<uint8_t>();
    const uint64_t rows = rowCount(offsets);
    TokenMovePlan plan;
    plan.destinationOffsets.assign(rows + 1, 0);
    for (uint64_t b = 0; b < rows; ++b) {
        plan.beginRow();
        uint64_t position = plan.destinationOffsets[b];
        uint64_t token = offsets[b];
        while (token < offsets[b + 1]) {
            if (keep[token] == 0) {
                ++token;
                continue;
            }
            const uint64_t runStart = token;
            // Stops at the row's end even if the next token is kept too, so that no run spans two
            // rows and each row's copies stay its own.
            while (token < offsets[b + 1] && keep[token] != 0)
                ++token;
            plan.add(0, runStart, position, token - runStart);
            position += token - runStart;
        }
        plan.destinationOffsets[b + 1] = position;
    }
    plan.finish();
    return plan;
}

// Source offsets {0, 3, 5}, index offsets {0, 4, 5} and indices 1 2 2 0 1 give row 0 the runs 1-2,
// 2 and 0, and row 1 the source token 3 + 1 = 4. A repeated index is allowed: the token is copied
// twice, and its gradient is the sum of both.
TokenMovePlan planGather(const std::vector<uint64_t> &sourceOffsets,
                         const std::vector<uint64_t> &indexOffsets,
                         const Tensor &indices,
                         const std::string &layer) {
    const uint64_t rows = rowCount(indexOffsets);
    KAVO_CHECK(sourceOffsets.size() == rows + 1);
    KAVO_CHECK(indexOffsets.back() <= indices.getTotalNumElements());
    const bool wide = indices.getDataType() == DataType::UINT64;
    KAVO_CHECK(wide || indices.getDataType() == DataType::UINT32);
    TokenMovePlan plan;
    plan.destinationOffsets = indexOffsets;
    for (uint64_t b = 0; b < rows; ++b) {
        plan.beginRow();
        const uint64_t sourceLength = sourceOffsets[b + 1] - sourceOffsets[b];
        // Marks where this row's copies begin. Without it, the first index of a row could extend
        // the last run of the row before, when the source tokens happen to be adjacent, and the
        // run would then cross a row boundary.
        const size_t rowFirst = plan.copies.size();
        for (uint64_t t = indexOffsets[b]; t < indexOffsets[b + 1]; ++t) {
            const uint64_t index = wide ? indices.getMemPtr<uint64_t>()[t] : indices.getMemPtr<uint32_t>()[t];
            // Indices count from the start of the row, so one past its length would reach into a
            // neighbouring row without leaving the tensor; the later bounds check could not
            // notice. An empty source row accepts no index at all.
            if (index >= sourceLength)
                throw std::invalid_argument(layer + ": index " + std::to_string(index) + " at position " +
                                            std::to_string(t - indexOffsets[b]) + " of row " + std::to_string(b) +
                                            " is out of range for a source row of " + std::to_string(sourceLength) +
                                            " tokens.");
            const uint64_t sourceToken = sourceOffsets[b] + index;
            // Consecutive indices extend the previous run of the row.
            if (plan.copies.size() > rowFirst) {
                TokenCopy &last = plan.copies.back();
                if (last.sourceToken + last.count == sourceToken && last.destinationToken + last.count == t) {
                    ++last.count;
                    continue;
                }
            }
            plan.add(0, sourceToken, t, 1);
        }
    }
    plan.finish();
    return plan;
}

// With offsets {0, 2, 5} and width 4, row 1 goes from packed token 2 to padded token 4. Padded
// tokens are numbered through the flattened rows, so the tensors given to the move functions must
// have rows and width merged into one leading dimension.
TokenMovePlan planRaggedToPadded(const std::vector<uint64_t> &offsets, uint64_t paddedWidth) {
    const uint64_t rows = rowCount(offsets);
    TokenMovePlan plan;
    for (uint64_t b = 0; b < rows; ++b) {
        const uint64_t rowLength = offsets[b + 1] - offsets[b];
        // A longer row would run over the start of the next padded row.
        KAVO_CHECK(rowLength <= paddedWidth);
        plan.beginRow();
        plan.add(0, offsets[b], b * paddedWidth, rowLength);
    }
    plan.finish();
    return plan;
}

// The same runs as planRaggedToPadded with source and destination swapped. Padding is read by no
// copy, so in the backward pass it receives a zero gradient.
TokenMovePlan planPaddedToRagged(const std::vector<uint64_t> &offsets, uint64_t paddedWidth) {
    const uint64_t rows = rowCount(offsets);
    TokenMovePlan plan;
    plan.destinationOffsets = offsets;
    for (uint64_t b = 0; b < rows; ++b) {
        const uint64_t rowLength = offsets[b + 1] - offsets[b];
        KAVO_CHECK(rowLength <= paddedWidth);
        plan.beginRow();
        plan.add(0, b * paddedWidth, offsets[b], rowLength);
    }
    plan.finish();
    return plan;
}

TokenMovePlan planSegmentedBroadcast(const std::vector<uint64_t> &offsets) {
    const uint64_t rows = rowCount(offsets);
    TokenMovePlan plan;
    plan.destinationOffsets = offsets;
    for (uint64_t b = 0; b < rows; ++b) {
        plan.beginRow();
        // One copy per token, because a longer run would read successive source tokens instead of
        // repeating token b. Offsets {0, 2, 5} send source 0 to tokens 0 and 1 and source 1 to
        // tokens 2 to 4; backward, the errors of a row add up in its one source token.
        for (uint64_t t = offsets[b]; t < offsets[b + 1]; ++t)
            plan.add(0, b, t, 1);
    }
    plan.finish();
    return plan;
}

void raggedRowLengths(const std::vector<uint64_t> &offsets, const Tensor &out, const std::string &layer) {
    const uint64_t rows = rowCount(offsets);
    KAVO_CHECK(out.getDataType() == DataType::INT32 && out.getTotalNumElements() == rows);
    int32_t *lengths = out.getMemPtr<int32_t>();
    for (uint64_t b = 0; b < rows; ++b) {
        const uint64_t rowLength = offsets[b + 1] - offsets[b];
        // Compared before narrowing, so an oversized row fails instead of turning negative.
        // Lengths of earlier rows have already been written by then.
        if (rowLength > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
            throw std::invalid_argument(layer + ": row " + std::to_string(b) + " has " + std::to_string(rowLength) +
                                        " values, more than an int32 row length can hold.");
        lengths[b] = static_cast<int32_t>(rowLength);
    }
}

}  // namespace KavoImplementation
