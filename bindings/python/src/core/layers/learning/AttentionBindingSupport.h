#pragma once

// What the bindings of the two attention layers share.

#include <nanobind/nanobind.h>

#include <string>

#include "DeepLearning/Api/Layers/Learning/AttentionInterface.h"
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"
#include "DeepLearning/Api/Layers/Learning/AttentionNames.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// The Python base class of the attention layers.
using CustomLayerBase = CustomLayer;

// The name of a mask kind, "unknown" outside the five kinds (the accessors of both layers).
inline std::string maskKindName(KavoImplementation::AttentionMaskKind kind) {
    return maskKindText(static_cast<int32_t>(kind));
}

}  // namespace Kavo::PythonBindings
