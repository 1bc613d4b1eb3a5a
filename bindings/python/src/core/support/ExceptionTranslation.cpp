// Framework exceptions become the Python exceptions nanobind would raise for them, with their
// text made valid UTF-8 first: a message may quote input (a damaged file, a JSON text) that
// breaks off inside a multi-byte character, and the interpreter would otherwise raise a
// UnicodeDecodeError in place of the real message.

#include <new>
#include <stdexcept>

#include "core/support/Binders.h"
#include "Utilities/Common/Strings.h"

namespace Kavo::PythonBindings {

namespace {

void setError(PyObject *type, const char *what) { PyErr_SetString(type, KavoImplementation::validUtf8(what).c_str()); }

void translateFrameworkException(const std::exception_ptr &exception, void *) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::bad_alloc &error) {
        setError(PyExc_MemoryError, error.what());
    } catch (const std::domain_error &error) {
        setError(PyExc_ValueError, error.what());
    } catch (const std::invalid_argument &error) {
        setError(PyExc_ValueError, error.what());
    } catch (const std::length_error &error) {
        setError(PyExc_ValueError, error.what());
    } catch (const std::out_of_range &error) {
        setError(PyExc_IndexError, error.what());
    } catch (const std::range_error &error) {
        setError(PyExc_ValueError, error.what());
    } catch (const std::overflow_error &error) {
        setError(PyExc_OverflowError, error.what());
    } catch (const std::exception &error) {
        setError(PyExc_RuntimeError, error.what());
    }
}

}  // namespace

void registerExceptionTranslation() { nb::register_exception_translator(translateFrameworkException); }

}  // namespace Kavo::PythonBindings
