// The gated linear units of kavo.activations: Glu, Reglu, Geglu, Swiglu and BilinearGlu.

#include "core/activations/ActivationBinders.h"
#include "DeepLearning/Api/Layers/Activations/Glu.h"
#include "DeepLearning/Api/Layers/Activations/Reglu.h"
#include "DeepLearning/Api/Layers/Activations/Geglu.h"
#include "DeepLearning/Api/Layers/Activations/Swiglu.h"
#include "DeepLearning/Api/Layers/Activations/BilinearGlu.h"

namespace Kavo::PythonBindings {

// A macro and not a constant, because the compiler joins adjacent string literals only; a const
// char pointer could not be spliced into the docstrings below. It is undefined at the end so that
// the name stays local.
#define GATED_EXPLANATION                                                          \
    "This activation splits the final feature dimension into two equal halves,\n" \
    "then returns the first half multiplied by a transformed gate half.\n"       \
    "It is intended as a standalone shape-changing activation layer.\n"

// None of these classes takes a constructor argument, so they all use the shared template and
// differ only in type, name and texts. The article feeds the builder's error message, for example
// "Glu builder did not return a Glu instance".
void bindGatedLinearUnits(nb::module_ &activations) {
    bindActivationWithoutParameters<Glu>(
        activations, "Glu", "a",
        {"Construct a Glu activation.", "Initialize a Glu activation (construction happens in __new__).",
         "\nGated Linear Unit activation.\n\n" GATED_EXPLANATION});
    // With the usual ReLU gate, features [2, 3, -1, 4] split into [2, 3] and [-1, 4]; the gate
    // becomes [0, 4] and the result is [0, 12], half as wide as the input.
    bindActivationWithoutParameters<Reglu>(
        activations, "Reglu", "a",
        {"Construct a Reglu activation.", "Initialize a Reglu activation (construction happens in __new__).",
         "\nRectified gated linear unit activation.\n\n" GATED_EXPLANATION});
    bindActivationWithoutParameters<Geglu>(
        activations, "Geglu", "a",
        {"Construct a Geglu activation.", "Initialize a Geglu activation (construction happens in __new__).",
         "\nGELU gated linear unit activation.\n\n" GATED_EXPLANATION});
    bindActivationWithoutParameters<Swiglu>(
        activations, "Swiglu", "a",
        {"Construct a Swiglu activation.", "Initialize a Swiglu activation (construction happens in __new__).",
         "\nSwish gated linear unit activation.\n\n" GATED_EXPLANATION});
    bindActivationWithoutParameters<BilinearGlu>(
        activations, "BilinearGlu", "a",
        {"Construct a BilinearGlu activation.", "Initialize a BilinearGlu activation (construction happens in __new__).",
         "\nBilinear gated linear unit activation.\n\n" GATED_EXPLANATION});
}

#undef GATED_EXPLANATION

}  // namespace Kavo::PythonBindings
