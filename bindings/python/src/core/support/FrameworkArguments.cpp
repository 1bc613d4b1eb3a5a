/*
 * Loads networks, optimizers and activations as shared pointers, with results that have three
 * states. An empty optional means the object has the wrong type, a null pointer inside it means
 * None, and otherwise the pointer refers to the object.
 */
#include "core/support/FrameworkArguments.h"

#include <nanobind/stl/shared_ptr.h>

#include "core/support/ArgumentCasting.h"
#include "DeepLearning/Api/Layers/Activations/Activation.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"

namespace Kavo::PythonBindings {

namespace {

template <typename T>
std::optional<std::shared_ptr<T>> loadShared(nb::handle object) {
    if (object.is_none())
        return std::shared_ptr<T>();
    // Using the caster directly turns a mismatch into a false result instead of an exception. The
    // flags value 0 leaves implicit conversion off.
    nb::detail::make_caster<std::shared_ptr<T>> caster;
    nb::detail::cleanup_list cleanup(nullptr);
    bool loaded = caster.from_python(object, 0, &cleanup);
    // Temporaries collected while loading must be released on success and failure alike, hence
    // before the test.
    cleanup.release();
    if (!loaded)
        return std::nullopt;
    return caster.value;
}

}  // namespace

std::optional<std::shared_ptr<Kavo::Network>> loadNetworkArgument(nb::handle object) {
    return loadShared<Kavo::Network>(object);
}

std::optional<std::shared_ptr<Kavo::Optimizer>> loadOptimizerArgument(nb::handle object) {
    return loadShared<Kavo::Optimizer>(object);
}

std::optional<std::shared_ptr<Kavo::Activation>> loadActivationArgument(nb::handle object) {
    return loadShared<Kavo::Activation>(object);
}

// Only a wrong type raises; None returns a null pointer, which callers must expect.
std::shared_ptr<Kavo::Activation> castActivationArgument(nb::handle object, std::string_view function, std::string_view argument,
                                                         std::string_view expected) {
    std::optional<std::shared_ptr<Kavo::Activation>> activation = loadActivationArgument(object);
    if (!activation.has_value())
        raiseArgumentTypeError(keywordContext(function, argument), expected, object);
    return activation.value();
}

}  // namespace Kavo::PythonBindings
