// The seventeen activations that act element by element or along the last dimension.

#include "core/activations/ActivationBinders.h"
#include "Utilities/Common/Strings.h"
#include "DeepLearning/Api/Layers/Activations/Elu.h"
#include "DeepLearning/Api/Layers/Activations/Exponential.h"
#include "DeepLearning/Api/Layers/Activations/Gelu.h"
#include "DeepLearning/Api/Layers/Activations/HardSigmoid.h"
#include "DeepLearning/Api/Layers/Activations/HardSwish.h"
#include "DeepLearning/Api/Layers/Activations/HardTanh.h"
#include "DeepLearning/Api/Layers/Activations/Mish.h"
#include "DeepLearning/Api/Layers/Activations/Relu.h"
#include "DeepLearning/Api/Layers/Activations/Relu6.h"
#include "DeepLearning/Api/Layers/Activations/Selu.h"
#include "DeepLearning/Api/Layers/Activations/Sigmoid.h"
#include "DeepLearning/Api/Layers/Activations/SoftPlus.h"
#include "DeepLearning/Api/Layers/Activations/SoftSign.h"
#include "DeepLearning/Api/Layers/Activations/Softmax.h"
#include "DeepLearning/Api/Layers/Activations/Swish.h"
#include "DeepLearning/Api/Layers/Activations/Tanh.h"
#include "DeepLearning/Api/Layers/Activations/Threshold.h"

