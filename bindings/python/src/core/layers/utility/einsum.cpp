// kavo.layers.Einsum: an explicit Einstein summation over per-example dimensions.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/Einsum.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Turns a Python sequence of tensors and an equation string into an Einsum layer. The constructor
// walks the sequence through the Python C API, casts the items one by one so that an error can
// name the bad index, and hands the operands to the Builder in order. The equation is passed on as
// text without being parsed here.
constexpr const char *einsumDoc = R"(
Create and attach a symbolic Einsum layer to a Network.

The equation describes the per-example feature dimensions of the operands: the physical batch
axis is implicit and always preserved. The layer owns no trainable parameters; gradients reach
every live operand occurrence.

Parameters
----------
network : kavo.Network
    The network that the layer should be added to.
equation : str
    An explicit einsum equation, for example "ik,kj->ij".
feature_inputs : Sequence[kavo.Tensor]
    The operands in equation order; the same tensor may be repeated.
)";

const char *const operandsContext = "Einsum() argument 'feature_inputs'";

}  // namespace

void bind_einsum(nb::module_ &layers) {
    nb::class_<Einsum, MultiConnectionLayer> cls(layers, "Einsum", einsumDoc);
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](Einsum *self, Network &network, const std::string &equation, nb::object featureInputs) {
            // A Python str is itself a sequence, so PySequence_Check alone would accept it and the
            // characters would be taken as operands. Sets and generators fail the first test
            // because they can't be indexed.
            if (!PySequence_Check(featureInputs.ptr()) || PyUnicode_Check(featureInputs.ptr()))
                raiseArgumentTypeError(operandsContext, "a non-empty sequence of kavo.Tensor", featureInputs);
            nb::object sequence = castSequenceArgument(featureInputs, operandsContext, "non-empty sequence of kavo.Tensor");
            const Py_ssize_t size = PySequence_Size(sequence.ptr());
            // PySequence_Size returns -1 with a Python error already set, for example when a
            // custom __len__ raises; python_error carries that original exception on.
            if (size < 0)
                throw nb::python_error();
            if (size == 0)
                throw nb::value_error("Einsum() argument 'feature_inputs' must be non-empty.");
            std::vector<Tensor> operands;
            for (Py_ssize_t i = 0; i < size; ++i) {
                // PySequence_GetItem returns a new reference, which steal takes over without
                // another increment, so it is released at the end of the iteration. A null result
                // means an error is pending and must be raised before the item is used.
                nb::object item = nb::steal(PySequence_GetItem(sequence.ptr(), i));
                if (!item.is_valid())
                    throw nb::python_error();
                // Repeated tensors are kept as separate entries, so the position in this vector
                // still matches the operand's position in the equation.
                operands.push_back(castTensorArgument(item, std::string(operandsContext) + "[" + std::to_string(i) + "]",
                                                      "kavo.Tensor"));
            }
            Einsum::Builder builder;
            builder.network(network);
            builder.equation(equation);
            builder.featureInputs(std::move(operands));
            new (self) Einsum(builder.build());
        },
        nb::arg("network"), nb::arg("equation"), nb::arg("feature_inputs"), einsumDoc);
    cls.def("get_equation", &Einsum::getEquation);
    cls.def("get_feature_output", [](const Einsum &self) { return self.getFeatureOutput().value(); },
            "Return the symbolic tensor produced by this einsum layer.");
}

}  // namespace Kavo::PythonBindings
