#pragma once

// What the bindings of the two attention layers share.

#include <nanobind/nanobind.h>

#include <string>

#include "DeepLearning/Api/Layers/Learning/AttentionInterface.h"
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Api/Layers/Learning/AttentionNames.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// The Python base class of the attention layers.
using CustomLayerBase = CustomLayer;

// A kavo.RaggedTensor (tested first) or a kavo.Tensor handed to `setter` (a callable taking
// either); anything else raises TypeError(message).
template <typename Setter>
void setSideInput(nb::handle input, const char *message, Setter setter) {
    if (nb::isinstance<RaggedTensor>(input))
        setter(nb::cast<const RaggedTensor &>(input));
    else if (nb::isinstance<Tensor>(input))
        setter(nb::cast<const Tensor &>(input));
    else
        throw nb::type_error(message);
}

// The name of a mask kind, "unknown" outside the five kinds (the accessors of both layers).
inline std::string maskKindName(KavoImplementation::AttentionMaskKind kind) {
    return maskKindText(static_cast<int32_t>(kind));
}

}  // namespace Kavo::PythonBindings
