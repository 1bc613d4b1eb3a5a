/*
 * Reads storage options that Python may give either as a bound enum value or as its name in a str.
 * Both loaders share one template and supply the enum type, the name parser and the refusal text.
 */
#include "core/training/DeviceStorageArguments.h"

#include <stdexcept>

#include "core/support/ArgumentCasting.h"

namespace Kavo::PythonBindings {
namespace {

template <typename Enum, typename Parser>
Enum loadStorageChoice(nb::handle object, const std::string &name, Parser parse, const char *refusal) {
    if (nb::isinstance<Enum>(object))
        return nb::cast<Enum>(object);
    if (object.is_valid() && PyUnicode_Check(object.ptr())) {
        const std::string text = castStringArgument(object, name, "str");
        // The parser reports an unknown name as std::runtime_error, which would reach Python as
        // RuntimeError. Rethrowing it keeps the text and makes it a ValueError, while an object of
        // the wrong type gets the TypeError below.
        try {
            return parse(text);
        } catch (const std::runtime_error &error) {
            throw nb::value_error(error.what());
        }
    }
    throw nb::type_error((name + refusal).c_str());
}

}  // namespace

DeviceDatasetStorage loadDeviceDatasetStorageArgument(nb::handle object, const std::string &name) {
    return loadStorageChoice<DeviceDatasetStorage>(
        object, name, [](const std::string &text) { return deviceDatasetStorageFromName(text); },
        " must be a kavo.data.DeviceDatasetStorage value or one of: 'best_effort', 'strict', 'strict_windowed_only', 'off'.");
}

WindowedDeviceCache loadWindowedDeviceCacheArgument(nb::handle object, const std::string &name) {
    return loadStorageChoice<WindowedDeviceCache>(
        object, name, [](const std::string &text) { return windowedDeviceCacheFromName(text); },
        " must be a kavo.data.WindowedDeviceCache value or one of: 'off', 'auto', 'required'.");
}

}  // namespace Kavo::PythonBindings
