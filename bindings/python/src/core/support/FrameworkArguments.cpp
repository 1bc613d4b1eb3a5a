#include "core/support/FrameworkArguments.h"

#include <nanobind/stl/shared_ptr.h>

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"

namespace Kavo::PythonBindings {

namespace {

template <typename T>
std::optional<std::shared_ptr<T>> loadShared(nb::handle object) {
    if (object.is_none())
        return std::shared_ptr<T>();
    nb::detail::make_caster<std::shared_ptr<T>> caster;
    nb::detail::cleanup_list cleanup(nullptr);
    bool loaded = caster.from_python(object, 0, &cleanup);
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

}  // namespace Kavo::PythonBindings
