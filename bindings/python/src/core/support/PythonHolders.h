#pragma once

// Shared ownership between the framework and Python objects: the framework may copy and drop
// these handles on any thread, and the Python reference is only touched with the interpreter lock.

#include <nanobind/nanobind.h>

#include <memory>

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// Drops one reference to a Python object from any thread. After the interpreter has ended the
// reference is abandoned rather than touched.
void releasePythonObjectWithGil(PyObject *object) noexcept;

// A shared_ptr to a framework object living inside a Python instance; the handle keeps the
// instance (and so the object) alive for as long as any copy of it exists.
template <typename T>
std::shared_ptr<T> makeSharedKeepingPythonAlive(T *object, nb::handle instance) {
    if (object == nullptr)
        return {};
    PyObject *reference = instance.inc_ref().ptr();
    try {
        return std::shared_ptr<T>(object, [reference](T *) { releasePythonObjectWithGil(reference); });
    } catch (...) {
        releasePythonObjectWithGil(reference);
        throw;
    }
}

// One Python reference shared by std::shared_ptr; copying the holder never touches Python, and
// the reference is dropped with the interpreter lock when the last owner goes.
class GilSafePythonObject {
   public:
    GilSafePythonObject() = default;
    // Takes a new reference; the caller holds the interpreter lock.
    explicit GilSafePythonObject(nb::handle object);

    bool isValid() const { return _reference != nullptr; }
    // A new strong reference; the caller holds the interpreter lock.
    nb::object get() const;
    PyObject *ptr() const { return _reference ? _reference->object : nullptr; }

   private:
    struct Reference {
        explicit Reference(PyObject *o) : object(o) {}
        ~Reference() { releasePythonObjectWithGil(object); }
        Reference(const Reference &) = delete;
        Reference &operator=(const Reference &) = delete;
        PyObject *object;
    };
    std::shared_ptr<Reference> _reference;
};

// Makes the Python network object keep `kept` alive, through a list in its attribute dictionary
// that the garbage collector sees (a cycle through the kept object can be collected). The caller
// holds the interpreter lock.
void keepAliveWithNetwork(nb::handle network, nb::handle kept);

// The attribute under which an object that owns a Python callable on the framework's behalf keeps
// it, so that the collector sees the reference; the framework reaches it through a weak
// reference to that object.
inline constexpr const char *OWNED_CALLABLE_ATTRIBUTE = "_kavo_owned_callable";

}  // namespace Kavo::PythonBindings
