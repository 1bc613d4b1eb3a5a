// kavo.ParameterReference, kavo.BoundParameter, the ParameterConstraint family and
// kavo.ParameterSpecification with ParameterSpecification.StorageContext (published as
// kavo.parameters and kavo.constraints).

#include "core/initializers/InitializerArguments.h"
#include "core/parameters/ParameterArguments.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/FrameworkArguments.h"
#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "core/support/PythonHolders.h"
#include "core/support/InterruptibleWaits.h"
#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Parameters/BoundParameter.h"
#include "DeepLearning/Api/Parameters/ParameterSpecification.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace Kavo::PythonBindings {

using PhysicalTensor = KavoImplementation::Tensor;
using StorageContext = KavoImplementation::PhysicalParameter::StorageContext;

// Converts Python descriptions of parameters into engine objects and exposes parameters,
// references and constraints to Python. Both ParameterSpecification constructors convert their
// arguments, fill a builder and meet in finishParameter. A parameter without a fixed shape carries
// a PythonStorageCallback, which takes the interpreter lock and asks Python for the storage
// tensor. That callable is held either directly, where the garbage collector slots can report it,
// or through a weak reference to an owner object arranged by withStorageCallbackOwnedBy. Code that
// reads or replaces a callback must respect both forms.
std::optional<std::shared_ptr<ParameterConstraint>> loadParameterConstraint(nb::handle object) {
    if (object.is_none())
        return std::shared_ptr<ParameterConstraint>();
    if (!nb::isinstance<ParameterConstraint>(object))
        return std::nullopt;
    // Unlike the parse functions below, this shares the caller's object and does not clone it.
    return makeSharedKeepingPythonAlive(nb::inst_ptr<ParameterConstraint>(object), object);
}

// Accepts three shapes of argument and reduces them to one list. None and an empty sequence both
// give an empty list. Cloning cuts the tie to the Python objects, so the result does not depend on
// their lifetime.
std::vector<std::shared_ptr<ParameterConstraint>> parseFullyConnectedConstraints(nb::handle object,
                                                                                 const std::string &argumentName) {
    std::vector<std::shared_ptr<ParameterConstraint>> constraints;
    if (object.is_none())
        return constraints;
    // Starts the error messages, for example "FullyConnected() argument 'weights_constraints'"; a
    // wrong item at index 2 adds "[2]" to it.
    const std::string context = "FullyConnected() argument '" + argumentName + "'";
    // A single constraint is tested before the sequence check, since it need not be a sequence
    // itself.
    if (nb::isinstance<ParameterConstraint>(object)) {
        constraints.push_back(nb::cast<const ParameterConstraint &>(object).clone());
        return constraints;
    }
    // A str counts as a sequence in Python, so it is excluded by hand; otherwise the complaint
    // would be about its first character and not about the argument.
    if (!PySequence_Check(object.ptr()) || PyUnicode_Check(object.ptr()))
        raiseArgumentTypeError(context, "kavo.constraints.ParameterConstraint, sequence of constraints, or None", object);
    nb::object sequence = castSequenceArgument(object, context, "sequence of kavo.constraints.ParameterConstraint");
    const Py_ssize_t size = PySequence_Size(sequence.ptr());
    // A negative size means a Python exception is already set, for example by a failing __len__;
    // python_error picks it up and passes it on.
    if (size < 0)
        throw nb::python_error();
    constraints.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        // PySequence_GetItem returns a new reference, which steal takes over without raising the
        // count again. A null result means a pending Python exception.
        nb::object item = nb::steal(PySequence_GetItem(sequence.ptr(), i));
        if (!item.is_valid())
            throw nb::python_error();
        // None stands for "no constraints" only as the whole argument; inside a sequence it is an
        // error of its own, a ValueError and not a TypeError.
        if (item.is_none())
            throw nb::value_error((context + " may not contain None").c_str());
        if (!nb::isinstance<ParameterConstraint>(item))
            raiseArgumentTypeError(context + "[" + std::to_string(i) + "]", "kavo.constraints.ParameterConstraint", item);
        constraints.push_back(nb::cast<const ParameterConstraint &>(item).clone());
    }
    return constraints;
}

