/*
 * Sorts an untyped Python argument into a FeatureInput that holds a ragged or a dense tensor,
 * never both. The public functions share one sorting step and differ only in the TypeError they
 * raise when neither slot was filled. A returned value therefore always has one tensor, which
 * giveInput relies on when it reads the dense slot.
 */
#include "core/layers/LayerInputs.h"

#include "core/support/ArgumentCasting.h"

namespace Kavo::PythonBindings {

namespace {

// The sorted input, or an empty one when it is neither kind.
FeatureInput sortIfTensor(nb::handle input) {
    FeatureInput sorted;
    if (nb::isinstance<RaggedTensor>(input))
        sorted.ragged = nb::cast<const RaggedTensor &>(input);
    else if (nb::isinstance<Tensor>(input))
        sorted.dense = nb::cast<const Tensor &>(input);
    return sorted;
}

// False for None as well, so an optional input has to be tested for None before it is sorted.
bool isSorted(const FeatureInput &input) { return input.ragged.has_value() || input.dense.has_value(); }

}  // namespace

FeatureInput sortTensorInput(nb::handle input, const char *message) {
    FeatureInput sorted = sortIfTensor(input);
    if (!isSorted(sorted))
        throw nb::type_error(message);
    return sorted;
}

FeatureInput sortTensorArgument(nb::handle input, std::string_view context) {
    FeatureInput sorted = sortIfTensor(input);
    if (!isSorted(sorted))
        raiseArgumentTypeError(context, "kavo.Tensor or kavo.RaggedTensor", input);
    return sorted;
}

FeatureInput sortFeatureInput(nb::handle featureInput, const char *className) {
    FeatureInput sorted = sortIfTensor(featureInput);
    if (!isSorted(sorted))
        throw nb::type_error((std::string(className) + " feature_input must be kavo.Tensor or kavo.RaggedTensor.").c_str());
    return sorted;
}

}  // namespace Kavo::PythonBindings
