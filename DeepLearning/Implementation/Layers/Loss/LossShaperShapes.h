#pragma once

#include <cstdint>
#include <vector>

namespace KavoImplementation {

// How the loss shaper reduces a raw loss [batch, d...] for the report. Numbered independently of
// Kavo::Loss::LossShape.
enum class OutputLossType : int32_t {
    BATCH = 0,        // -> [1]: per-example sums averaged over the valid examples
    PER_EXAMPLE = 1,  // -> [batch, 1]: per-example sums
    PER_OUTPUT = 2,   // -> [1, d...]: averaged over the valid examples
};

// The reduced dimensions, batch dimension first.
std::vector<uint64_t> lossShaperOutputDimensions(const std::vector<uint64_t> &dimensions, OutputLossType type);
// The axes summed over.
std::vector<uint32_t> lossShaperReductionAxes(const std::vector<uint64_t> &dimensions, OutputLossType type);

}  // namespace KavoImplementation