namespace {

// The constraints argument of ParameterSpecification: None, one constraint or a sequence, copied.
std::vector<std::shared_ptr<ParameterConstraint>> parseParameterConstraints(nb::handle object) {
    // Same three cases as parseFullyConnectedConstraints, but with messages worded for
    // ParameterSpecification and without the index of the wrong item.
    std::vector<std::shared_ptr<ParameterConstraint>> constraints;
    if (object.is_none())
        return constraints;
    if (nb::isinstance<ParameterConstraint>(object)) {
        constraints.push_back(nb::cast<const ParameterConstraint &>(object).clone());
        return constraints;
    }
    // Strings are turned away here, as they would otherwise pass as sequences of characters.
    if (!PySequence_Check(object.ptr()) || PyUnicode_Check(object.ptr()))
        throw nb::type_error("constraints must be a kavo.constraints.ParameterConstraint, a sequence of constraints, or None");
    nb::object sequence =
        castSequenceArgument(object, "constraints", "kavo.constraints.ParameterConstraint, sequence of constraints, or None");
    // The size is needed for reserve, and asking for it also brings out a failing __len__ before
    // the loop starts.
    const Py_ssize_t size = PyObject_Size(sequence.ptr());
    if (size < 0)
        throw nb::python_error();
    constraints.reserve(static_cast<size_t>(size));
    for (nb::handle item : sequence) {
        if (item.is_none())
            throw nb::value_error("parameter constraints may not contain None");
        if (!nb::isinstance<ParameterConstraint>(item))
            throw nb::type_error("parameter constraints must be kavo.constraints.ParameterConstraint instances");
        constraints.push_back(nb::cast<const ParameterConstraint &>(item).clone());
    }
    return constraints;
}

// The storage callback of a deferred parameter: called by the engine (from whatever thread
// compiles the layer) with the interpreter lock taken for the whole call.
// With ownerAttribute set, holder is a weak reference to the Python object that owns the callable
// under that attribute.
struct PythonStorageCallback {
    // Shared, so that copies of the callback refer to one Python reference. Its use count tells
    // the garbage collector slots whether a specification is the sole holder.
    std::shared_ptr<GilSafePythonObject> holder;
    // Empty means that holder is the callable itself; otherwise holder is a weak reference and
    // this names the attribute to read from the object it leads to.
    std::string ownerAttribute;

    // Finds the callable, calls it with the context and returns the tensor it made. It may be
    // called from a thread that does not hold the interpreter lock; problems surface as C++
    // exceptions.
    PhysicalTensor operator()(const StorageContext &context) const {
        // Declared first and therefore destroyed last: the Python objects below drop their
        // references while the lock is still held.
        nb::gil_scoped_acquire acquire;
        // The holder can be empty because parameterSpecificationClear resets it when the collector
        // breaks a cycle.
        if (!holder || !holder->isValid())
            throw std::runtime_error("ParameterSpecification create_storage_from_context: the Python callable has been released.");
        nb::object function = holder->get();
        if (!ownerAttribute.empty()) {
            // Calling a weak reference returns its target, or None once the target is gone. The
            // local owner keeps the target alive while the attribute is read.
            nb::object owner = function();
            // A dead owner and a missing attribute both end up as None, so the one callable check
            // below covers both.
            function = owner.is_none() ? nb::none() : nb::getattr(owner, ownerAttribute.c_str(), nb::none());
            if (!PyCallable_Check(function.ptr()))
                throw std::runtime_error(
                    "ParameterSpecification create_storage_from_context: the Python object that owned the callable no longer exists.");
        }
        // Python receives its own copy of the context, so a callable that stores it does not keep
        // a reference to the engine's object.
        nb::object result = function(nb::cast(StorageContext(context)));
        PhysicalTensor *tensor = nullptr;
        // The false argument forbids implicit conversions. The null test is needed as well,
        // because nanobind converts None to a null pointer without failing.
        if (!nb::try_cast<PhysicalTensor *>(result, tensor, false) || tensor == nullptr)
            raiseArgumentTypeError("create_storage_from_context return value", "kavo.physical.Tensor", result);
        // Returned by value while result still holds the Python object, so the pointer is not used
        // after that object is released.
        return *tensor;
    }
};

// Wraps the callable in the direct form: ownerAttribute stays empty and the holder keeps a strong
// reference.
ParameterSpecification::StorageCallback makeStorageCallback(nb::handle callable) {
    return PythonStorageCallback{std::make_shared<GilSafePythonObject>(callable)};
}

// A callback only this ParameterSpecification holds can close a reference cycle (a bound method of
// an object that keeps the ParameterSpecification): the collector is shown that reference and may drop it.
const std::shared_ptr<GilSafePythonObject> *soleStorageCallbackHolder(PyObject *self) {
    // The collector can visit an instance whose __init__ has not finished; its C++ part is not
    // constructed then and must not be read.
    if (!nb::inst_ready(self))
        return nullptr;
    // target() gives null when the specification has no callback or one that was not made from a
    // Python callable.
    const auto *callback = nb::inst_ptr<ParameterSpecification>(self)->getStorageCallback().target<PythonStorageCallback>();
    // A use count above 1 means other copies share the reference. If two specifications each
    // reported it, the collector would count two references where the holder owns one, and could
    // take a live callable for garbage.
    if (callback == nullptr || !callback->holder || callback->holder.use_count() != 1 || !callback->holder->isValid())
        return nullptr;
    return &callback->holder;
}

// Tells Python's garbage collector which objects self refers to; it must not change any reference
// count.
int parameterSpecificationTraverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of heap types own a reference to their type, so the type has to be visited too.
    Py_VISIT(Py_TYPE(self));
    if (const auto *holder = soleStorageCallbackHolder(self))
        Py_VISIT((*holder)->ptr());
    return 0;
}

