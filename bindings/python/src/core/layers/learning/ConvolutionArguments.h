#pragma once

// The arguments the convolution classes share: the activation sentinel, sequence items, and the
// static epilogue-input methods.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

#include "core/support/ArgumentCasting.h"
#include "core/support/FrameworkArguments.h"
#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

inline constexpr const char *DEFAULT_ACTIVATION = "__kavo_default_activation__";

// Gives a convolution builder its activation: the sentinel str keeps the builder's default (GELU),
// None removes it, an activation sets it; anything else raises the activation TypeError.
template <typename Builder>
void setConvolutionActivation(Builder &builder, nb::handle activation, const std::string &className) {
    if (PyUnicode_Check(activation.ptr())) {
        const std::string text = castStringArgument(activation, className + "() argument 'activation'",
                                                    "kavo.activations.Activation, str sentinel, or None");
        if (text == DEFAULT_ACTIVATION)
            return;
    }
    if (activation.is_none()) {
        builder.noActivation();
        return;
    }
    std::shared_ptr<Activation> converted =
        castActivationArgument(activation, className, "activation", "kavo.activations.Activation or None");
    if (converted)
        builder.activation(converted);
    else
        builder.noActivation();
}

// Item `index` of a Python sequence.
inline nb::object sequenceItem(nb::handle sequence, Py_ssize_t index) {
    PyObject *item = PySequence_GetItem(sequence.ptr(), index);
    if (item == nullptr)
        throw nb::python_error();
    return nb::steal(item);
}

inline Py_ssize_t sequenceLength(nb::handle sequence) {
    const Py_ssize_t length = PySequence_Size(sequence.ptr());
    if (length < 0)
        throw nb::python_error();
    return length;
}

inline std::string lowerCased(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace Kavo::PythonBindings
