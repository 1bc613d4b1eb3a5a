/*
 * Builds index expressions from a ragged tensor's offsets and uses them to gather between packed
 * and padded values. The constructor derives the row of each token and the mask of used tokens
 * once; unpad, perToken and zeroUnused then share them, while pad works from the row starts.
 */
#include "DeepLearning/Implementation/Layers/RaggedRowExpressions.h"

namespace KavoImplementation {

Expression iota(uint64_t count, DataType dataType) {
    // The running sum excludes the element itself, so ones [1, 1, 1] become 0, 1, 2.
    return Expression(1.0).broadcastTo({1, count}).cast(dataType).scan(ScanOp::SUM, 1, false);
}

RaggedRows::RaggedRows(Expression offsets, DataType offsetsType, uint64_t rows, uint64_t capacity)
    : _offsets(std::move(offsets)), _offsetsType(offsetsType), _rows(rows), _capacity(capacity) {
    _tokens = iota(capacity, offsetsType).reshape({capacity, 1});
    // Row r holds token t when offsets[r] <= t < offsets[r + 1]: the offsets at or before t,
    // less one (offsets[0] is always one of them).
    const Expression atOrBefore =
        _offsets.reshape({1, rows + 1}).lessEqual(_tokens).cast(DataType::FP32).reduce_sum({1}, {}, DataType::FP32);
    // With offsets [0, 2, 2, 5] and capacity 6, token 2 has three offsets at or before it and
    // lands in row 2, skipping the empty row 1. Unused token 5 counts four, and the clamp turns
    // row 3 into 2.
    _rowOfToken = (atOrBefore - 1.0).max(0.0).min(static_cast<double>(rows - 1)).cast(DataType::UINT32);
    _active = _tokens.lessThan(_offsets.stridedView({1, 1}, {1, 1}, rows));
}

Expression RaggedRows::lengths() const {
    return (_offsets.stridedView({_rows}, {1}, 1) - _offsets.stridedView({_rows}, {1}, 0)).cast(DataType::INT32);
}

Expression RaggedRows::zeroUnused(const Expression &values) const { return Expression::where(_active, values, 0.0); }

Expression RaggedRows::pad(const Expression &values, uint64_t features, uint64_t length) const {
    const Expression starts = _offsets.stridedView({_rows, 1}, {1, 1}, 0);
    // For the same offsets and length 3, row 0 reads tokens 0, 1, 2, the last being a filler from
    // row 2.
    const Expression index = (starts + iota(length, _offsetsType)).min(static_cast<double>(_capacity - 1)).cast(_offsetsType);
    const Expression gathered = values.takeAlongAxis(index.reshape({_rows * length, 1}).broadcastTo({_rows * length, features}), 0);
    return gathered.reshape({_rows, length, features});
}

Expression RaggedRows::unpad(const Expression &padded, uint64_t features, uint64_t length) const {
    const Expression start = _offsets.reshape({_rows + 1, 1}).takeAlongAxis(_rowOfToken, 0);
    // Token 3 is the second of row 2, which starts at 2, so it reads flat position 2 * 3 + (3 - 2)
    // = 7.
    const Expression position = _rowOfToken.cast(_offsetsType) * static_cast<double>(length) + (_tokens - start);
    const Expression index = position.min(static_cast<double>(_rows * length - 1)).cast(_offsetsType);
    return padded.reshape({_rows * length, features}).takeAlongAxis(index.broadcastTo({_capacity, features}), 0);
}

Expression RaggedRows::perToken(const Expression &perRow, uint64_t features) const {
    return perRow.takeAlongAxis(_rowOfToken.broadcastTo({_capacity, features}), 0);
}

}  // namespace KavoImplementation