// Breaks a reference cycle by dropping the callable. It runs only for the reference that traverse
// reports; a later call of the callback then fails with the "has been released" error.
int parameterSpecificationClear(PyObject *self) {
    // The callback is reached through a const accessor, but resetting the stored holder itself is
    // what releases the reference.
    if (const auto *holder = soleStorageCallbackHolder(self))
        const_cast<std::shared_ptr<GilSafePythonObject> *>(holder)->reset();
    return 0;
}

// The table ends with a zero entry, which Python requires to find its end.
PyType_Slot parameterSpecificationSlots[] = {{Py_tp_traverse, reinterpret_cast<void *>(parameterSpecificationTraverse)},
                                             {Py_tp_clear, reinterpret_cast<void *>(parameterSpecificationClear)},
                                             {0, nullptr}};

// Shared last part of both constructors: the caller has already set the name and either shape and
// type or the storage callback. It applies the defaults and constructs the object.
void finishParameter(ParameterSpecification *self, ParameterSpecification::Builder &builder,
                     const std::shared_ptr<Initializer> &initializer, bool trainable,
                     std::optional<bool> trainingInitiallyEnabled, std::shared_ptr<Optimizer> own, nb::handle constraints) {
    builder.trainable(trainable);
    // None means "same as trainable": trainable=False without a value gives false, while an
    // explicit value is passed on unchanged.
    builder.trainingInitiallyEnabled(trainingInitiallyEnabled.value_or(trainable));
    // A null initializer, which is what None becomes, is replaced by a uniform Glorot.
    builder.initializer(initializer ? initializer : std::make_shared<Glorot>(Glorot::Mode::UNIFORM));
    // Without an optimizer the builder is left alone, so none is recorded on the parameter.
    if (own)
        builder.optimizer(own);
    builder.constraints(parseParameterConstraints(constraints));
    // nanobind hands __init__ raw memory, so the object is constructed in place. This comes last:
    // if parsing or build() throws, no half-made object exists.
    new (self) ParameterSpecification(builder.build());
}

// An empty optional means that the object is no optimizer at all, and nanobind is told to try the
// next overload; None gives a null pointer and is accepted. If no overload fits, Python gets a
// TypeError.
std::shared_ptr<Optimizer> castOptimizer(nb::handle object) {
    std::optional<std::shared_ptr<Optimizer>> optimizer = loadOptimizerArgument(object);
    if (!optimizer.has_value())
        throw nb::next_overload();
    return optimizer.value();
}

