#pragma once

// What the fourteen optimizer bindings share: the builders' value checks with their messages,
// the check of the built class, and the __new__ / __init__ pair.

#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>

#include <memory>
#include <string>

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "core/support/PublicModule.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// ValueError "<Class> builder: <rule>. <argument>: <value as %f>". The comparisons are plain ordered
// ones, so a NaN passes them all and is refused by the builder's own checks.
void requirePositive(const char *className, const char *argumentName, float value);            // > 0
void requireNonNegative(const char *className, const char *argumentName, float value);         // >= 0
void requireAtLeastOne(const char *className, const char *argumentName, float value);          // >= 1
void requireInUnitInterval(const char *className, const char *argumentName, float value);      // 0 <= value < 1

// The built optimizer, after checking that it is a T (TypeError with the given message otherwise).
template <typename T>
std::shared_ptr<Optimizer> requireBuiltClass(std::shared_ptr<Optimizer> built, const char *message) {
    if (std::dynamic_pointer_cast<T>(built) == nullptr)
        throw nb::type_error(message);
    return built;
}

// Registers the class's __new__ (which validates, builds and returns the optimizer; the class
// argument is not used) and an __init__ that converts the same arguments and does nothing else.
template <typename T, typename... Args, typename... Extra>
void defineConstruction(nb::class_<T, Optimizer> &cls,
                        const char *shortDoc,
                        std::shared_ptr<Optimizer> (*make)(Args...),
                        const Extra &...arguments) {
    cls.def_static(
        "__new__", [make](nb::handle, Args... values) { return make(values...); }, nb::arg("cls"), arguments...,
        shortDoc);
    cls.def(
        "__init__",
        [](nb::handle self, Args...) {
            if (!nb::isinstance<T>(self))
                throw nb::next_overload();
        },
        arguments..., shortDoc);
}

// The optimizer classes in registration order, one binder each.
void bindSgd(nb::module_ &optimizers);
void bindASGD(nb::module_ &optimizers);
void bindAdam(nb::module_ &optimizers);
void bindAdamW(nb::module_ &optimizers);
void bindAdamax(nb::module_ &optimizers);
void bindNAdam(nb::module_ &optimizers);
void bindRAdam(nb::module_ &optimizers);
void bindAdagrad(nb::module_ &optimizers);
void bindAdadelta(nb::module_ &optimizers);
void bindAdafactor(nb::module_ &optimizers);
void bindRMSprop(nb::module_ &optimizers);
void bindLamb(nb::module_ &optimizers);
void bindLars(nb::module_ &optimizers);
void bindMuon(nb::module_ &optimizers);

// The class object of one optimizer, with Optimizer as its base and its public module name.
template <typename T>
nb::class_<T, Optimizer> makeOptimizerClass(nb::module_ &optimizers, const char *name, const char *doc) {
    nb::class_<T, Optimizer> cls(optimizers, name, doc);
    setPublicModule(cls, "kavo.optimizers");
    return cls;
}

}  // namespace Kavo::PythonBindings
