#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Kavo {

// start, start + stride, ..., start + (count - 1) * stride.
struct ExampleIndexRange {
    uint64_t start = 0;
    uint64_t count = 0;
    uint64_t stride = 1;

    // The last index; throws std::invalid_argument for a count or stride of 0, or when the last
    // index does not fit 64 bits.
    uint64_t last() const;
    bool operator==(const ExampleIndexRange &other) const = default;
};

// An immutable selection of dataset example indices, in order (repetitions allowed): either an
// explicit list, or a list of ranges that is expanded only on request. Copies share the storage,
// so they are cheap and may be read from any thread.
class ExampleIndexSet {
   public:
    // An empty explicit set.
    ExampleIndexSet();
    explicit ExampleIndexSet(std::vector<uint64_t> indices);
    // Throws std::invalid_argument for a range that last() refuses, or when the total count
    // overflows 64 bits.
    explicit ExampleIndexSet(std::vector<ExampleIndexRange> ranges);

    static ExampleIndexSet contiguous(uint64_t start, uint64_t count);
    static ExampleIndexSet strided(uint64_t start, uint64_t count, uint64_t stride);

    uint64_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    bool isRangeBacked() const { return _ranges != nullptr; }
    // The index at a position below size() (checked).
    uint64_t at(uint64_t position) const;
    std::vector<uint64_t> materialize() const;
    // The ranges of a range-backed set; empty for an explicit set.
    const std::vector<ExampleIndexRange> &getRanges() const;
    // The largest index, or nothing for an empty set.
    std::optional<uint64_t> maxIndex() const { return _maxIndex; }

    // Equal when both hold the same indices in the same order, however they are stored.
    bool operator==(const ExampleIndexSet &other) const;

   private:
    std::shared_ptr<const std::vector<uint64_t>> _indices;
    std::shared_ptr<const std::vector<ExampleIndexRange>> _ranges;
    uint64_t _size = 0;
    // For a range-backed set: the number of indices before each range, for position lookup.
    std::shared_ptr<const std::vector<uint64_t>> _rangeFirstPositions;
    std::optional<uint64_t> _maxIndex;
};

}  // namespace Kavo
