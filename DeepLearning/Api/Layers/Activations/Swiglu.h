/*
 * Declares a gated activation that differs from its base only by the constructor argument it
 * passes, and whose builder refuses epilogues before finishing the build.
 */
#pragma once

#include "DeepLearning/Api/Layers/Activations/GatedLinearUnitActivation.h"

namespace Kavo {

// value half * swish(y) of the gate half
class Swiglu : public GatedLinearUnitActivation {
   public:
    class Builder;

    Swiglu() : GatedLinearUnitActivation(3) {}
    KAVO_ACTIVATION_CLASS(Swiglu)
};

class Swiglu::Builder : public Activation::Builder {
   public:
    std::shared_ptr<Activation> build() override {
        // Either an epilogue or leftover epilogue inputs is enough to refuse the build.
        if (_epilogue.has_value() || !_epilogueInputs.empty())
            throw std::invalid_argument("Standalone gated linear unit activations do not currently support activation epilogues.");
        return finishBuild(std::make_shared<Swiglu>());
    }
};

}  // namespace Kavo
