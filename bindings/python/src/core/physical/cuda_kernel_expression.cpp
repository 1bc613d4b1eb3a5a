// kavo.physical: CudaKernelDimExpr, CudaKernelLaunchConfig, CudaKernelLaunchContext,
// CudaKernelExpressionBuilder and CudaKernelExpression, and the module functions that inspect the
// kernel sources of a serialised payload and return this process's out-of-band keys.

#include "core/physical/CudaKernelSourceRecords.h"
#include "core/physical/ExpressionBinders.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/InterruptibleWaits.h"
#include "core/support/PublicModule.h"
#include "core/support/StrictEnums.h"
#include "core/support/PythonHolders.h"
#include "DeepLearning/Implementation/CudaKernels/CudaKernelExpression.h"
#include "DeepLearning/Implementation/CudaKernels/CudaKernelProtection.h"
#include "DeepLearning/Implementation/Expression/DynamicExpression.h"
#include "DeepLearning/Implementation/Expression/Outputs.h"

namespace Kavo::PythonBindings {

using KavoImplementation::CudaKernelExpression;
using KavoImplementation::CudaKernelLaunchConfig;
using KavoImplementation::DataType;
using KavoImplementation::Expression;
using KavoImplementation::Stream;
using KavoImplementation::Tensor;
using KavoImplementation::TensorScalarBinding;
using Builder = CudaKernelExpression::Builder;
using DimExpr = CudaKernelExpression::DimExpr;
using LaunchContext = CudaKernelExpression::LaunchContext;

namespace {

// ---------------------------------------------------------------- argument rules

DimExpr loadDimension(nb::handle value) {
    // Shape entries and the element count of launch_grid_1d both pass through here. An existing
    // dimension expression is copied as it is, so it stays symbolic, while an int such as 128
    // becomes DimExpr::constant(128).
    if (nb::isinstance<DimExpr>(value))
        return nb::cast<DimExpr>(value);
    if (PyLong_Check(value.ptr())) {
        // Only ints (bools included) reach here, so the conversion may accept bools.
        int64_t number = castInt64Argument(value, "CudaKernelExpression dimension", "int", true);
        // The sign is tested before the cast to unsigned, because -1 would otherwise turn into
        // 18446744073709551615.
        if (number < 0)
            throw nb::value_error("CudaKernelExpression dimension must be non-negative.");
        return DimExpr::constant(static_cast<uint64_t>(number));
    }
    throw nb::type_error("CudaKernelExpression shape entries must be integers or CudaKernelDimExpr objects.");
}

// Builds the dimension list of one output in the order given. The converted sequence is held in an
// owning object so that its items stay alive during the loop, and an empty sequence gives an empty
// list. The first bad entry ends the conversion with an exception.
std::vector<DimExpr> loadShape(nb::handle shape) {
    nb::object sequence =
        castSequenceArgument(shape, "CudaKernelExpression output shape", "sequence of integers or CudaKernelDimExpr objects");
    std::vector<DimExpr> dims;
    for (nb::handle item : sequence)
        dims.push_back(loadDimension(item));
    return dims;
}

// grid and block: 1 to 3 unsigned extents, the missing trailing ones 1.
std::array<uint32_t, 3> loadExtents(nb::handle value, const char *what) {
    const std::string context = std::string("CudaKernelLaunchConfig ") + what;
    const char *expected = "sequence of 1 to 3 unsigned integer dimensions";
    // Something that is not a sequence raises TypeError, while a sequence of the wrong length
    // raises ValueError further down.
    if (!value.is_valid() || !PySequence_Check(value.ptr()))
        raiseArgumentTypeError(context, expected, value);
    std::vector<uint32_t> extents;
    for (nb::handle item : value) {
        uint32_t extent;
        // Implicit conversion is off, so a float such as 4.0 is refused, as are negative ints and
        // ints above 4294967295. A pending Python exception is cleared first so that the only
        // error raised is the one with the argument's context.
        if (!nb::try_cast<uint32_t>(item, extent, false)) {
            if (PyErr_Occurred())
                PyErr_Clear();
            // The whole argument is passed here, not the item that failed, so the reported type is
            // that of the container.
            raiseArgumentTypeError(context, expected, value);
        }
        extents.push_back(extent);
    }
    // The length is checked before the copy below, which would write past the three-element array
    // if there were more items.
    if (extents.empty() || extents.size() > 3)
        throw nb::value_error((std::string(what) + " must contain 1, 2, or 3 unsigned integer dimensions.").c_str());
    // Starting from ones fills in the missing trailing extents: (1024, 4) becomes {1024, 4, 1}.
    std::array<uint32_t, 3> result{1, 1, 1};
    for (size_t i = 0; i < extents.size(); ++i)
        result[i] = extents[i];
    return result;
}

// Converts a by-value kernel argument to the C++ type that matches its declared dtype. The casts
// in the return statements decide which type the result holds, so FP32 yields a float and not the
// double that was read from Python.
CudaKernelExpression::ScalarValue loadScalarValue(DataType type, nb::handle value) {
    const char *context = "CudaKernelExpression scalar value";
    // Dimension expressions are accepted before the dtype is looked at, so the switch and its
    // unsupported-dtype error apply to plain Python values only.
    if (nb::isinstance<DimExpr>(value))
        return nb::cast<DimExpr>(value);
    switch (type) {
        case DataType::FP32: return static_cast<float>(castDoubleArgument(value, context, "float", true));
        case DataType::FP64: return castDoubleArgument(value, context, "float", true);
        case DataType::INT32: {
            int64_t number = castInt64Argument(value, context, "int", false);
            // The range is tested while the number is still 64 bits wide. After narrowing,
            // 2147483648 would already have become -2147483648 and the error could no longer be
            // detected.
            if (number < INT32_MIN || number > INT32_MAX)
                throw nb::value_error("CudaKernelExpression scalar value must fit in int32.");
            return static_cast<int32_t>(number);
        }
        case DataType::INT64: return castInt64Argument(value, context, "int", false);
        case DataType::UINT32: {
            uint64_t number = castUInt64Argument(value, context, "non-negative int", false);
            // Same order as for int32: without the test, 4294967296 would be narrowed to 0.
            if (number > UINT32_MAX)
                throw nb::value_error("CudaKernelExpression scalar value must fit in uint32.");
            return static_cast<uint32_t>(number);
        }
        case DataType::UINT64: return castUInt64Argument(value, context, "non-negative int", false);
        default:
            throw nb::value_error(
                "CudaKernelExpression scalar dtype is not supported for by-value kernel scalar arguments. Supported scalar dtypes "
                "are int32, uint32, int64, uint64, fp32, and fp64.");
    }
}

// A Python launch callable, held by a GilSafePythonObject that every copy of the rule shares.
struct PythonLaunchRule {
    // Copies of the rule add to this pointer's count and not to the callable's Python reference
    // count. soleLaunchHolder relies on that count to tell whether anyone else shares the
    // callable.
    std::shared_ptr<GilSafePythonObject> holder;
    // Runs the callable and turns its result back into a C++ launch configuration. A Python
    // exception raised by the callable leaves through here as a C++ exception.
    CudaKernelLaunchConfig operator()(const LaunchContext &context) const {
        // Taken before any Python object is touched, because the rule can be invoked on a thread
        // that does not hold the interpreter lock. Acquiring it again on a thread that already
        // holds it is allowed. Declared first, it is also released last, after wrapped and result
        // have dropped their references.
        nb::gil_scoped_acquire gil;
        // launchClear empties the holder when the collector breaks a cycle, so a later launch has
        // to be refused here and not dereference a null pointer.
        if (!holder || !holder->isValid())
            throw std::runtime_error("CudaKernelExpression launch callback: the Python callable has been released.");
        nb::object wrapped = nb::cast(LaunchContext(context));
        nb::object result = holder->get()(wrapped);
        // There is no conversion from other types: a callable that returns a tuple of extents gets
        // a TypeError.
        if (!nb::isinstance<CudaKernelLaunchConfig>(result))
            raiseArgumentTypeError("CudaKernelExpression launch callback return value", "kavo.physical.CudaKernelLaunchConfig", result);
        return nb::cast<CudaKernelLaunchConfig>(result);
    }
};

// The collector may break a cycle through a launch callable that only this object holds.
const std::shared_ptr<GilSafePythonObject> *soleLaunchHolder(const std::shared_ptr<const CudaKernelExpression::LaunchRule> &rule) {
    // Both counts must be one: this test covers the rule itself, and the holder's count is tested
    // below. The rule comes in by const reference, so the call adds nothing to the count. If a
    // builder and a kernel share one rule, the count is 2 and neither reports the callable.
    // Reporting a reference that another owner also holds would make the collector subtract it
    // wrongly and could let it clear a callable still in use.
    if (!rule || rule.use_count() != 1)
        return nullptr;
    // target gives null when the stored function is of another type, so rules that are not Python
    // callables have nothing to report.
    const auto *python = rule->target<PythonLaunchRule>();
    if (python == nullptr || !python->holder || python->holder.use_count() != 1 || !python->holder->isValid())
        return nullptr;
    // The pointer refers to a member inside the rule, so it is valid only as long as the rule
    // lives. Both callers use it at once and do not store it.
    return &python->holder;
}

// Tells Python's cyclic collector which references an instance owns. This is what makes a cycle
// visible when, for example, a launch function's closure refers to the kernel that holds the
// function.
template <typename T>
int launchTraverse(PyObject *self, visitproc visit, void *arg) {
    // An instance of a heap type owns a reference to its type from allocation on, so the type is
    // visited before the test for a constructed C++ object.
    Py_VISIT(Py_TYPE(self));
    // The collector can run between allocation and the end of __init__. Until then the C++ object
    // does not exist and its launch rule must not be read.
    if (!nb::inst_ready(self))
        return 0;
    if (const auto *holder = soleLaunchHolder(nb::inst_ptr<T>(self)->launchRule()))
        Py_VISIT((*holder)->ptr());
    return 0;
}

// Breaks a cycle by dropping the callable. It selects the reference with the same function as
// launchTraverse, so it releases exactly what was reported to the collector.
template <typename T>
int launchClear(PyObject *self) {
    // The rule is shared as const, hence the const_cast to reset its holder. The rule object
    // itself stays in place with an empty holder, and calling it afterwards raises the "has been
    // released" error.
    if (nb::inst_ready(self))
        if (const auto *holder = soleLaunchHolder(nb::inst_ptr<T>(self)->launchRule()))
            const_cast<std::shared_ptr<GilSafePythonObject> *>(holder)->reset();
    return 0;
}

// The template argument must be the C++ type of the class that receives the slots, because the
// functions read the instance's storage as that type. The zero entry ends each table.
PyType_Slot kBuilderSlots[] = {{Py_tp_traverse, (void *)launchTraverse<Builder>}, {Py_tp_clear, (void *)launchClear<Builder>}, {0, nullptr}};
PyType_Slot kKernelSlots[] = {{Py_tp_traverse, (void *)launchTraverse<CudaKernelExpression>},
                              {Py_tp_clear, (void *)launchClear<CudaKernelExpression>},
                              {0, nullptr}};

// Copies the inspection into a source record so that the dict comes from the same function, with
// the same key names, as the entries read from a serialised payload. The encryption and signature
// fields are not filled in here and keep their defaults.
nb::dict sourceInfoDict(const CudaKernelExpression &kernel) {
    CudaKernelExpression::SourceInspection info = kernel.sourceInfo();
    KavoImplementation::CudaKernelSourceRecord record;
    record.name = info.name;
    record.entrypoint = info.entrypoint;
    record.source = info.source;
    record.compiledSource = info.compiledSource;
    record.compiledSourceHash = info.compiledSourceHash;
    record.loadedSourceCompilationAllowed = info.loadedSourceCompilationAllowed;
    return cudaKernelSourceRecordToDict(record);
}

// Returns JSON text, indented by two spaces, where sourceInfoDict returns Python objects. Both
// take a new inspection from the kernel on each call.
std::string sourceInfoJson(const CudaKernelExpression &kernel) {
    CudaKernelExpression::SourceInspection info = kernel.sourceInfo();
    return KavoImplementation::cudaKernelSourceInspectionToJson(info.name, info.entrypoint, info.source, info.compiledSource,
                                                               info.compiledSourceHash, info.loadedSourceCompilationAllowed)
        .dump(2);
}

const char *kLaunchConfigDoc =
    "Describe a kernel launch.\n\n"
    "Parameters\n----------\n"
    "grid : sequence of int\n    1, 2 or 3 grid extents; missing trailing extents default to 1.\n"
    "block : sequence of int\n    1, 2 or 3 block extents; missing trailing extents default to 1.\n"
    "dynamic_shared_bytes : int, default 0\n    The launch's dynamic shared-memory byte count.\n";

const char *kBackwardDoc =
    "Attach an explicit backward (vector-Jacobian product) kernel to one forward output.\n\n"
    "The backward kernel receives the upstream gradient through ``upstream_gradient_input_name``. Any other backward-kernel "
    "inputs must have the same names, dtypes and kinds as forward-kernel inputs; the framework binds those forward values "
    "automatically. ``input_gradients`` maps backward-kernel output names to the forward-kernel input whose gradient they "
    "produce; forward inputs left out of the mapping receive no gradient contribution.\n";

const char *kStampDoc =
    "Compile, bind and stamp the kernel expression directly.\n\n"
    "Most users should use apply(...) to stitch the kernel into a normal expression graph; this direct path serves low-level "
    "tests and standalone kernels.\n\n"
    "Parameters\n----------\n"
    "inputs : dict[str, kavo.physical.PhysicalTensor]\n    The tensor inputs by name.\n"
    "preallocated_outputs : dict[str, kavo.physical.PhysicalTensor]\n    Tensors to write outputs into, by name.\n"
    "stream : kavo.physical.Stream\n    The stream the kernel runs on.\n"
    "tensor_scalar_inputs : dict[str, kavo.physical.TensorScalarBinding]\n    Bindings of tensor runtime-scalar inputs.\n\n"
    "Returns\n-------\nkavo.physical.Equation\n";

// Registers a function that receives parsed JSON under a Python signature that takes text.
// Malformed text makes the parser throw, so the function itself is not called. The function is
// captured by value because the registered lambda outlives this call.
template <typename F>
void defineModuleFunction(nb::module_ &physical, const char *name, F function, const char *doc) {
    physical.def(
        name,
        [function](const std::string &payload) { return function(nlohmann::json::parse(payload)); },
        nb::arg("payload"), doc);
}

}  // namespace

// Registers three queries that work on the parsed payload alone and need no kernel object from the
// caller. The first result goes to nanobind as returned, while the other two are turned into lists
// of dicts by the converters of the source-record bindings.
void bindCudaKernelSourceFunctions(nb::module_ &physical) {
    defineModuleFunction(
        physical, "cuda_kernel_signing_public_keys_from_json",
        [](const nlohmann::json &payload) { return KavoImplementation::collectCudaKernelSigningPublicKeys(payload); },
        "Return the out-of-band public signing keys that this process generated for a serialized expression JSON payload.\n\n"
        "The payload holds only public-key fingerprints, so keys come back only while this process's ephemeral signing-key "
        "registry still holds them.\n");
    defineModuleFunction(
        physical, "cuda_kernel_out_of_band_keys_from_json",
        [](const nlohmann::json &payload) {
            return cudaKernelTrustedKeysToList(KavoImplementation::collectCudaKernelOutOfBandKeys(payload));
        },
        "Return the out-of-band key sets that this process generated for a serialized expression JSON payload.\n\n"
        "Each set holds the Ed25519 public signing key and the AES-256-GCM source decryption key. It works only while this "
        "process's ephemeral key registries still hold the keys.\n");
    defineModuleFunction(
        physical, "cuda_kernel_source_info_from_json",
        [](const nlohmann::json &payload) {
            return cudaKernelSourceRecordsToList(KavoImplementation::collectCudaKernelSourceInfo(payload));
        },
        "Return the CUDA kernel source entries of a serialized payload without enabling CUDA source compilation.\n\n"
        "Encrypted payloads expose their encryption metadata and key fingerprints, but not plaintext source.\n");
}

// Registers the value types first, then the kernel and its builder. nanobind writes out a
// signature when a method is defined, and it can use the Python name of a type only if that type
// is already registered.
void bindCudaKernelExpressions(nb::module_ &physical) {
    nb::class_<DimExpr> dim(physical, "CudaKernelDimExpr");
    setPublicModule(dim, "kavo.physical");
    dim.def_static("constant", &DimExpr::constant, nb::arg("value"));
    dim.def_static("dim", &DimExpr::dim, nb::arg("tensor_name"), nb::arg("axis"));
    dim.def_static("numel", &DimExpr::numel, nb::arg("tensor_name"));
    dim.def("describe", &DimExpr::describe);
    dim.def("__repr__", [](const DimExpr &self) { return "CudaKernelDimExpr(" + self.describe() + ")"; });

    nb::class_<CudaKernelLaunchConfig> config(physical, "CudaKernelLaunchConfig");
    setPublicModule(config, "kavo.physical");
    config.def(
        "__init__",
        [](CudaKernelLaunchConfig *self, nb::handle grid, nb::handle block, uint32_t dynamicSharedBytes) {
            // Both arguments are converted before the object is constructed in the storage that
            // nanobind allocated, so a bad extent leaves no half-built configuration. grid=(1024,
            // 4) and block=(256,) give {1024, 4, 1, 256, 1, 1, 0}, with the shared byte count
            // last.
            std::array<uint32_t, 3> g = loadExtents(grid, "grid"), b = loadExtents(block, "block");
            new (self) CudaKernelLaunchConfig{g[0], g[1], g[2], b[0], b[1], b[2], dynamicSharedBytes};
        },
        nb::arg("grid"), nb::arg("block"), nb::arg("dynamic_shared_bytes") = 0, kLaunchConfigDoc);
    config.def_static("grid_1d", &CudaKernelLaunchConfig::grid1d, nb::arg("elements"), nb::arg("block_size") = 256,
                      nb::arg("dynamic_shared_bytes") = 0);
    config.def_rw("dynamic_shared_bytes", &CudaKernelLaunchConfig::dynamicSharedBytes);
    // Builds a new list on each read, so changing that list does not change the configuration. It
    // has three entries even if fewer were passed in.
    config.def_prop_ro("grid", [](const CudaKernelLaunchConfig &self) {
        return std::vector<uint32_t>{self.gridX, self.gridY, self.gridZ};
    });
    config.def_prop_ro("block", [](const CudaKernelLaunchConfig &self) {
        return std::vector<uint32_t>{self.blockX, self.blockY, self.blockZ};
    });

    // A launch callable gets its own copy of the context, usable after the call too.
    nb::class_<LaunchContext> context(physical, "CudaKernelLaunchContext");
    setPublicModule(context, "kavo.physical");
    context.def("dim", &LaunchContext::dim, nb::arg("tensor_name"), nb::arg("axis"));
    context.def("numel", &LaunchContext::numel, nb::arg("tensor_name"));
    context.def("dtype", &LaunchContext::dtype, nb::arg("tensor_name"));
    context.def_prop_ro("device_num", &LaunchContext::deviceNum);

    // The kernel and builder refer to each other in their method signatures, so both classes are
    // registered before either gets its methods.
    nb::class_<CudaKernelExpression> kernel(physical, "CudaKernelExpression", nb::type_slots(kKernelSlots));
    setPublicModule(kernel, "kavo.physical");

    nb::class_<Builder> builder(physical, "CudaKernelExpressionBuilder", nb::type_slots(kBuilderSlots));
    setPublicModule(builder, "kavo.physical");
    // Builder methods return a reference to the builder they were called on, and this policy hands
    // back the same Python object. nanobind's default for such a reference is to copy, and then
    // each step of a chained call would change a new copy while the caller's builder stayed as it
    // was.
    constexpr auto self = nb::rv_policy::reference;
    builder.def(nb::init<std::string>(), nb::arg("name"));
    builder.def("source", &Builder::source, nb::arg("cuda_source"), self);
    builder.def("entry", &Builder::entry, nb::arg("entrypoint"), self);
    using DTypeArgument = MemberOrValue<DataType>;
    builder.def(
        "input", [](Builder &b, const std::string &name, DTypeArgument dtype) -> Builder & { return b.input(name, dtype); },
        nb::arg("name"), nb::arg("dtype"), self);
    builder.def(
        "tensor_runtime_scalar_input",
        [](Builder &b, const std::string &name, DTypeArgument dtype) -> Builder & { return b.tensorRuntimeScalarInput(name, dtype); },
        nb::arg("name"), nb::arg("dtype"), self);
    builder.def(
        "host_runtime_scalar_input",
        [](Builder &b, const std::string &name, DTypeArgument dtype) -> Builder & { return b.hostRuntimeScalarInput(name, dtype); },
        nb::arg("name"), nb::arg("dtype"), self);
    // The shape is converted before the builder is called, so an invalid entry raises without
    // adding the output.
    builder.def(
        "output", [](Builder &b, const std::string &name, DTypeArgument dtype, nb::handle shape) -> Builder & {
            return b.output(name, dtype, loadShape(shape));
        },
        nb::arg("name"), nb::arg("dtype"), nb::arg("shape"), self);
    builder.def(
        "output_like",
        [](Builder &b, const std::string &name, DTypeArgument dtype, const std::string &inputName) -> Builder & {
            return b.outputLike(name, dtype, inputName);
        },
        nb::arg("name"), nb::arg("dtype"), nb::arg("input_name"), self);
    // The same dtype selects the conversion and is declared to the builder, which keeps the stored
    // C++ type and the declared type in step.
    builder.def(
        "scalar", [](Builder &b, const std::string &name, DTypeArgument type, nb::handle value) -> Builder & {
            return b.scalar(name, type, loadScalarValue(type, value));
        },
        nb::arg("name"), nb::arg("type"), nb::arg("value"), self);
    // Non-callable arguments are rejected by nanobind from the nb::callable parameter. The new
    // holder owns the reference to the callable, and copies of the rule share that holder.
    builder.def(
        "launch", [](Builder &b, nb::callable launch) -> Builder & {
            return b.launch(PythonLaunchRule{std::make_shared<GilSafePythonObject>(launch)});
        },
        nb::arg("launch"), self);
    // The element count may be an int or a dimension expression. No Python callable is stored on
    // this path, so the collector functions have nothing to visit or clear for it.
    builder.def(
        "launch_grid_1d", [](Builder &b, nb::handle elements, uint32_t blockSize, uint32_t sharedBytes) -> Builder & {
            return b.launchGrid1D(loadDimension(elements), blockSize, sharedBytes);
        },
        nb::arg("elements"), nb::arg("block_size") = 256, nb::arg("dynamic_shared_bytes") = 0, self);
    builder.def("backward", &Builder::backward, nb::arg("forward_output_name"), nb::arg("backward_kernel"),
                nb::arg("upstream_gradient_input_name"), nb::arg("input_gradients"), self, kBackwardDoc);
    builder.def("build", &Builder::build);

    // Returns a new builder by value, so it starts a definition that is independent of any
    // existing kernel.
    kernel.def_static("builder", [](const std::string &name) { return Builder(name); }, nb::arg("name"));
    // These three are bound to the same C++ functions as the static methods of CudaKernelDimExpr,
    // so either spelling gives an equivalent expression.
    kernel.def_static("dim", &DimExpr::dim, nb::arg("tensor_name"), nb::arg("axis"));
    kernel.def_static("numel", &DimExpr::numel, nb::arg("tensor_name"));
    kernel.def_static("constant_dim", &DimExpr::constant, nb::arg("value"));
    // The name is a method in Python, unlike source and compiled_source, which are read as
    // attributes. Each of these lambdas returns a copy of its text.
    kernel.def("name", [](const CudaKernelExpression &k) { return k.name(); });
    kernel.def("input_names", &CudaKernelExpression::inputNames);
    kernel.def("tensor_input_names", &CudaKernelExpression::tensorInputNames);
    kernel.def("output_names", &CudaKernelExpression::outputNames);
    kernel.def_prop_ro("source", [](const CudaKernelExpression &k) { return k.source(); });
    kernel.def_prop_ro("compiled_source", [](const CudaKernelExpression &k) { return k.compiledSource(); });
    kernel.def_prop_ro("loaded_source_compilation_allowed", &CudaKernelExpression::loadedSourceCompilationAllowed);
    kernel.def("source_info", &sourceInfoDict);
    kernel.def("source_info_json", &sourceInfoJson);
    kernel.def("apply", &CudaKernelExpression::apply, nb::arg("inputs"));
    // Calling the kernel object is the same operation as apply.
    kernel.def("__call__", &CudaKernelExpression::apply, nb::arg("inputs"));
    kernel.def("as_dynamic_expression", &CudaKernelExpression::asDynamicExpression);
    kernel.def(
        "stamp",
        [](const CudaKernelExpression &k, const std::map<std::string, Tensor> &inputs, const std::map<std::string, Tensor> &outputs,
           const Stream &stream, const std::map<std::string, TensorScalarBinding> &bindings) {
            // The dicts have already been converted to C++ maps, so the lambda works on C++ values
            // only. A Python launch rule reached from inside stamp takes the interpreter lock for
            // itself. Capturing by reference is sound because the lambda runs before this function
            // returns.
            return releasedWithInterruptibleWaits([&] { return k.stamp(inputs, outputs, stream, bindings); });
        },
        nb::arg("inputs"), nb::arg("preallocated_outputs"), nb::arg("stream"),
        nb::arg("tensor_scalar_inputs") = std::map<std::string, TensorScalarBinding>{}, kStampDoc);
}

}  // namespace Kavo::PythonBindings
