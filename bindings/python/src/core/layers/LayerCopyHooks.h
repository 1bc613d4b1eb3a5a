#pragma once

#include <nanobind/nanobind.h>

namespace Kavo::PythonBindings {

// copy.copy / copy.deepcopy of a layer object: a copy of the framework layer, which keeps the
// layer's id and shares its graph tensors and shared state.
template <typename LayerClass, typename... Extra>
void bindLayerCopyHooks(nanobind::class_<LayerClass, Extra...> &cls) {
    cls.def("__copy__", [](const LayerClass &self) { return LayerClass(self); });
    cls.def("__deepcopy__", [](const LayerClass &self, nanobind::handle) { return LayerClass(self); }, nanobind::arg("memo"));
}

}  // namespace Kavo::PythonBindings
