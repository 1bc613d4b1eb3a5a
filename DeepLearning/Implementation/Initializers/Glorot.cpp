/*
 * Turns the two fan counts into the bound or standard deviation of a seeded random fill and hands
 * the drawing to RandomFill.
 */
#include "DeepLearning/Implementation/Initializers/Glorot.h"

#include <cmath>

#include "DeepLearning/Implementation/Initializers/RandomFill.h"

namespace KavoImplementation {

void Glorot::fill(const Tensor &tensor, Mode mode, uint64_t fanIn, uint64_t fanOut, uint64_t seed) {
    const uint64_t fanSum = fanIn + fanOut;
    KAVO_CHECK(fanSum > 0);
    if (mode == Mode::UNIFORM) {
        // U[-a, a) has variance a^2 / 3, hence the 6; fans 2 and 4 give limit 1.
        const float limit = static_cast<float>(std::sqrt(6.0 / static_cast<double>(fanSum)));
        fillUniform(tensor, -limit, limit, seed);
    } else {
        KAVO_CHECK(mode == Mode::NORMAL);
        fillNormal(tensor, 0.0f, static_cast<float>(std::sqrt(2.0 / static_cast<double>(fanSum))), seed);
    }
}

}  // namespace KavoImplementation
