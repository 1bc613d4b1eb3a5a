// Training statistics lines go through sys.stdout and sys.stderr, so that
// contextlib.redirect_stdout, pytest's capture and notebook kernels see them. The interpreter lock
// is taken for the write of one line only; the lines are formatted without it.

#include <string>

#include "DeepLearning/Api/Training/StatsOutput.h"
#include "core/training/TrainingCallbacks.h"

namespace Kavo::PythonBindings {
namespace {

const char *streamName(StatsStream stream) { return stream == StatsStream::STANDARD_ERROR ? "stderr" : "stdout"; }

// The current sys.stdout or sys.stderr (a new reference), or null when there is none.
nb::object pythonStream(StatsStream stream) {
    PyObject *object = PySys_GetObject(streamName(stream));  // borrowed
    if (object == nullptr || object == Py_None)
        return nb::object();
    return nb::borrow(object);
}

// False when the interpreter is ending, there is no stream, or writing to it raised: the text then
// goes to the process's stream.
bool writeThroughPython(StatsStream stream, const std::string &text) {
    if (!nb::is_alive())
        return false;
    nb::gil_scoped_acquire acquire;
    nb::object target = pythonStream(stream);
    if (!target.is_valid())
        return false;
    try {
        nb::object line = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
        if (!line.is_valid())
            throw nb::python_error();
        target.attr("write")(line);
        if (nb::hasattr(target, "flush"))
            target.attr("flush")();
        return true;
    } catch (nb::python_error &) {
        // The error was taken out of the thread's indicator; the line is written to the descriptor.
        return false;
    }
}

bool pythonStreamIsTerminal(StatsStream stream) {
    if (!nb::is_alive())
        return false;
    nb::gil_scoped_acquire acquire;
    nb::object target = pythonStream(stream);
    if (!target.is_valid() || !nb::hasattr(target, "isatty"))
        return false;
    try {
        const int terminal = PyObject_IsTrue(target.attr("isatty")().ptr());
        if (terminal < 0)
            PyErr_Clear();
        return terminal == 1;
    } catch (nb::python_error &) {
        return false;
    }
}

}  // namespace

void installStatsOutputThroughPython() { setStatsOutput(StatsOutput{&writeThroughPython, &pythonStreamIsTerminal}); }

}  // namespace Kavo::PythonBindings
