#pragma once

// Small helpers shared by the planning steps: refusals and saturating FLOP arithmetic.

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "Utilities/Common/CheckedArithmetic.h"

namespace KavoImplementation::Planning {

// Shape, type and request errors of a plan reach the caller as std::runtime_error.
[[noreturn]] inline void refuse(const std::string &message) { throw std::runtime_error(message); }

// FLOP counts saturate at 2^64 - 1.
inline uint64_t saturatingProduct(std::initializer_list<uint64_t> factors) {
    bool overflowed = false;
    uint64_t result = 1;
    for (uint64_t f : factors)
        result = multiplyChecked(result, f, overflowed);
    return overflowed ? UINT64_MAX : result;
}
inline uint64_t saturatingSum(uint64_t a, uint64_t b) {
    bool overflowed = false;
    uint64_t sum = addChecked(a, b, overflowed);
    return overflowed ? UINT64_MAX : sum;
}

}  // namespace KavoImplementation::Planning
