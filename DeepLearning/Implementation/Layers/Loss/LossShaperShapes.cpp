/*
 * Gives the reduced shape and the summed axes for each way of reporting a raw loss; the two
 * functions must stay in step, since summing over those axes has to leave that shape's element
 * count.
 */
#include "DeepLearning/Implementation/Layers/Loss/LossShaperShapes.h"

#include "Utilities/Common/Check.h"

namespace KavoImplementation {

std::vector<uint64_t> lossShaperOutputDimensions(const std::vector<uint64_t> &dimensions, OutputLossType type) {
    KAVO_CHECK(!dimensions.empty());
    switch (type) {
        case OutputLossType::BATCH:
            return {1};
        case OutputLossType::PER_EXAMPLE:
            return {dimensions[0], 1};
        case OutputLossType::PER_OUTPUT: {
            std::vector<uint64_t> output = dimensions;
            output[0] = 1;
            return output;
        }
    }
    KAVO_UNREACHABLE();
}

std::vector<uint32_t> lossShaperReductionAxes(const std::vector<uint64_t> &dimensions, OutputLossType type) {
    std::vector<uint32_t> axes;
    // The loop covers [first, last): for [32, 10, 4], BATCH gives axes 0, 1, 2, PER_EXAMPLE gives
    // 1, 2 and PER_OUTPUT only 0.
    const uint32_t first = type == OutputLossType::PER_EXAMPLE ? 1 : 0;
    const uint32_t last = type == OutputLossType::PER_OUTPUT ? 1 : static_cast<uint32_t>(dimensions.size());
    for (uint32_t axis = first; axis < last; ++axis)
        axes.push_back(axis);
    return axes;
}

}  // namespace KavoImplementation
