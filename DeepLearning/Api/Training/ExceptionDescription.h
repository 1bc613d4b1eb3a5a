#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace Kavo {

// The type name and message of an exception that ended a training run.
struct ExceptionDescription {
    std::string type;
    std::string message;
    // The user interrupted the run (a keyboard interrupt reached it).
    bool interrupted = false;
};

// A describer answers for the exceptions it knows (nothing for the others). The Python module
// installs one for Python errors raised by callbacks, which names the Python exception's type.
using ExceptionDescriber = std::function<std::optional<ExceptionDescription>(const std::exception_ptr &)>;
void setExceptionDescriber(ExceptionDescriber describer);

// The installed describer's answer, else the demangled C++ type name and what().
ExceptionDescription describeException(const std::exception_ptr &exception);

// Lets a fit notice that the user asked to stop: the check throws when they did. The Python module
// installs one that raises a pending KeyboardInterrupt. Fits call it now and then from the
// thread that called fit.
void setTrainingInterruptCheck(std::function<void()> check);
void checkTrainingInterrupt();

}  // namespace Kavo
