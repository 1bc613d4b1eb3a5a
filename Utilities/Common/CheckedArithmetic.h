#pragma once

#include <cstdint>
#include <vector>

namespace KavoImplementation {

// a * b, setting overflowed when the exact product does not fit 64 bits.
inline uint64_t multiplyChecked(uint64_t a, uint64_t b, bool &overflowed) {
    uint64_t product;
    if (__builtin_mul_overflow(a, b, &product)) {
        overflowed = true;
        return 0;
    }
    return product;
}

inline uint64_t addChecked(uint64_t a, uint64_t b, bool &overflowed) {
    uint64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        overflowed = true;
        return 0;
    }
    return sum;
}

// Product of the extents (1 for none). A zero extent makes the product 0 and is never an overflow.
inline uint64_t productChecked(const std::vector<uint64_t> &extents, bool &overflowed) {
    for (uint64_t extent : extents)
        if (extent == 0)
            return 0;
    uint64_t product = 1;
    bool overflow = false;
    for (uint64_t extent : extents)
        product = multiplyChecked(product, extent, overflow);
    if (overflow) {
        overflowed = true;
        return 0;
    }
    return product;
}

}  // namespace KavoImplementation
