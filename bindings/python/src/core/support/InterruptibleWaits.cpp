/*
 * Lets an exception raised by a signal handler end an engine call that waits with the interpreter
 * lock released. A scope made on the main thread carries a callback that takes the lock, runs the
 * pending handlers and returns their exception as a pointer. After the call has unwound, the
 * finishing function throws that exception in preference to the call's own failure.
 */
#include "core/support/InterruptibleWaits.h"

#include <pythread.h>

#include <string>

namespace Kavo::PythonBindings {

using KavoImplementation::HostWaitInterruption;

namespace {

bool onMainThread() {
    // Read from the threading module on the first call and kept, so later calls only compare two
    // numbers.
    static const unsigned long mainThread =
        nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
    return PyThread_get_thread_ident() == mainThread;
}

std::exception_ptr runPendingSignalHandlers() {
    if (!nb::is_alive())
        return nullptr;
    nb::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() == 0)
        return nullptr;
    // Taken out of the thread's error indicator, so the call unwinds with no Python error set.
    return std::make_exception_ptr(nb::python_error());
}

// The call's own failure, as a Python exception object (null when it is not a std::exception).
nb::object failureObject(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const nb::python_error &error) {
        return nb::borrow(error.value());
    } catch (const std::exception &error) {
        const std::string text = error.what();
        // Undecodable bytes in the message are replaced, so odd text alone does not lose the
        // failure.
        nb::object message = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
        if (!message.is_valid()) {
            PyErr_Clear();
            return nb::object();
        }
        return nb::steal(PyObject_CallOneArg(PyExc_RuntimeError, message.ptr()));
    } catch (...) {
        return nb::object();
    }
}

}  // namespace

std::unique_ptr<HostWaitInterruption> interruptibleWaitsOnThisThread() {
    if (!onMainThread())
        return nullptr;
    return std::make_unique<HostWaitInterruption>(&runPendingSignalHandlers);
}

void finishInterruptibleCall(const std::exception_ptr &interrupt, const std::exception_ptr &failure) {
    if (interrupt == nullptr) {
        if (failure)
            std::rethrow_exception(failure);
        return;
    }
    // When the call rethrew the interrupt itself, both pointers are equal and linking is skipped;
    // otherwise the exception would become its own context.
    if (failure && failure != interrupt) {
        try {
            std::rethrow_exception(interrupt);
        } catch (nb::python_error &error) {
            if (nb::object context = failureObject(failure); context.is_valid()) {
                PyErr_Clear();
                // PyException_SetContext takes over the reference, hence release().
                PyException_SetContext(error.value().ptr(), context.release().ptr());
            }
            throw;
        }
    }
    std::rethrow_exception(interrupt);
}

}  // namespace Kavo::PythonBindings
