// kavo.layers.RMSNorm: root-mean-square normalization over a trailing normalized shape, dense or
// ragged, with an optional epilogue.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerInputs.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/physical/ExpressionArgument.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/EpilogueArguments.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/RMSNorm.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace Kavo::PythonBindings {

namespace {

// Exposes RMS normalization to Python by turning loosely typed constructor arguments into builder
// calls and attaching getters to the finished class. An argument left as None mostly skips its
// builder call, but a missing normalized shape is worked out here from the last dimension of the
// input. An epilogue takes two steps: the static methods produce input expressions, and the
// constructor then receives the combined expression along with a dictionary that binds auxiliary
// names to tensors. Dense and ragged inputs share one constructor and one output getter, which
// picks the form that the layer actually produced.
constexpr const char *rmsNormDoc = R"(
Root Mean Square Layer Normalization over a contiguous trailing normalized shape.

Each input is divided by its root mean square over the trailing ``normalized_shape`` and scaled by
learned weights of that shape. Ragged inputs are normalized token-wise over their trailing value
dimensions and keep their row partition.

Parameters
----------
network : kavo.Network
    The network the layer is added to.
feature_input : kavo.Tensor or kavo.RaggedTensor
    The input.
normalized_shape : Sequence[int], optional
    The trailing feature dimensions to normalize over; None normalizes the final feature dimension.
epsilon : float, default 1e-5
    A positive numerical-stability epsilon.
parameter_data_type : kavo.DataType, optional
    The data type of the scale weights; None chooses fp32.
weights_initializer : kavo.initializers.Initializer, optional
    The scale starts at 1 unless an initializer is given.
weights_optimizer : kavo.optimizers.Optimizer, optional
    The optimizer of the scale.
epilogue : kavo.physical.Expression, optional
    An expression applied after the normalization, built from ``RMSNorm.epilogue_input()``. A
    Swish/SiLU epilogue can use the cuDNN Frontend RMSNorm + SiLU inference fusion when the feature
    input, output and scale weights are bf16.
epilogue_inputs : dict[str, kavo.Tensor | kavo.RaggedTensor], optional
    Named auxiliary tensors referenced by ``RMSNorm.epilogue_aux_input()``. With a ragged feature
    input every auxiliary must be a ragged tensor sharing its exact row partition.
)";

// Collects the arguments in a builder and constructs the layer only in the last statement, so an
// argument rejected on the way leaves no layer behind in self. The nb::handle parameters stay
// untyped so that the cast helpers can report a wrong type under the layer's and the argument's
// name.
void construct(RMSNorm *self, Network &network, nb::handle featureInput, nb::handle normalizedShape, double epsilon,
               nb::handle parameterDataType, std::shared_ptr<Initializer> weightsInitializer, std::shared_ptr<Optimizer> weightsOptimizer,
               nb::handle epilogue, nb::handle epilogueInputs) {
    // The negated comparison also catches NaN: NaN > 0.0 is false, so the negation throws, whereas
    // a test for epsilon <= 0.0 would let it pass.
    if (!(epsilon > 0.0))
        throw nb::value_error("RMSNorm instance: epsilon must be > 0.");
    RMSNorm::Builder builder;
    builder.network(network);
    Tensor logical;
    FeatureInput input = sortFeatureInput(featureInput, "RMSNorm");
    setFeatureInput(builder, input);
    // For a ragged input the values tensor supplies the dimensions, since the default shape needs
    // only the trailing one and not the row structure. The dense member is read only when no
    // ragged one is present.
    logical = input.ragged.has_value() ? input.ragged->getValues() : input.dense.value();
    std::vector<uint64_t> shape;
    if (normalizedShape.is_none()) {
        const std::vector<uint64_t> dimensions = logical.getDimensions();
        // Calling back() on an empty vector is undefined behaviour, so an input without dimensions
        // has to be refused before the default is taken.
        if (dimensions.empty())
            throw nb::value_error("RMSNorm instance: feature_input must have at least one feature dimension.");
        // Logical dimensions of [128, 768] give the one-element shape {768}; the 128 plays no part
        // in the default.
        shape = {dimensions.back()};
    } else {
        // An explicit shape is only converted to unsigned integers at this point; it is not
        // compared with the dimensions of the input in this function.
        shape = castUInt64SequenceArgument(normalizedShape, "RMSNorm", "normalized_shape", "Sequence[int] or None");
    }
    builder.normalizedShape(shape);
    builder.epsilon(epsilon);
    // None skips the setter, which leaves the builder's own choice of type in force.
    if (!parameterDataType.is_none())
        builder.parameterDataType(castDataTypeArgument(parameterDataType, "RMSNorm", "parameter_data_type", "kavo.DataType or None"));
    if (!epilogueInputs.is_none()) {
        nb::dict inputs = castDictArgument(epilogueInputs, "RMSNorm() argument 'epilogue_inputs'",
                                           "dict[str, kavo.Tensor | kavo.RaggedTensor] or None");
        // The position identifies a key that cannot be converted to a string, because no name
        // exists yet at that moment. With the keys "scale" and 7, the second one is reported as
        // key[1]; problems with a value are reported under its name instead.
        size_t position = 0;
        for (auto [key, value] : inputs) {
            const std::string name =
                castStringArgument(key, "RMSNorm() argument 'epilogue_inputs' key[" + std::to_string(position) + "]", "str");
            const std::string context = "RMSNorm() argument 'epilogue_inputs'[" + name + "]";
            // The generic lambda lets one body serve both a dense and a ragged tensor, with the
            // matching epilogueInput call chosen at compile time.
            giveInput(sortTensorArgument(value, context), [&](const auto &input) { builder.epilogueInput(name, input); });
            ++position;
        }
    }
    // An empty optional means that there is no epilogue to set. The auxiliary inputs were already
    // handed to the builder above, so names given without an expression still reach it.
    if (std::optional<KavoImplementation::Expression> expression = castEpilogueArgument(epilogue, "RMSNorm"))
        builder.epilogue(expression.value());
    // A None from Python arrives as an empty shared_ptr, which is why a plain truth test decides
    // whether the setter runs.
    if (weightsInitializer)
        builder.weightsInitializer(weightsInitializer);
    if (weightsOptimizer)
        builder.weightsOptimizer(weightsOptimizer);
    // nanobind passes uninitialized storage to __init__, so the layer must be created with
    // placement new; assigning to *self would use an object that does not exist yet.
    new (self) RMSNorm(builder.build());
}

}  // namespace