// Same scheme as castOptimizer: a null result stands for None, and an unsuitable object moves on
// to the next overload.
std::shared_ptr<Initializer> castInitializer(nb::handle object) {
    std::optional<std::shared_ptr<Initializer>> initializer = loadInitializerArgument(object);
    if (!initializer.has_value())
        throw nb::next_overload();
    return initializer.value();
}

// Exposes the pair of owner id and parameter name that identifies a parameter; both are read-only
// from Python.
void bindParameterReference(nb::module_ &kavo) {
    nb::class_<ParameterReference> reference(kavo, "ParameterReference");
    setPublicModule(reference, "kavo");
    reference.def(nb::init<uint64_t, std::string>(), nb::arg("parameterizable_id"), nb::arg("parameter_name"));
    reference.def_prop_ro("parameterizable_id", &ParameterReference::getParameterizableId);
    reference.def_prop_ro("parameter_name", [](const ParameterReference &self) { return self.getParameterName(); });
    reference.def("is_initialized", &ParameterReference::isInitialized);
    // The JSON goes out as text, so no JSON type has to be known to Python.
    reference.def("get_architecture_json", [](const ParameterReference &self) { return self.architectureJson().dump(); });
    reference.def("__eq__", [](const ParameterReference &a, const ParameterReference &b) { return a == b; }, nb::arg("other"));
    reference.def("__repr__", [](const ParameterReference &self) {
        return "ParameterReference(parameterizable_id=" + std::to_string(self.getParameterizableId()) + ", parameter_name='" +
               self.getParameterName() + "')";
    });
}

// Exposes a parameter as it exists in a placed network, where it may have one storage per stamp.
void bindBoundParameter(nb::module_ &kavo) {
    nb::class_<BoundParameter> bound(kavo, "BoundParameter");
    setPublicModule(bound, "kavo");
    bound.def_prop_ro("name", [](const BoundParameter &self) { return self.getName(); });
    bound.def_prop_ro("trainable", &BoundParameter::isTrainable);
    bound.def("is_trainable", &BoundParameter::isTrainable);
    bound.def("is_training_enabled", &BoundParameter::isTrainingEnabled);
    bound.def("set_training_enabled", &BoundParameter::setTrainingEnabled, nb::arg("enabled"));
    bound.def("has_optimizer", &BoundParameter::hasOptimizer);
    bound.def("get_num_stamps", &BoundParameter::getNumStamps);
    bound.def(
        "get_tensor",
        [](const BoundParameter &self, uint64_t stampIndex) {
            // Waits before the storage is handed out, so Python does not look at values that
            // queued work is still changing. The wait runs without the interpreter lock, which
            // lets other Python threads go on.
            releasedWithInterruptibleWaits([&] { self.synchronize(stampIndex); });
            return self.getStorage(stampIndex);
        },
        nb::arg("stamp_index") = 0,
        "\nReturn the parameter's storage on one stamp of the placed network, once the work queued on it has run.\n\n"
        "The physical tensor shares the stamp's memory: it shows the current values, and writing it\n"
        "(for example through copy_from_async) changes the parameter. A GPU tensor must be copied to\n"
        "the CPU before it can be viewed as a numpy array.\n");
    bound.def("get_reference", [](const BoundParameter &self) { return self.getReference(); });
}

