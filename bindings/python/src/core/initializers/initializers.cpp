// kavo.initializers: Initializer, Glorot with Glorot.Mode, UniformRandom.

#include "core/initializers/InitializerArguments.h"
#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "core/support/PythonHolders.h"
#include "core/support/StrictEnums.h"
#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Initializers/UniformRandom.h"
#include "Utilities/Common/Strings.h"

#include <nanobind/stl/shared_ptr.h>

namespace Kavo::PythonBindings {

using KavoImplementation::floatToString;

// The outer optional and the inner pointer answer different questions, so a caller must test them
// in that order: no value means a wrong type, a value holding a null pointer means None was
// passed.
std::optional<std::shared_ptr<Initializer>> loadInitializerArgument(nb::handle object) {
    if (object.is_none())
        return std::shared_ptr<Initializer>();
    // This check has to come before inst_ptr, which reads the C++ instance out of the Python
    // object without checking its type.
    if (!nb::isinstance<Initializer>(object))
        return std::nullopt;
    return makeSharedKeepingPythonAlive(nb::inst_ptr<Initializer>(object), object);
}

namespace {

constexpr const char *glorotDoc = R"(
A Glorot (Xavier) initializer.

    Draws each weight from a uniform (or normal) distribution. See: Glorot.Mode.

References
----------
    Glorot, X. and Bengio, Y. "Understanding the difficulty of training deep feedforward neural
    networks." Proceedings of the Thirteenth International Conference on Artificial Intelligence and
    Statistics (AISTATS), 2010.
)";

constexpr const char *uniformRandomDoc = R"(
A uniform random initializer.

Draws each weight from a uniform distribution:
    U[min_value, max_value]
Where min_value <= max_value. When min_value == max_value, the constant is written to each weight.
)";

void bindGlorot(nb::module_ &initializers) {
    nb::class_<Glorot, Initializer> glorot(initializers, "Glorot");
    setPublicModule(glorot, "kavo.initializers");

    // The enumeration is scoped to the class, so Python sees Glorot.Mode. It must be registered
    // before __new__ and __init__ are defined, since their default Mode::UNIFORM is converted to a
    // Python object right there.
    nb::enum_<Glorot::Mode> mode(glorot, "Mode");
    mode.value("NORMAL", Glorot::Mode::NORMAL).value("UNIFORM", Glorot::Mode::UNIFORM);
    setPublicModule(mode, "kavo.initializers");
    // Gives the nested class its dotted name, which pickling and introspection use to look it up
    // from the module.
    nb::setattr(mode, "__qualname__", nb::str("Glorot.Mode"));

    // Construction sits in __new__ because the builder hands back a shared_ptr to an object it has
    // created itself, which cannot be placed into storage that Python allocated beforehand.
    glorot.def_static(
        "__new__",
        [](nb::handle, Glorot::Mode mode) {
            Glorot::Builder builder;
            builder.mode(mode);
            // The cast shares ownership with the built pointer and gives null if the object is of
            // another class.
            std::shared_ptr<Glorot> built = std::dynamic_pointer_cast<Glorot>(builder.build());
            if (!built)
                throw nb::type_error("Glorot builder did not return a Glorot instance");
            return built;
        },
        nb::arg("cls"), nb::arg("mode") = Glorot::Mode::UNIFORM, "Construct a Glorot initializer.");
    // Python calls __init__ with the same arguments after __new__ returns an instance, so this
    // empty function must accept the same signature and default, or every construction would raise
    // TypeError.
    glorot.def("__init__", [](nb::handle, Glorot::Mode) {}, nb::arg("mode") = Glorot::Mode::UNIFORM,
               "Initialize a Glorot initializer (construction happens in __new__).");
    glorot.def_prop_ro("mode", &Glorot::getMode);
    glorot.doc() = glorotDoc;
}

void bindUniformRandom(nb::module_ &initializers) {
    nb::class_<UniformRandom, Initializer> uniform(initializers, "UniformRandom");
    setPublicModule(uniform, "kavo.initializers");
    uniform.def_static(
        "__new__",
        [](nb::handle, float minValue, float maxValue) {
            // Equal bounds pass: 0.5 and 0.5 are accepted, 0.6 and 0.5 raise ValueError with both
            // numbers in the text.
            if (minValue > maxValue)
                throw nb::value_error(("Uniform Random builder: min_value must be <= max_value. min_value:  " +
                                       floatToString(minValue) + " max_value: " + floatToString(maxValue))
                                          .c_str());
            UniformRandom::Builder builder;
            builder.minValue(minValue);
            builder.maxValue(maxValue);
            std::shared_ptr<UniformRandom> built = std::dynamic_pointer_cast<UniformRandom>(builder.build());
            if (!built)
                throw nb::type_error("UniformRandom builder did not return a UniformRandom instance");
            return built;
        },
        nb::arg("cls"), nb::arg("min_value"), nb::arg("max_value"), "Construct a UniformRandom initializer.");
    // Empty for the same reason as in Glorot: the object is complete once __new__ returns.
    uniform.def("__init__", [](nb::handle, float, float) {}, nb::arg("min_value"), nb::arg("max_value"),
                "Initialize a UniformRandom initializer.");
    uniform.def_prop_ro("min_value", &UniformRandom::getMinValue);
    uniform.def_prop_ro("max_value", &UniformRandom::getMaxValue);
    uniform.doc() = uniformRandomDoc;
}

}  // namespace

// The base class comes first, because nanobind can only register Glorot and UniformRandom as
// subclasses of a type it already knows.
void bind_initializers(nb::module_ &initializers) {
    nb::class_<Initializer> initializer(initializers, "Initializer");
    setPublicModule(initializer, "kavo.initializers");
    bindGlorot(initializers);
    bindUniformRandom(initializers);
}

}  // namespace Kavo::PythonBindings
