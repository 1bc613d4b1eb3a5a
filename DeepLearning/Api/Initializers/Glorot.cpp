/*
 * Serializes the mode as a lowercase word and passes it, with the fans and seed unchanged, to the
 * implementation's fill, which does the drawing.
 */
#include "DeepLearning/Api/Initializers/Glorot.h"

namespace Kavo {

nlohmann::json Glorot::architectureJson() const {
    nlohmann::json j;
    j["initializer_type"] = "glorot";
    j["mode"] = _mode == Mode::UNIFORM ? "uniform" : "normal";
    return j;
}

void Glorot::fill(const KavoImplementation::Tensor &parameter, uint64_t fanIn, uint64_t fanOut, uint64_t seed) const {
    KavoImplementation::Glorot::fill(parameter, _mode, fanIn, fanOut, seed);
}

}  // namespace Kavo
