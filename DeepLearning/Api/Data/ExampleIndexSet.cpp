/*
 * Implements an immutable list of example indices that is stored either as a plain vector or as
 * ranges. A non-null _ranges marks the range form, and the methods pick their path by it. The
 * constructors do the checking: they work out the size, the largest index and each range's first
 * position once, and refuse what would overflow. Later lookups can therefore do their arithmetic
 * unchecked.
 */
#include "DeepLearning/Api/Data/ExampleIndexSet.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "Utilities/Common/Check.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {

using KavoImplementation::addChecked;
using KavoImplementation::multiplyChecked;

uint64_t ExampleIndexRange::last() const {
    if (count == 0)
        throw std::invalid_argument("ExampleIndexRange count must be >= 1");
    if (stride == 0)
        throw std::invalid_argument("ExampleIndexRange stride must be >= 1");
    bool overflowed = false;
    // Both steps report into the same flag, so one test covers them. With start 5, count 4 and
    // stride 3 the span is 9 and the last index 14.
    const uint64_t span = multiplyChecked(count - 1, stride, overflowed);
    const uint64_t lastIndex = addChecked(start, span, overflowed);
    if (overflowed)
        throw std::invalid_argument("ExampleIndexRange(start=" + std::to_string(start) + ", count=" +
                                    std::to_string(count) + ", stride=" + std::to_string(stride) +
                                    ") reaches past the largest index 2^64 - 1");
    return lastIndex;
}

// The empty vector is allocated because at(), materialize() and operator== dereference _indices
// whenever _ranges is null.
ExampleIndexSet::ExampleIndexSet() : _indices(std::make_shared<const std::vector<uint64_t>>()) {}

ExampleIndexSet::ExampleIndexSet(std::vector<uint64_t> indices) {
    _size = indices.size();
    // Dereferencing max_element of an empty vector is undefined, so _maxIndex stays unset. Size
    // and maximum are taken before the vector is moved away.
    if (!indices.empty())
        _maxIndex = *std::max_element(indices.begin(), indices.end());
    _indices = std::make_shared<const std::vector<uint64_t>>(std::move(indices));
}

ExampleIndexSet::ExampleIndexSet(std::vector<ExampleIndexRange> ranges) {
    auto firstPositions = std::make_shared<std::vector<uint64_t>>();
    firstPositions->reserve(ranges.size());
    bool overflowed = false;
    for (const ExampleIndexRange &range : ranges) {
        // last() also validates the range, so start + i * stride cannot overflow later for any i
        // below count.
        const uint64_t lastIndex = range.last();
        _maxIndex = std::max(_maxIndex.value_or(0), lastIndex);
        // Ranges of 3 and 2 indices get the first positions 0 and 3.
        firstPositions->push_back(_size);
        _size = addChecked(_size, range.count, overflowed);
        if (overflowed)
            throw std::invalid_argument("ExampleIndexSet ranges hold more than 2^64 - 1 indices");
    }
    _ranges = std::make_shared<const std::vector<ExampleIndexRange>>(std::move(ranges));
    _rangeFirstPositions = std::move(firstPositions);
}

ExampleIndexSet ExampleIndexSet::contiguous(uint64_t start, uint64_t count) { return strided(start, count, 1); }

ExampleIndexSet ExampleIndexSet::strided(uint64_t start, uint64_t count, uint64_t stride) {
    if (stride == 0)
        throw std::invalid_argument("ExampleIndexSet strided stride must be >= 1");
    std::vector<ExampleIndexRange> ranges;
    // A count of 0 becomes an empty range list, since last() would refuse a range without indices.
    if (count > 0)
        ranges.push_back(ExampleIndexRange{start, count, stride});
    return ExampleIndexSet(std::move(ranges));
}

uint64_t ExampleIndexSet::at(uint64_t position) const {
    const uint64_t size = _size;
    KAVO_CHECK(position < size);
    if (_ranges == nullptr)
        return (*_indices)[position];
    const std::vector<uint64_t> &firstPositions = *_rangeFirstPositions;
    // The last range whose first position is at or before the position.
    const uint64_t rangeIndex =
        static_cast<uint64_t>(std::upper_bound(firstPositions.begin(), firstPositions.end(), position) -
                              firstPositions.begin()) -
        1;
    const ExampleIndexRange &range = (*_ranges)[rangeIndex];
    // With first positions 0 and 3, position 4 falls in the second range; if that has start 20 and
    // stride 5, the result is 25.
    return range.start + (position - firstPositions[rangeIndex]) * range.stride;
}

std::vector<uint64_t> ExampleIndexSet::materialize() const {
    if (_ranges == nullptr)
        return *_indices;
    std::vector<uint64_t> indices;
    indices.reserve(_size);
    for (const ExampleIndexRange &range : *_ranges)
        for (uint64_t i = 0; i < range.count; ++i)
            indices.push_back(range.start + i * range.stride);
    return indices;
}

const std::vector<ExampleIndexRange> &ExampleIndexSet::getRanges() const {
    static const std::vector<ExampleIndexRange> none;
    return _ranges ? *_ranges : none;
}

bool ExampleIndexSet::operator==(const ExampleIndexSet &other) const {
    if (_size != other._size)
        return false;
    if (_ranges == nullptr && other._ranges == nullptr)
        return *_indices == *other._indices;
    // Different range lists can spell the same indices, such as 0..3 against 0..1 and 2..3, so
    // positions are compared, without expanding either set.
    for (uint64_t position = 0; position < _size; ++position)
        if (at(position) != other.at(position))
            return false;
    return true;
}

}  // namespace Kavo
