/*
 * Scales the value half by a sigmoid of the gate half; its builder refuses epilogues when build()
 * is called.
 */
#pragma once

#include "DeepLearning/Api/Layers/Activations/GatedLinearUnitActivation.h"

namespace Kavo {

// value half * sigmoid of the gate half
class Glu : public GatedLinearUnitActivation {
   public:
    class Builder;

    // 0 is SIGMOID in GateKind, so a gate input of 0 halves the value.
    Glu() : GatedLinearUnitActivation(0) {}
    KAVO_ACTIVATION_CLASS(Glu)
};

class Glu::Builder : public Activation::Builder {
   public:
    std::shared_ptr<Activation> build() override {
        if (_epilogue.has_value() || !_epilogueInputs.empty())
            throw std::invalid_argument("Standalone gated linear unit activations do not currently support activation epilogues.");
        return finishBuild(std::make_shared<Glu>());
    }
};

}  // namespace Kavo
