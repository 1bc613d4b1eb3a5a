#pragma once

// Calls into the engine that block on stream work with the interpreter lock released. Ctrl-C
// (any signal handler that raises) during such a wait, however deep inside the call, cancels the
// custom kernels the awaited work depends on, leaving their streams failed; once the call has
// unwound, the handler's exception is raised in place of what the call returned or threw (that
// failure becomes the exception's __context__). Signal handlers run on the main thread only, so
// elsewhere this is a plain release of the lock.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <nanobind/nanobind.h>

#include "DeepLearning/Implementation/Device/HostWait.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// Whether a wait of this thread's live scope was interrupted. Synchronizing calls check it before
// they collect a failure, so that the failure the interruption caused stays kept for the next
// synchronize (the stream is left failed).
inline bool interruptedOnThisThread() {
    KavoImplementation::HostWaitInterruption *scope = KavoImplementation::HostWaitInterruption::current();
    return scope != nullptr && scope->interrupt() != nullptr;
}

// Called with the interpreter lock held: a scope whose check runs the pending signal handlers, or
// null off the main thread.
std::unique_ptr<KavoImplementation::HostWaitInterruption> interruptibleWaitsOnThisThread();
// Called with the interpreter lock held, after the scope ended: raises its interrupt when there
// was one, else the call's failure when there was one.
void finishInterruptibleCall(const std::exception_ptr &interrupt, const std::exception_ptr &failure);

template <class Work>
auto releasedWithInterruptibleWaits(Work &&work) -> decltype(work()) {
    using Result = decltype(work());
    std::unique_ptr<KavoImplementation::HostWaitInterruption> scope = interruptibleWaitsOnThisThread();
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    {
        nb::gil_scoped_release release;
        try {
            if constexpr (std::is_void_v<Result>)
                work();
            else
                result.emplace(work());
        } catch (...) {
            failure = std::current_exception();
        }
    }
    const std::exception_ptr interrupt = scope ? scope->interrupt() : nullptr;
    scope.reset();
    finishInterruptibleCall(interrupt, failure);
    if constexpr (!std::is_void_v<Result>)
        return std::move(*result);
}

}  // namespace Kavo::PythonBindings