// Registers the constraint base and its variants. The base comes first because nanobind needs it
// for the derived classes, and it has no constructor, so Python can create only the variants.
void bindConstraints(nb::module_ &kavo) {
    nb::class_<ParameterConstraint> base(kavo, "ParameterConstraint");
    setPublicModule(base, "kavo");
    base.def_prop_ro("constraint_type", &ParameterConstraint::getConstraintType);
    base.def("get_architecture_json", [](const ParameterConstraint &self) { return self.architectureJson().dump(); });

    // Puts the varying phrase into a common text: "to be non-negative" yields "clips parameter
    // values to be non-negative".
    auto describe = [](const char *what) {
        return std::string("\nPost-update parameter constraint that clips parameter values ") + what +
               ".\n\nThis is a general Kavo parameter constraint, not a layer-specific hack: it can be attached to any\n"
               "trainable ParameterSpecification, or to layer builders that expose parameter-specific constraint\n"
               "arguments.\n";
    };

    nb::class_<NonNegativeParameterConstraint, ParameterConstraint> nonNegative(kavo, "NonNegativeParameterConstraint");
    setPublicModule(nonNegative, "kavo");
    nonNegative.def(nb::init<>());
    nonNegative.doc() = describe("to be non-negative");

    nb::class_<NonPositiveParameterConstraint, ParameterConstraint> nonPositive(kavo, "NonPositiveParameterConstraint");
    setPublicModule(nonPositive, "kavo");
    nonPositive.def(nb::init<>());
    nonPositive.doc() = describe("to be non-positive");

    nb::class_<MinParameterConstraint, ParameterConstraint> minimum(kavo, "MinParameterConstraint");
    setPublicModule(minimum, "kavo");
    minimum.def(nb::init<double>(), nb::arg("min_value"));
    minimum.def_prop_ro("min_value", &MinParameterConstraint::getMinValue);
    minimum.doc() = describe("to be at least min_value");

    nb::class_<MaxParameterConstraint, ParameterConstraint> maximum(kavo, "MaxParameterConstraint");
    setPublicModule(maximum, "kavo");
    maximum.def(nb::init<double>(), nb::arg("max_value"));
    maximum.def_prop_ro("max_value", &MaxParameterConstraint::getMaxValue);
    maximum.doc() = describe("to be at most max_value");

    nb::class_<MinMaxParameterConstraint, ParameterConstraint> minMax(kavo, "MinMaxParameterConstraint");
    setPublicModule(minMax, "kavo");
    minMax.def(nb::init<double, double>(), nb::arg("min_value"), nb::arg("max_value"));
    minMax.def_prop_ro("min_value", &MinMaxParameterConstraint::getMinValue);
    minMax.def_prop_ro("max_value", &MinMaxParameterConstraint::getMaxValue);
    minMax.doc() = describe("into [min_value, max_value]");
}

// Exposes the object that a storage callback receives, as a class nested in
// ParameterSpecification. Python code can also build one itself, empty, from a dict of named
// tensors or from a single tensor.
void bindStorageContext(nb::class_<ParameterSpecification> &parameterClass) {
    nb::class_<StorageContext> context(parameterClass, "StorageContext");
    setPublicModule(context, "kavo.parameters");
    // Together with the module name this makes the type print as
    // kavo.parameters.ParameterSpecification.StorageContext.
    nb::setattr(context, "__qualname__", nb::str("ParameterSpecification.StorageContext"));
    context.def(nb::init<>());
    context.def(
        "__init__",
        [](StorageContext *self, nb::handle namedInputs) {
            // Lists pass PyMapping_Check too, because they support subscripts, so sequences are
            // excluded. A dict passes, since PySequence_Check is false for dict and its
            // subclasses.
            if (!PyMapping_Check(namedInputs.ptr()) || PySequence_Check(namedInputs.ptr()))
                throw nb::next_overload();
            nb::object items = nb::steal(PyMapping_Items(namedInputs.ptr()));
            if (!items.is_valid()) {
                // The failed call left a Python exception set; it has to be cleared before another
                // overload is tried.
                PyErr_Clear();
                throw nb::next_overload();
            }
            std::unordered_map<std::string, PhysicalTensor> inputs;
            for (nb::handle item : items) {
                nb::handle key = item[0], value = item[1];
                std::optional<std::string> name = loadString(key);
                PhysicalTensor *tensor = nullptr;
                // One unsuitable key or value rejects the whole mapping. None needs the null test,
                // as it converts to a null pointer.
                if (!name.has_value() || !nb::try_cast<PhysicalTensor *>(value, tensor, false) || tensor == nullptr)
                    throw nb::next_overload();
                inputs.emplace(name.value(), *tensor);
            }
            // Constructed only after every item has been converted, so leaving through
            // next_overload never abandons a built object.
            new (self) StorageContext(std::move(inputs));
        },
        nb::arg("named_inputs"), nb::sig("def __init__(self, named_inputs: dict[str, kavo.physical.PhysicalTensor]) -> None"));
    // Shorthand for one input: the tensor is stored under "feature_input", as if {"feature_input":
    // tensor} had been passed.
    context.def(
        "__init__",
        [](StorageContext *self, const PhysicalTensor &featureInput) {
            new (self) StorageContext(std::unordered_map<std::string, PhysicalTensor>{{"feature_input", featureInput}});
        },
        nb::arg("feature_input"));
    // Builds a new dict on each access, so adding or removing entries in it does not change the
    // context.
    context.def_prop_ro("inputs", [](const StorageContext &self) {
        nb::dict inputs;
        for (const auto &[name, tensor] : self.getInputs())
            inputs[nb::str(name.c_str())] = nb::cast(tensor);
        return inputs;
    });
    context.def("has_input", &StorageContext::hasInput, nb::arg("name"));
    context.def("get_input", [](const StorageContext &self, const std::string &name) { return self.getInput(name); }, nb::arg("name"));
    context.def("get_feature_input", [](const StorageContext &self) { return self.getFeatureInput(); });
    context.def("input_names", &StorageContext::getInputNames);
    context.def("input_names_string", &StorageContext::getInputNamesString);
}

