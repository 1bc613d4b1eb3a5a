#include "core/layers/LayerInputs.h"

namespace Kavo::PythonBindings {

FeatureInput sortFeatureInput(nb::handle featureInput, const char *className) {
    FeatureInput input;
    if (nb::isinstance<RaggedTensor>(featureInput))
        input.ragged = nb::cast<const RaggedTensor &>(featureInput);
    else if (nb::isinstance<Tensor>(featureInput))
        input.dense = nb::cast<const Tensor &>(featureInput);
    else
        throw nb::type_error((std::string(className) + " feature_input must be kavo.Tensor or kavo.RaggedTensor.").c_str());
    return input;
}

}  // namespace Kavo::PythonBindings