namespace Kavo::PythonBindings {

namespace {

using KavoImplementation::floatToString;

// Written out by hand because the shared template covers only classes without constructor
// arguments. The range check sits in __new__, ahead of the builder, so a refused alpha never
// creates an object.
void bindElu(nb::module_ &activations) {
    nb::class_<Elu, Activation> cls(activations, "Elu");
    setPublicModule(cls, "kavo.activations");
    cls.def_static(
        "__new__",
        [](nb::handle, float alpha) {
            // Zero is accepted and turns the negative side into a constant 0; -0.5 raises
            // ValueError with the value in the text.
            if (alpha < 0)
                throw nb::value_error(("Elu builder: alpha must be >= 0. alpha == " + floatToString(alpha)).c_str());
            Elu::Builder builder;
            builder.alpha(alpha);
            return expectActivation<Elu>(builder.build(), "Elu builder did not return an Elu instance. This is likely a bug in kavo.");
        },
        nb::arg("cls"), nb::arg("alpha") = 1.0f, "Construct an ELU activation.");
    // Python hands the constructor arguments to __new__ and then to __init__, so this empty body
    // must still accept alpha with the same name and default. Without the parameter, Elu(0.5)
    // would build the object and then fail with a TypeError.
    cls.def("__init__", [](const Elu &, float) {}, nb::arg("alpha") = 1.0f, "Construct an ELU activation.");
    // With alpha = 1, x = -1 gives exp(-1) - 1, about -0.632, and very negative inputs level off
    // at -alpha.
    cls.doc() =
        "\nExponential Linear Unit (ELU) activation.\n\n"
        "ELU is defined elementwise as\n\n"
        "    f(x) = x                    for x > 0\n"
        "    f(x) = alpha * (exp(x) - 1)  for x <= 0\n\n"
        "where ``alpha`` is a positive constant (typically ``alpha = 1``).\n";
}

void bindHardTanh(nb::module_ &activations) {
    nb::class_<HardTanh, Activation> cls(activations, "HardTanh");
    setPublicModule(cls, "kavo.activations");
    cls.def_static(
        "__new__",
        [](nb::handle, double minValue, double maxValue) {
            // The check sees the defaults too: HardTanh(min_value=2.0) is refused because
            // max_value is still 1.0. Equal bounds pass and make the output constant.
            if (minValue > maxValue)
                throw nb::value_error("HardTanh requires min_value <= max_value");
            HardTanh::Builder builder;
            builder.minValue(minValue);
            builder.maxValue(maxValue);
            return expectActivation<HardTanh>(builder.build(), "HardTanh builder did not return a HardTanh instance");
        },
        nb::arg("cls"), nb::arg("min_value") = -1.0, nb::arg("max_value") = 1.0, "Construct a HardTanh activation.");
    // Names and defaults must match those of __new__ above, since both receive the same call; the
    // values are ignored here because the builder already has them.
    cls.def("__init__", [](const HardTanh &, double, double) {}, nb::arg("min_value") = -1.0, nb::arg("max_value") = 1.0,
            "Initialize a HardTanh activation (construction happens in __new__).");
    cls.doc() =
        "\nHard tanh activation.\n\n"
        "Applied elementwise, hard-tanh clamps x to [min_value, max_value].\n";
}

// Unlike the Elu and HardTanh binders, this one has no relation to check between its arguments:
// value may lie on either side of threshold.
void bindThreshold(nb::module_ &activations) {
    nb::class_<Threshold, Activation> cls(activations, "Threshold");
    setPublicModule(cls, "kavo.activations");
    cls.def_static(
        "__new__",
        [](nb::handle, double threshold, double value) {
            Threshold::Builder builder;
            builder.threshold(threshold);
            builder.value(value);
            return expectActivation<Threshold>(builder.build(), "Threshold builder did not return a Threshold instance");
        },
        nb::arg("cls"), nb::arg("threshold") = 0.0, nb::arg("value") = 0.0, "Construct a Threshold activation.");
    cls.def("__init__", [](const Threshold &, double, double) {}, nb::arg("threshold") = 0.0, nb::arg("value") = 0.0,
            "Initialize a Threshold activation (construction happens in __new__).");
    // The comparison is strict, so an input equal to the threshold is replaced: with threshold 1
    // and value -5, x = 1 gives -5 and x = 1.5 stays 1.5. The defaults 0 and 0 give the same
    // result as ReLU.
    cls.doc() =
        "\nThreshold activation.\n\n"
        "Applied elementwise, threshold returns x when x > threshold, otherwise value.\n";
}

}  // namespace

// Needs Activation to be registered already. The order within this function is free, since no
// class here is the base of another; Elu, HardTanh and Threshold have their own binders because
// they take arguments.
void bindPlainActivations(nb::module_ &activations) {
    bindElu(activations);
    // The article is passed by hand because it depends on the name: here the error reads "did not
    // return an Exponential instance".
    bindActivationWithoutParameters<Exponential>(
        activations, "Exponential", "an",
        {"Construct an Exponential activation.", "Initialize an Exponential activation (construction happens in __new__).",
         "\nExponential activation.\n\nApplied elementwise:\n\n    f(x) = exp(x)\n"});
    // The two formulas differ slightly, so results should not be compared bit for bit with a
    // library using the tanh form: at x = 1 the exact one gives about 0.8413 and the approximation
    // about 0.8412.
    bindActivationWithoutParameters<Gelu>(
        activations, "Gelu", "a",
        {"Construct a GELU activation.", "Initialize a GELU activation (construction happens in __new__).",
         "\nGaussian Error Linear Unit (GELU) activation.\n\nApplied elementwise, with the standard normal CDF Φ:\n\n    f(x) = x * Φ(x)\n\nIt is often approximated by\n\n    f(x) ≈ 0.5 * x * (1 + tanh(sqrt(2 / π) * (x + 0.044715 * x^3)))\n\nThis activation computes the exact form.\n"});
    // The slope and offset are fixed and cannot be set from Python. The line reaches 0 at x = -2.5
    // and 1 at x = 2.5; x = 1 gives 0.7.
    bindActivationWithoutParameters<HardSigmoid>(
        activations, "HardSigmoid", "a",
        {"Construct a HardSigmoid activation.", "Initialize a HardSigmoid activation (construction happens in __new__).",
         "\nHard sigmoid activation.\n\nA piecewise-linear approximation of the sigmoid, applied elementwise:\n\n    f(x) ≈ clip(a * x + b, 0, 1)\n\nwith a = 0.2 and b = 0.5.\n"});
    // Inputs up to -3 give 0 and inputs from 3 upward pass unchanged, because relu6(x + 3) / 6 is
    // then 0 or 1; x = 1 gives 4 / 6, about 0.667.
    bindActivationWithoutParameters<HardSwish>(
        activations, "HardSwish", "a",
        {"Construct a HardSwish activation.", "Initialize a HardSwish activation (construction happens in __new__).",
         "\nHard swish activation.\n\nApplied elementwise:\n\n    f(x) = x * relu6(x + 3) / 6\n"});
    bindHardTanh(activations);
    bindActivationWithoutParameters<Mish>(
        activations, "Mish", "a",
        {"Construct a Mish activation.", "Initialize a Mish activation (construction happens in __new__).",
         "\nMish activation.\n\nApplied elementwise:\n\n    f(x) = x * tanh(softplus(x))\n"});
    bindActivationWithoutParameters<Relu>(
        activations, "Relu", "a",
        {"Construct a ReLU activation.", "Initialize a ReLU activation (construction happens in __new__).",
         "\nRectified Linear Unit (ReLU) activation.\n\nApplied elementwise:\n\n    f(x) = max(0, x)\n"});
    bindActivationWithoutParameters<Relu6>(
        activations, "Relu6", "a",
        {"Construct a Relu6 activation.", "Initialize a Relu6 activation (construction happens in __new__).",
         "\nReLU6 activation.\n\nApplied elementwise:\n\n    f(x) = min(max(x, 0), 6)\n"});
    // Both constants are fixed, which is why this class takes no alpha although Elu does. At x =
    // -1 the result is about -1.111, and very negative inputs approach -λα, about -1.758.
    bindActivationWithoutParameters<Selu>(
        activations, "Selu", "a",
        {"Construct a SELU activation.", "Initialize a SELU activation (construction happens in __new__).",
         "\nScaled Exponential Linear Unit (SELU) activation.\n\nApplied elementwise:\n\n    f(x) = λ * x                  for x > 0\n    f(x) = λ * α * (exp(x) - 1)   otherwise\n\n(α ≈ 1.67326 and λ ≈ 1.05070)\n"});
    // For negative x the formula as written would need exp(-x), which overflows for large
    // magnitudes; exp(x) / (1 + exp(x)) is equal and needs only the exponential of a negative
    // number.
    bindActivationWithoutParameters<Sigmoid>(
        activations, "Sigmoid", "a",
        {"Construct a Sigmoid activation.", "Initialize a Sigmoid activation (construction happens in __new__).",
         "\nSigmoid activation.\n\nApplied elementwise:\n\n    f(x) = 1 / (1 + exp(-x))\n\nIt is computed without forming the exponential of a positive number.\n"});
    // Evaluated literally, exp(100) is already beyond the fp32 range, although the true result is
    // almost exactly 100.
    bindActivationWithoutParameters<SoftPlus>(
        activations, "SoftPlus", "a",
        {"Construct a SoftPlus activation.", "Initialize a SoftPlus activation (construction happens in __new__).",
         "\nSoftPlus activation.\n\nApplied elementwise:\n\n    f(x) = log(1 + exp(x))\n\nIt is computed stably for inputs of any size.\n"});
    bindActivationWithoutParameters<SoftSign>(
        activations, "SoftSign", "a",
        {"Construct a SoftSign activation.", "Initialize a SoftSign activation (construction happens in __new__).",
         "\nSoftSign activation.\n\nApplied elementwise:\n\n    f(x) = x / (1 + |x|)\n"});
    // Each output depends on the whole last dimension, unlike the elementwise classes around it.
    // Subtracting the maximum leaves the ratios unchanged: [1000, 1001] becomes [-1, 0], whose
    // exponentials 0.368 and 1 give about 0.269 and 0.731.
    bindActivationWithoutParameters<Softmax>(
        activations, "Softmax", "a",
        {"Construct a Softmax activation.", "Initialize a Softmax activation (construction happens in __new__).",
         "\nSoftmax activation.\n\nApplied along the last (feature) dimension:\n\n    softmax(x_i) = exp(x_i) / Σ_j exp(x_j)\n\nThe maximum is subtracted before exponentiation, so large inputs do not overflow.\n"});
    // Not monotonic: the output dips to about -0.278 near x = -1.28 and returns towards 0 below
    // that.
    bindActivationWithoutParameters<Swish>(
        activations, "Swish", "a",
        {"Construct a Swish (SiLU) activation.", "Initialize a Swish (SiLU) activation (construction happens in __new__).",
         "\nSwish (SiLU) activation.\n\nApplied elementwise:\n\n    f(x) = x * sigmoid(x)\n"});
    bindActivationWithoutParameters<Tanh>(
        activations, "Tanh", "a",
        {"Construct a Tanh activation.", "Initialize a Tanh activation (construction happens in __new__).",
         "\nHyperbolic tangent (tanh) activation.\n\nApplied elementwise:\n\n    f(x) = tanh(x) = (exp(x) - exp(-x)) / (exp(x) + exp(-x))\n"});
    bindThreshold(activations);
}

}  // namespace Kavo::PythonBindings
