/*
 * Defers a parameter's fill to a stream task.
 */
#include "DeepLearning/Api/Initializers/Initializer.h"

namespace Kavo {

void Initializer::initialize(const KavoImplementation::Tensor &parameter, uint64_t fanIn, uint64_t fanOut, uint64_t seed,
                             KavoImplementation::Stream stream) const {
    KAVO_CHECK(parameter.isInitialized());
    // The task shares ownership of this clone, so it can run after the original initializer is
    // destroyed.
    std::shared_ptr<Initializer> self = clone();
    stream.enqueue([self, parameter, fanIn, fanOut, seed]() { self->fill(parameter, fanIn, fanOut, seed); });
}

}  // namespace Kavo