constexpr const char *fixedFormDoc = R"(
Create an API parameter whose storage attributes are determined at parameter definition time.

Parameters
----------
name : str
shape : list[int]
    The parameter shape.
dtype : kavo.DataType, default kavo.DataType.fp32
    The parameter dtype.

This form is for statically-shaped parameters. Compile-time-dynamic parameters use
``create_storage_from_context=...`` instead.
)";

constexpr const char *deferredFormDoc = R"(
Create an API parameter whose implementation storage is allocated at physical layer compile time.

Parameters
----------
name : str
create_storage_from_context : callable
    Called with a ParameterSpecification.StorageContext; returns the kavo.physical.PhysicalTensor
    that holds the parameter. For single-input layers the default feature input name is
    "feature_input", and ParameterSpecification.StorageContext.get_feature_input() returns that
    tensor when exactly one input is present.
)";

// Registers the class with the collector slots and two constructors. nanobind tries them in the
// order defined here, and an initializer or optimizer of the wrong kind makes it move on from one
// to the next.
void bindParameterSpecification(nb::module_ &kavo) {
    nb::class_<ParameterSpecification> parameterClass(kavo, "ParameterSpecification", nb::type_slots(parameterSpecificationSlots));
    setPublicModule(parameterClass, "kavo");
    // Must follow the creation of the class, which serves as the scope of the nested type.
    bindStorageContext(parameterClass);

    parameterClass.def(
        "__init__",
        [](ParameterSpecification *self, const std::string &name, const std::vector<uint64_t> &shape, DataType dtype,
           nb::handle initializer, bool trainable, nb::handle optimizer, std::optional<bool> trainingInitiallyEnabled,
           nb::handle constraints) {
            // The conversions that may ask for another overload come first, before any builder is
            // filled.
            std::shared_ptr<Initializer> own = castInitializer(initializer);
            std::shared_ptr<Optimizer> ownOptimizer = castOptimizer(optimizer);
            ParameterSpecification::Builder builder;
            builder.name(name);
            builder.shape(shape);
            builder.dataType(dtype);
            finishParameter(self, builder, own, trainable, trainingInitiallyEnabled, ownOptimizer, constraints);
        },
        nb::arg("name"), nb::arg("shape"), nb::arg("dtype") = DataType::FP32, nb::arg("initializer").none() = nb::none(),
        nb::arg("trainable") = true, nb::arg("optimizer").none() = nb::none(),
        nb::arg("training_initially_enabled").none() = nb::none(), nb::arg("constraints").none() = nb::none(), fixedFormDoc);
    parameterClass.def(
        "__init__",
        [](ParameterSpecification *self, const std::string &name, nb::handle createStorage, nb::handle initializer,
           bool trainable, nb::handle optimizer, std::optional<bool> trainingInitiallyEnabled, nb::handle constraints) {
            std::shared_ptr<Initializer> own = castInitializer(initializer);
            std::shared_ptr<Optimizer> ownOptimizer = castOptimizer(optimizer);
            // Raises at once and does not try another overload, so the message names the argument
            // and what it received.
            if (!PyCallable_Check(createStorage.ptr()))
                raiseArgumentTypeError("ParameterSpecification() argument 'create_storage_from_context'", "callable",
                                       createStorage);
            ParameterSpecification::Builder builder;
            builder.name(name);
            // The callable is held by a strong reference from here on; withStorageCallbackOwnedBy
            // can later derive a copy that holds it weakly.
            builder.storageCallback(makeStorageCallback(createStorage));
            finishParameter(self, builder, own, trainable, trainingInitiallyEnabled, ownOptimizer, constraints);
        },
        nb::arg("name"), nb::arg("create_storage_from_context"), nb::arg("initializer").none() = nb::none(),
        nb::arg("trainable") = true, nb::arg("optimizer_override").none() = nb::none(),
        nb::arg("training_initially_enabled").none() = nb::none(), nb::arg("constraints").none() = nb::none(), deferredFormDoc);
    parameterClass.def_static(
        "allocate_storage",
        [](const PhysicalTensor &inputTensor, const std::vector<uint64_t> &shape, DataType dtype) {
            return ParameterSpecification::allocateStorage(inputTensor, shape, dtype);
        },
        nb::arg("input_tensor"), nb::arg("shape"), nb::arg("dtype"),
        "\nAllocate implementation storage on the same placement as input_tensor with the requested shape and dtype.\n");
    parameterClass.def_prop_ro("name", [](const ParameterSpecification &self) { return self.getName(); });
    parameterClass.def_prop_ro("trainable", &ParameterSpecification::isTrainable);
    parameterClass.def("is_trainable", &ParameterSpecification::isTrainable);
    parameterClass.def("is_training_initially_enabled", &ParameterSpecification::isTrainingInitiallyEnabled);
    parameterClass.def("has_optimizer", &ParameterSpecification::hasOptimizer);
    parameterClass.def("get_architecture_json", [](const ParameterSpecification &self) { return self.architectureJson(0).dump(); });
    parameterClass.def("has_constraints", &ParameterSpecification::hasConstraints);
    // The list is new on each call, so changing it does not add or remove constraints of the
    // parameter.
    parameterClass.def("get_constraints", [](const ParameterSpecification &self) {
        nb::list constraints;
        for (const std::shared_ptr<ParameterConstraint> &constraint : self.getConstraints())
            constraints.append(nb::cast(constraint));
        return constraints;
    });
}

}  // namespace

