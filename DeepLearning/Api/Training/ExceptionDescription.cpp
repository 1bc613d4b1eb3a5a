/*
 * Turns an exception into a type name and a message, and polls for a stop request, through two
 * process-wide hooks that one mutex guards. Both hooks are copied out under the lock and called
 * after it is released, so a hook may block, throw or install another hook without deadlocking.
 */
#include "DeepLearning/Api/Training/ExceptionDescription.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "Utilities/Common/Strings.h"

namespace Kavo {
namespace {

using KavoImplementation::validUtf8;

std::mutex describerMutex;
ExceptionDescriber installedDescriber;
std::function<void()> installedInterruptCheck;

std::string demangled(const char *name) {
    int status = 0;
    // __cxa_demangle returns a buffer from malloc, so the deleter has to be free.
    std::unique_ptr<char, void (*)(void *)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

}  // namespace

void setExceptionDescriber(ExceptionDescriber describer) {
    std::lock_guard<std::mutex> lock(describerMutex);
    installedDescriber = std::move(describer);
}

void setTrainingInterruptCheck(std::function<void()> check) {
    std::lock_guard<std::mutex> lock(describerMutex);
    installedInterruptCheck = std::move(check);
}

void checkTrainingInterrupt() {
    std::function<void()> check;
    {
        std::lock_guard<std::mutex> lock(describerMutex);
        check = installedInterruptCheck;
    }
    if (check)
        check();
}

ExceptionDescription describeException(const std::exception_ptr &exception) {
    ExceptionDescriber describer;
    {
        std::lock_guard<std::mutex> lock(describerMutex);
        describer = installedDescriber;
    }
    // An empty answer from the describer falls through to the C++ description below.
    if (describer)
        if (std::optional<ExceptionDescription> description = describer(exception))
            return *description;
    // An exception_ptr gives access to its exception only by rethrowing it; the pointer must not
    // be null.
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception &e) {
        // The text reaches Python as a str: bytes of input it quotes are made valid UTF-8.
        return ExceptionDescription{demangled(typeid(e).name()), validUtf8(e.what())};
    } catch (...) {
        return ExceptionDescription{"unknown", "an exception that is not a std::exception"};
    }
}

}  // namespace Kavo
