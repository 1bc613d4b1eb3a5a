/*
 * Registers activation classes with Python and gives the other binding files a shared way to do
 * it. A class with no parameters goes through one template, which installs a __new__ that runs the
 * class's builder and an __init__ with an empty body. The builder's result is narrowed to the
 * concrete class before Python sees it. Activation has to be registered first, since each class
 * bound here names it as its base.
 */
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>

#include <memory>
#include <string>

#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

void bindGatedLinearUnits(nb::module_ &activations);
void bindPlainActivations(nb::module_ &activations);

// The builder result as the class itself, or the "did not return" TypeError.
template <typename ActivationClass>
std::shared_ptr<ActivationClass> expectActivation(std::shared_ptr<Activation> built, const std::string &message) {
    // The cast shares ownership with built, and a null built also ends in the TypeError.
    std::shared_ptr<ActivationClass> activation = std::dynamic_pointer_cast<ActivationClass>(built);
    if (!activation)
        throw nb::type_error(message.c_str());
    return activation;
}

struct ActivationDocs {
    const char *newDoc;
    const char *initDoc;
    const char *classDoc;
};

// A class without parameters: __new__(cls) builds it, __init__(self) does nothing more.
template <typename ActivationClass>
void bindActivationWithoutParameters(nb::module_ &activations, const char *name, const char *article, const ActivationDocs &docs) {
    nb::class_<ActivationClass, Activation> cls(activations, name);
    setPublicModule(cls, "kavo.activations");
    const std::string message = std::string(name) + " builder did not return " + article + " " + name + " instance";
    // The lambda outlives this call, so it holds its own copy of message.
    cls.def_static(
        "__new__",
        [message](nb::handle) {
            typename ActivationClass::Builder builder;
            return expectActivation<ActivationClass>(builder.build(), message);
        },
        nb::arg("cls"), docs.newDoc);
    cls.def("__init__", [](const ActivationClass &) {}, docs.initDoc);
    cls.doc() = docs.classDoc;
}

}  // namespace Kavo::PythonBindings