// Moves ownership of a Python callable from the specification to an attribute of owner. The
// specification passed in keeps its strong reference; the returned copy has only the weak one, so
// owner can hold the copy without a cycle that the collector cannot see.
std::shared_ptr<ParameterSpecification> withStorageCallbackOwnedBy(nb::handle declared, nb::handle owner,
                                                                   const std::string &attribute) {
    const ParameterSpecification &given = nb::cast<const ParameterSpecification &>(declared);
    const auto *callback = given.getStorageCallback().target<PythonStorageCallback>();
    // A filled ownerAttribute means that the callback already works through an owner, so holder is
    // a weak reference and must not be stored as if it were the callable.
    if (callback == nullptr || !callback->ownerAttribute.empty() || !callback->holder || !callback->holder->isValid())
        return nullptr;
    // The attribute is set before the copy is made. For attribute "_make", a later call fetches
    // owner through the weak reference and then reads owner._make, so replacing that attribute
    // also changes what is called.
    nb::setattr(owner, attribute.c_str(), callback->holder->get());
    // Fails with a Python error if owner's type does not support weak references, as with a class
    // whose __slots__ leaves out __weakref__.
    nb::object reference = nb::module_::import_("weakref").attr("ref")(owner);
    return std::make_shared<ParameterSpecification>(
        given.withStorageCallback(PythonStorageCallback{std::make_shared<GilSafePythonObject>(reference), attribute}));
}

// Constraints are registered before ParameterSpecification, whose methods return them. The
// DataType binding must exist before this runs, because the default for dtype is converted to a
// Python object while the constructor is being defined.
void bind_parameter(nb::module_ &kavo) {
    bindParameterReference(kavo);
    bindBoundParameter(kavo);
    bindConstraints(kavo);
    bindParameterSpecification(kavo);
}

}  // namespace Kavo::PythonBindings
