/*
 * Serializes the two bounds and fills parameters from them.
 */
#include "DeepLearning/Api/Initializers/UniformRandom.h"

#include "DeepLearning/Implementation/Initializers/RandomFill.h"

namespace Kavo {

nlohmann::json UniformRandom::architectureJson() const {
    nlohmann::json j;
    j["initializer_type"] = "uniform_random";
    j["min_value"] = _minValue;
    j["max_value"] = _maxValue;
    return j;
}

// The fans are ignored: the range depends on the bounds alone, whatever the size of the layer.
void UniformRandom::fill(const KavoImplementation::Tensor &parameter, uint64_t fanIn, uint64_t fanOut, uint64_t seed) const {
    KavoImplementation::fillUniform(parameter, _minValue, _maxValue, seed);
}

}  // namespace Kavo
