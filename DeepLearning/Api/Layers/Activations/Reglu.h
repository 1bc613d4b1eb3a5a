/*
 * Declares a gated activation that takes its behaviour from the gated linear unit base, selected
 * by a constructor argument, and whose builder refuses epilogues.
 */
#pragma once

#include "DeepLearning/Api/Layers/Activations/GatedLinearUnitActivation.h"

namespace Kavo {

// value half * max(y, 0) of the gate half
class Reglu : public GatedLinearUnitActivation {
   public:
    class Builder;

    Reglu() : GatedLinearUnitActivation(1) {}
    KAVO_ACTIVATION_CLASS(Reglu)
};

class Reglu::Builder : public Activation::Builder {
   public:
    std::shared_ptr<Activation> build() override {
        // Checked before anything is constructed, so a refused build leaves no object.
        if (_epilogue.has_value() || !_epilogueInputs.empty())
            throw std::invalid_argument("Standalone gated linear unit activations do not currently support activation epilogues.");
        return finishBuild(std::make_shared<Reglu>());
    }
};

}  // namespace Kavo
