/*
 * Resolves a stamp index to that stamp's physical parameter, the step shared by the storage,
 * gradient and synchronize accessors.
 */
#include "DeepLearning/Api/Parameters/BoundParameter.h"

#include <stdexcept>

namespace Kavo {

KavoImplementation::PhysicalParameter &BoundParameter::physical(uint64_t stampIndex) const {
    const State &bound = state();
    // Valid indices end at size - 1: with 4 stamps, index 4 throws.
    if (stampIndex >= bound.stamps.size())
        throw std::out_of_range("BoundParameter '" + bound.reference.getParameterName() + "': stamp index " +
                                std::to_string(stampIndex) + " is out of range; the placed network has " +
                                std::to_string(bound.stamps.size()) + " stamps.");
    return *bound.stamps[stampIndex];
}

}  // namespace Kavo