// TrainableLayer has to be registered with nanobind before this runs, because the base class is
// looked up when the derived one is bound.
void bind_rms_norm(nb::module_ &layers) {
    nb::class_<RMSNorm, TrainableLayer> cls(layers, "RMSNorm");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def("__init__", &construct, nb::arg("network"), nb::arg("feature_input"), nb::arg("normalized_shape").none() = nb::none(),
            nb::arg("epsilon") = 1e-5, nb::arg("parameter_data_type").none() = nb::none(),
            nb::arg("weights_initializer").none() = nb::none(), nb::arg("weights_optimizer").none() = nb::none(),
            nb::arg("epilogue").none() = nb::none(), nb::arg("epilogue_inputs").none() = nb::none());
    cls.def_static(
        "epilogue_input",
        [](nb::handle outputDType, nb::handle computeDType) {
            // The input name is taken from RMSNorm itself instead of being repeated as a literal,
            // so the expression keeps matching the layer if that name changes.
            return epilogueInputExpression(RMSNorm::epilogueNames().primaryInputName, outputDType, computeDType, "RMSNorm.epilogue_input");
        },
        nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
        "Return the single tensor input expression expected by an RMSNorm epilogue.");
    cls.def_static(
        "epilogue_aux_input",
        [](const std::string &name, nb::handle outputDType, nb::handle computeDType) {
            std::optional<DataType> output = castOptionalDataTypeArgument(outputDType, "RMSNorm.epilogue_aux_input", "output_dtype");
            std::optional<DataType> compute = castOptionalDataTypeArgument(computeDType, "RMSNorm.epilogue_aux_input", "compute_dtype");
            // Checking the name at this point reports a bad one where the expression is written,
            // before a layer is built from it.
            RMSNorm::validateEpilogueAuxInputName(name);
            // The compute type goes before the output type here, the reverse of the Python
            // argument order. Both are optional data types, so swapping them would still compile.
            return KavoImplementation::Expression::input(name, compute, output);
        },
        nb::arg("name"), nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
        "Return a named auxiliary tensor input expression for an RMSNorm epilogue.\n\n"
        "Bind the same name to a tensor with the ``epilogue_inputs`` constructor argument; with a ragged\n"
        "feature input the binding must be a ``kavo.RaggedTensor`` sharing the exact row partition.");
    cls.def(
        "get_feature_output",
        [](const RMSNorm &self) -> nb::object {
            // Ragged outputs are tested first, and a non-empty list decides the returned type;
            // only its first entry is handed out.
            if (!self.getRaggedFeatureOutputs().empty())
                return nb::cast(self.getRaggedFeatureOutputs().front());
            return nb::cast(self.getFeatureOutput().value());
        },
        "Return the logical output produced by this layer. Ragged inputs preserve their row partition.");
    cls.def("get_use_ragged", &RMSNorm::isRagged);
    // The deduced return type of the lambda is a plain value, so the caller gets its own copy of
    // the shape.
    cls.def("get_normalized_shape", [](const RMSNorm &self) { return self.getNormalizedShape(); });
    cls.def("get_epsilon", &RMSNorm::getEpsilon);
    cls.def("get_parameter_data_type", &RMSNorm::getParameterDataType);
    cls.doc() = rmsNormDoc;
}

}  // namespace Kavo::PythonBindings
