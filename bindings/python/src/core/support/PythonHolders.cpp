/*
 * Takes Python references under the lock the caller holds, and drops them under a lock acquired
 * here, so the last owner may be on any thread.
 */
#include "core/support/PythonHolders.h"

namespace Kavo::PythonBindings {

void releasePythonObjectWithGil(PyObject *object) noexcept {
    if (object == nullptr || !nb::is_alive())
        return;
    PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(object);
    PyGILState_Release(state);
}

GilSafePythonObject::GilSafePythonObject(nb::handle object) {
    if (object.is_valid())
        _reference = std::make_shared<Reference>(object.inc_ref().ptr());
}

nb::object GilSafePythonObject::get() const {
    if (!_reference)
        return nb::none();
    return nb::borrow(_reference->object);
}

void keepAliveWithNetwork(nb::handle network, nb::handle kept) {
    nb::object attributes = nb::getattr(network, "__dict__");
    // setdefault returns the list already stored, if there is one, so later calls append to it; an
    // object kept twice is listed twice.
    nb::object list = nb::borrow<nb::dict>(attributes).attr("setdefault")("_kavo_kept_objects", nb::list());
    nb::borrow<nb::list>(list).append(kept);
}

}  // namespace Kavo::PythonBindings
