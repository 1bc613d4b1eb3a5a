// kavo.optimizers: the Optimizer base and the fourteen optimizers, in registration order.

#include "core/optimizers/OptimizerBinding.h"
#include "core/support/Binders.h"
#include "Utilities/Common/Strings.h"

namespace Kavo::PythonBindings {

namespace {

using KavoImplementation::floatToString;

// Registers the optimizer classes with Python and supplies the range checks that their
// construction functions share. Each check tests one float and, when it is out of range, hands a
// rule text to a single function that builds the message and throws, which Python sees as a
// ValueError. The checks return nothing, so a construction function calls them one after another
// and the first failing argument is the one reported.
[[noreturn]] void raiseBuilderValueError(const char *className, const std::string &rule, const char *argumentName,
                                         float value) {
    // For class Sgd and argument decay the text starts "Sgd builder: assertion 0 <= decay < 1
    // failed. decay: " and ends with the rejected value.
    std::string message = std::string(className) + " builder: " + rule + ". " + argumentName + ": " + floatToString(value);
    throw nb::value_error(message.c_str());
}

}  // namespace

// Zero is rejected as well as negative values.
void requirePositive(const char *className, const char *argumentName, float value) {
    if (value <= 0.0f)
        raiseBuilderValueError(className, std::string(argumentName) + " must be > 0", argumentName, value);
}

// Zero passes, so a term such as momentum or weight decay can be switched off.
void requireNonNegative(const char *className, const char *argumentName, float value) {
    if (value < 0.0f)
        raiseBuilderValueError(className, std::string(argumentName) + " must be >= 0", argumentName, value);
}

// Exactly 1 passes; 0.5 is rejected.
void requireAtLeastOne(const char *className, const char *argumentName, float value) {
    if (value < 1.0f)
        raiseBuilderValueError(className, std::string(argumentName) + " must be >= 1", argumentName, value);
}

// The interval is half open: 0 and 0.99 pass, 1 does not.
void requireInUnitInterval(const char *className, const char *argumentName, float value) {
    if (value < 0.0f || value >= 1.0f)
        raiseBuilderValueError(className, std::string("assertion 0 <= ") + argumentName + " < 1 failed", argumentName,
                               value);
}

void bind_optimizers(nb::module_ &optimizers) {
    optimizers.doc() = "Kavo optimizers";

    // The common type that optimizer arguments accept; it cannot be made on its own.
    nb::class_<Optimizer> optimizer(optimizers, "Optimizer");
    // The class reports the public package as its module, not the extension module it is compiled
    // into.
    setPublicModule(optimizer, "kavo.optimizers");

    // The base class above has to be registered first, since nanobind must know a base before a
    // class that derives from it.
    bindSgd(optimizers);
    bindASGD(optimizers);
    bindAdam(optimizers);
    bindAdamW(optimizers);
    bindAdamax(optimizers);
    bindNAdam(optimizers);
    bindRAdam(optimizers);
    bindAdagrad(optimizers);
    bindAdadelta(optimizers);
    bindAdafactor(optimizers);
    bindRMSprop(optimizers);
    bindLamb(optimizers);
    bindLars(optimizers);
    bindMuon(optimizers);
}

}  // namespace Kavo::PythonBindings
