#pragma once

// Vector row operations of the attention tiles, dispatched at run time to the widest SIMD target
// the CPU offers.

#include <cstdint>

namespace KavoImplementation {

// The largest of s[0, n) (-infinity for n = 0 or all -infinity).
float attentionRowMaximum(const float *s, uint64_t n);
// s[c] = e^(s[c] - shift) (0 where s[c] is -infinity), returning the sum of the results.
float attentionExponentiateRow(float *s, uint64_t n, float shift);

}  // namespace KavoImplementation
