// kavo.layers.Transpose: swaps the last two feature dimensions.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/layers/LayerInputs.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/EpilogueArguments.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/Transpose.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Exposes Transpose to Python for dense and ragged inputs. The constructor sorts the Python input
// into a FeatureInput, checks that it has two dimensions to swap, then gives the builder the
// optional output type and epilogue before building. The static epilogue_input supplies the
// expression from which a caller composes that epilogue, so it is used before the layer exists.
// Layer must be registered with nanobind first.
constexpr const char *transposeDoc = R"(
Create and attach a Transpose layer to a Network.

The layer swaps the last two feature dimensions. The network batch dimension is preserved by
the physical expression, so a feature tensor shaped [X, Y] is materialized as [Y, X] while the
stamped physical tensor behaves as [B, X, Y] -> [B, Y, X]. The optional output_dtype casts the
transposed value before the optional epilogue expression is applied.

Parameters
----------
network : kavo.Network
    The network that the layer should be added to.
feature_input : kavo.Tensor | kavo.RaggedTensor
    Dense inputs must have rank >= 2. Ragged inputs must have at least two trailing value
    dimensions; only those final two are transposed and the row partition is preserved.
output_dtype : kavo.DataType | None, default None
    Data type of the output; defaults to the input feature dtype.
epilogue : kavo.physical.Expression | None, default None
    Expression applied after the transpose and output dtype cast.
)";

constexpr const char *featureOutputDoc = R"(
Return the output tensor produced by this layer.

Returns
-------
kavo.Tensor or kavo.RaggedTensor
    The feature output tensor handle.
)";

}  // namespace

void bind_transpose(nb::module_ &layers) {
    nb::class_<Transpose, Layer> cls(layers, "Transpose");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](Transpose *self, Network &network, nb::object featureInput, nb::object outputDtype, nb::object epilogue) {
            Transpose::Builder builder;
            builder.network(network);
            const FeatureInput input = sortFeatureInput(featureInput, "Transpose");
            // For a ragged input only the trailing value dimensions count, not the row partition:
            // trailing dimensions [4, 8] pass, while [8] is refused because there is no second
            // dimension to swap.
            if (input.ragged.has_value() && input.ragged->getTrailingDimensions().size() < 2)
                throw nb::value_error("Ragged Transpose instance: feature_input must have at least two trailing value dimensions.");
            // For a dense input the whole feature rank counts, without the batch dimension: [X, Y]
            // passes and [X] is refused. Both rank tests run before the builder receives the
            // input.
            if (input.dense.has_value() && input.dense->getDimensions().size() < 2)
                throw nb::value_error("Transpose instance: feature_input must have rank >= 2.");
            setFeatureInput(builder, input);
            // With None the setter is not called at all, which leaves the output type to the
            // builder's own default.
            if (!outputDtype.is_none()) {
                DataType dataType = castDataTypeArgument(outputDtype, "Transpose", "output_dtype", "kavo.DataType or None");
                // A value can be a proper DataType and still not be one that a tensor may be
                // stored in, so this second test follows the cast.
                if (!KavoImplementation::isStorageDataType(dataType))
                    throw nb::value_error("Transpose outputDataType is invalid.");
                builder.outputDataType(dataType);
            }
            // An empty optional means no epilogue was given, and the builder is then left without
            // one.
            if (std::optional<KavoImplementation::Expression> expression = castEpilogueArgument(epilogue, "Transpose"))
                builder.epilogue(expression.value());
            // Each throw above happens before this line, so a refused call leaves self
            // unconstructed and nanobind does not run its destructor.
            new (self) Transpose(builder.build());
        },
        nb::arg("network"), nb::arg("feature_input"), nb::arg("output_dtype").none() = nb::none(),
        nb::arg("epilogue").none() = nb::none());
    // Static because the epilogue is an argument of __init__: the caller needs this input
    // expression before there is a Transpose to ask.
    cls.def_static(
        "epilogue_input",
        [](nb::object outputDtype, nb::object computeDtype) {
            // The name comes from Transpose::epilogueNames() so that the expression refers to the
            // same input name as the layer class declares.
            return epilogueInputExpression(Transpose::epilogueNames().primaryInputName, outputDtype, computeDtype,
                                           "Transpose.epilogue_input");
        },
        nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
        "\nReturn the single tensor input expression expected by a Transpose epilogue.\n");
    cls.def("get_feature_output", &featureOutputToPython<Transpose>, featureOutputDoc);
    cls.def("get_output_data_type", &Transpose::getOutputDataType);
    cls.doc() = transposeDoc;
}

}  // namespace Kavo::PythonBindings
