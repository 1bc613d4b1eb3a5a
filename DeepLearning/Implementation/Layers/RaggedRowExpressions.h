#pragma once

// Expressions that move between a ragged tensor's packed values and a row-aligned padded form.
//
// A ragged tensor of `rows` rows packs its values as [capacity, F]: row r holds the tokens
// offsets[r] <= t < offsets[r + 1], and the tokens from offsets[rows] on are unused. The padded
// form [rows, length, F] puts token s of row r at [r, s]; positions past a row's end hold some
// other token (a copy), which consumers mask by the row lengths. Every index is clamped, so
// malformed offsets can not make a gather read outside its operand (they are checked separately).

#include <cstdint>

#include "DeepLearning/Implementation/Expression/Expression.h"

namespace KavoImplementation {

class RaggedRows {
   public:
    // offsets: an expression of shape [rows + 1] and an unsigned type.
    RaggedRows(Expression offsets, DataType offsetsType, uint64_t rows, uint64_t capacity);

    uint64_t rows() const { return _rows; }
    uint64_t capacity() const { return _capacity; }

    // [capacity, 1]: 0, 1, ..., capacity - 1, in the offsets' type.
    const Expression &tokens() const { return _tokens; }
    // [capacity, 1] booleans: the token belongs to a row (t < offsets[rows]).
    const Expression &active() const { return _active; }
    // [capacity, 1] UINT32: the row of each token (the last row for unused tokens).
    const Expression &rowOfToken() const { return _rowOfToken; }
    // [rows] INT32 row lengths.
    Expression lengths() const;

    // values [capacity, F] with the unused tokens zero.
    Expression zeroUnused(const Expression &values) const;
    // values [capacity, F] -> [rows, length, F].
    Expression pad(const Expression &values, uint64_t features, uint64_t length) const;
    // padded [rows, length, F] -> [capacity, F]; unused tokens read some position, mask them.
    Expression unpad(const Expression &padded, uint64_t features, uint64_t length) const;
    // Rows of a per-row tensor [rows, F] spread to each token: [capacity, F].
    Expression perToken(const Expression &perRow, uint64_t features) const;

   private:
    Expression _offsets;
    DataType _offsetsType;
    uint64_t _rows;
    uint64_t _capacity;
    Expression _tokens;
    Expression _active;
    Expression _rowOfToken;
};

// [count] 0, 1, ..., count - 1 as a [1, count] expression of the given type.
Expression iota(uint64_t count, DataType dataType);

}  // namespace KavoImplementation
