/*
 * Scales the value half by the GELU of the gate half; its builder refuses epilogues when build()
 * is called.
 */
#pragma once

#include "DeepLearning/Api/Layers/Activations/GatedLinearUnitActivation.h"

namespace Kavo {

// value half * y * normcdf(y) of the gate half
class Geglu : public GatedLinearUnitActivation {
   public:
    class Builder;

    // 2 is GELU in GateKind, which makes applyGate() use geluExpression().
    Geglu() : GatedLinearUnitActivation(2) {}
    KAVO_ACTIVATION_CLASS(Geglu)
};

class Geglu::Builder : public Activation::Builder {
   public:
    std::shared_ptr<Activation> build() override {
        if (_epilogue.has_value() || !_epilogueInputs.empty())
            throw std::invalid_argument("Standalone gated linear unit activations do not currently support activation epilogues.");
        return finishBuild(std::make_shared<Geglu>());
    }
};

}  // namespace Kavo
