/*
 * Multiplies the two halves of the last dimension together, with a builder that refuses epilogues
 * when build() is called.
 */
#pragma once

#include "DeepLearning/Api/Layers/Activations/GatedLinearUnitActivation.h"

namespace Kavo {

// value half * y of the gate half
class BilinearGlu : public GatedLinearUnitActivation {
   public:
    class Builder;

    // 4 is IDENTITY, so {2, 3, 4, 5} gives {2*4, 3*5} = {8, 15}.
    BilinearGlu() : GatedLinearUnitActivation(4) {}
    KAVO_ACTIVATION_CLASS(BilinearGlu)
};

class BilinearGlu::Builder : public Activation::Builder {
   public:
    std::shared_ptr<Activation> build() override {
        if (_epilogue.has_value() || !_epilogueInputs.empty())
            throw std::invalid_argument("Standalone gated linear unit activations do not currently support activation epilogues.");
        return finishBuild(std::make_shared<BilinearGlu>());
    }
};

}  // namespace Kavo
