/*
 * Works out how much padding an axis needs for a sliding window to yield a chosen number of
 * outputs, split unevenly or equally.
 */
#include "DeepLearning/Implementation/Layers/WindowGeometry.h"

#include <stdexcept>

#include "Utilities/Common/Check.h"

namespace KavoImplementation::WindowGeometry {

std::pair<uint32_t, uint32_t> computeSamePadding(uint32_t inputSize, uint32_t stride, uint32_t filterSize, uint32_t dilation) {
    KAVO_CHECK(inputSize > 0);
    KAVO_CHECK(stride > 0);
    KAVO_CHECK(filterSize > 0);
    KAVO_CHECK(dilation > 0);
    const uint64_t outputSize = (uint64_t(inputSize) + stride - 1) / stride;
    // Input 6, stride 2, filter 3 gives 3 outputs needing 2 * 2 + 3 = 7 elements, so 0 go before
    // and 1 after.
    const uint64_t needed = (outputSize - 1) * stride + span(filterSize, dilation);
    const uint64_t total = needed > inputSize ? needed - inputSize : 0;
    const uint64_t before = total / 2;
    return {static_cast<uint32_t>(before), static_cast<uint32_t>(total - before)};
}

uint32_t computeEqualSamePadding(uint32_t inputSize, uint32_t stride, uint32_t windowSize) {
    // Input 5, stride 1, window 3 totals 2, so 1 per side; window 2 totals 1 and throws.
    uint32_t total = inputSize * (stride - 1) + windowSize - stride;
    if (total % 2 != 0)
        throw std::invalid_argument(
            "Can't compute SAME padding: required total padding is odd, but this implementation requires equal "
            "padding on both sides.");
    return total / 2;
}

}  // namespace KavoImplementation::WindowGeometry
