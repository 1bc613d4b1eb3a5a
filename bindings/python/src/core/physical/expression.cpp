// kavo.physical: the expression language's Expression class (leaves, dtypes), ScanOp,
// TensorScalarBinding and the placeholder constants of target shapes.

#include "core/physical/ExpressionArgument.h"
#include "core/physical/ExpressionBinders.h"
#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "core/support/StrictEnums.h"
#include "DeepLearning/Implementation/Expression/TensorScalarBinding.h"

namespace Kavo::PythonBindings {

using KavoImplementation::DataType;
using KavoImplementation::Expression;
using KavoImplementation::ScanOp;
using KavoImplementation::Tensor;
using KavoImplementation::TensorScalarBinding;

namespace {

// Registers the Expression class of the graph language, with the enumerations, constants and
// scalar binding it is used with. Python calls to the leaf factories and with_dtypes arrive with
// plain objects for the dtypes, which loadDTypePair turns into optional values before the C++
// factory or member is called. bind_physical_expressions is the entry point: it binds the
// supporting types, creates the class, and then passes that one class object to helpers that add
// the operators. The order of those calls matters, because signatures bound later refer to types
// bound earlier.
void bindTensorScalarBinding(nb::module_ &physical) {
    nb::class_<TensorScalarBinding> binding(physical, "TensorScalarBinding");
    setPublicModule(binding, "kavo.physical");
    // Allows an empty binding to be created in Python and filled in through the writable fields
    // below.
    binding.def(nb::init<>());
    // byte_offset has a default but source_dtype, which follows it, has none. A caller who leaves
    // out the offset therefore has to name the dtype, as in TensorScalarBinding(buffer,
    // source_dtype=d), which gives an offset of 0.
    binding.def(
        "__init__",
        [](TensorScalarBinding *self, const Tensor &buffer, uint64_t byteOffset, DataType sourceDType) {
            new (self) TensorScalarBinding{buffer, byteOffset, sourceDType};
        },
        nb::arg("buffer"), nb::arg("byte_offset") = 0, nb::arg("source_dtype"));
    // The three fields stay writable after construction, so a binding can be changed in place, for
    // example to move byte_offset while keeping the buffer.
    binding.def_rw("buffer", &TensorScalarBinding::buffer);
    binding.def_rw("byte_offset", &TensorScalarBinding::byteOffset);
    binding.def_rw("source_dtype", &TensorScalarBinding::sourceDType);
}

const char *kInputDoc =
    "Create a named input of the expression graph.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The input name; a tensor of this name is bound when the equation is stamped or run.\n"
    "output_dtype : kavo.DataType or None\n"
    "    The dtype the input value is cast to when it enters the graph; the bound runtime tensor may have another "
    "dtype.\n"
    "compute_dtype : kavo.DataType or None\n    The compute dtype of the input node.\n\n"
    "Returns\n-------\nkavo.physical.Expression\n    The input expression.\n";

const char *kRuntimeScalarDoc =
    "Create a runtime-bound scalar input.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The scalar's name; its value is given when the equation runs.\n"
    "output_dtype : kavo.DataType or None\n    A cast applied as the scalar enters the graph.\n"
    "compute_dtype : kavo.DataType or None\n    The compute dtype of the scalar node.\n\n"
    "Currently runtime scalar bindings are passed as fp32 values.\n\n"
    "Returns\n-------\nkavo.physical.Expression\n    The scalar expression, of shape [1].\n";

const char *kTensorRuntimeScalarDoc =
    "Create a GPU tensor-backed runtime scalar input.\n\n"
    "The value is loaded from a bound GPU buffer through a TensorScalarBinding (buffer, byte_offset, "
    "source_dtype) given at stamp time.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The scalar's name, the key of its binding in tensor_scalar_inputs.\n"
    "output_dtype : kavo.DataType or None\n    A cast applied as the scalar enters the graph.\n"
    "compute_dtype : kavo.DataType or None\n    The compute dtype of the scalar node.\n\n"
    "Returns\n-------\nkavo.physical.Expression\n    The scalar expression, of shape [1].\n";

// The plain-object dtype pair of the leaf factories and with_dtypes: output first, then compute.
std::pair<std::optional<DataType>, std::optional<DataType>> loadDTypePair(nb::handle outputDType, nb::handle computeDType) {
    std::optional<DataType> output = loadOptionalDataTypeArgument(outputDType, "output_dtype argument");
    std::optional<DataType> compute = loadOptionalDataTypeArgument(computeDType, "compute_dtype argument");
    // The order flips here: the arguments come in as output, compute and the pair goes out as
    // compute, output. Both halves have the same type, so the compiler would not notice a caller
    // that unpacked them the wrong way round.
    return {compute, output};
}

}  // namespace

void bind_physical_expressions(nb::module_ &physical) {
    bindCudaKernelSourceFunctions(physical);
    // Has to precede bindExpressionAttention below, whose signatures use members of these
    // enumerations as default values.
    bindAttentionEnumerations(physical);
    // Plain Python integers taken from the C++ constants, so they can sit in a shape list beside
    // ordinary dimensions.
    physical.attr("COPY_DIM") = nb::int_(KavoImplementation::COPY_DIM);
    physical.attr("INFER_DIM") = nb::int_(KavoImplementation::INFER_DIM);

    nb::enum_<ScanOp> scanOp(physical, "ScanOp");
    setPublicModule(scanOp, "kavo.physical");
    scanOp.value("sum", ScanOp::SUM)
        .value("min", ScanOp::MIN)
        .value("max", ScanOp::MAX)
        .value("product", ScanOp::PRODUCT)
        .value("arg_min", ScanOp::ARG_MIN)
        .value("arg_max", ScanOp::ARG_MAX);

    bindTensorScalarBinding(physical);

    // The class object is created once and handed to the bindExpression helpers at the end, which
    // extend it instead of registering another class.
    nb::class_<Expression> expression(physical, "Expression");
    setPublicModule(expression, "kavo.physical");
    // Implicit: wherever an Expression operand is expected, a number becomes a constant node.
    expression.def(nb::init_implicit<double>(), nb::arg("value"));

    // Adapts a C++ leaf factory to the Python argument order. The outer lambda takes a function
    // pointer and the inner one captures it by value, so the bound function stays valid after this
    // function returns. With output_dtype=A and compute_dtype=B, loadDTypePair yields (B, A) and
    // the call becomes factory(name, B, A).
    auto leaf = [](Expression (*factory)(const std::string &, std::optional<DataType>, std::optional<DataType>)) {
        return [factory](const std::string &name, nb::handle outputDType, nb::handle computeDType) {
            auto [compute, output] = loadDTypePair(outputDType, computeDType);
            return factory(name, compute, output);
        };
    };
    // The explicit none() lets a caller pass None as well as leave the dtype out; in both cases
    // the factory receives an empty optional.
    expression.def_static("input", leaf(&Expression::input), nb::arg("name"), nb::arg("output_dtype").none() = nb::none(),
                          nb::arg("compute_dtype").none() = nb::none(), kInputDoc);
    expression.def_static("runtime_scalar", leaf(&Expression::runtimeScalar), nb::arg("name"),
                          nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
                          kRuntimeScalarDoc);
    expression.def_static("tensor_runtime_scalar", leaf(&Expression::tensorRuntimeScalar), nb::arg("name"),
                          nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
                          kTensorRuntimeScalarDoc);
    // Bound directly rather than through leaf, since it takes a value and has neither a name nor
    // dtype arguments.
    expression.def_static("constant_scalar", &Expression::constantScalar, nb::arg("value"),
                          "Create a floating-point scalar constant expression.");

    expression.def(
        "with_dtypes",
        [](const Expression &self, nb::handle outputDType, nb::handle computeDType) {
            // An omitted dtype reaches withDTypes as an empty optional, so one call can set either
            // dtype, both or neither.
            auto [compute, output] = loadDTypePair(outputDType, computeDType);
            return self.withDTypes(compute, output);
        },
        nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
        "Return a new expression whose result node has local dtype overrides.\n\n"
        "Only the current result node is annotated; its ancestors are not rewritten.\n");
    using DTypeArgument = MemberOrValue<DataType>;
    // The dtype is required here, unlike in with_dtypes. MemberOrValue does the argument
    // conversion and then converts to the DataType that the C++ member takes.
    expression.def("with_output_dtype", [](const Expression &self, DTypeArgument dtype) { return self.withOutputDType(dtype); },
                   nb::arg("output_dtype"),
                   "Return a new expression whose result node uses the requested output dtype.");
    expression.def("with_compute_dtype", [](const Expression &self, DTypeArgument dtype) { return self.withComputeDType(dtype); },
                   nb::arg("compute_dtype"),
                   "Return a new expression whose result node uses the requested compute dtype.");
    expression.def("cast", [](const Expression &self, DTypeArgument dtype) { return self.cast(dtype); }, nb::arg("dtype"),
                   "Return a value-cast node of the expression.\n\n"
                   "Unlike with_output_dtype(), this inserts an explicit cast, so boolean masks can become integral "
                   "tensors before integer-only stages such as the prefix-sum scan.\n");

    // These calls come after the class is registered because they add methods to it. The two that
    // follow them take the module instead, and also run once Expression is known to nanobind.
    bindExpressionElementwise(expression);
    bindExpressionShapes(expression);
    bindExpressionContractions(expression);
    bindExpressionAttention(expression);
    bindExpressionScansAndReductions(expression);
    bindOutputsAndDefinitions(physical);
    bindCudaKernelExpressions(physical);
}

}  // namespace Kavo::PythonBindings
