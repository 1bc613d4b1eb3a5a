// kavo.layers.Flatten: merges the trailing feature dimensions.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/layers/LayerInputs.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/Flatten.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Exposes Flatten to Python as a class on the given module. Construction sorts the Python input
// into either a dense or a ragged tensor, checks the requested output rank against the rank of
// that tensor, and only then lets the C++ builder create the layer. A failed check raises
// ValueError before build() is reached.
constexpr const char *flattenDoc = R"(
Create and attach a Flatten layer to a Network.

Parameters
----------
network : kavo.Network
    The network that the layer should be added to.
feature_input : kavo.Tensor | kavo.RaggedTensor
    The tensor to flatten.
num_output_dimensions : int
    Number of output dimensions: the leading feature dimensions are kept and the remaining
    ones are merged into the last output dimension ([2, 3, 4] becomes [2, 12] with 2). For
    ragged inputs num_output_dimensions applies only to the trailing per-token value shape;
    the packed row axis and offsets are preserved.
)";

}  // namespace

void bind_flatten(nb::module_ &layers) {
    nb::class_<Flatten, Layer> cls(layers, "Flatten");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](Flatten *self, Network &network, nb::object featureInput, uint32_t numOutputDimensions) {
            Flatten::Builder builder;
            builder.network(network);
            FeatureInput input = sortFeatureInput(featureInput, "Flatten");
            // A ragged input contributes only its trailing value shape, so its row axis is not
            // counted: trailing dimensions [4, 8] give rank 2.
            const size_t rank =
                input.ragged.has_value() ? input.ragged->getTrailingDimensions().size() : input.dense->getDimensions().size();
            if (rank == 0)
                throw nb::value_error("Flatten instance: feature_input must have at least 1 dimension.");
            if (numOutputDimensions == 0)
                throw nb::value_error("Flatten instance: num_output_dimensions must be >= 1.");
            // The comparison is strict, so at least two dimensions are merged. A [2, 3, 4] input
            // has rank 3 and accepts 1 or 2, while a rank 1 input has no accepted value.
            if (numOutputDimensions >= rank)
                throw nb::value_error("Flatten instance: num_output_dimensions must be < rank of feature_input.");
            setFeatureInput(builder, input);
            builder.numOutputDimensions(numOutputDimensions);
            // nanobind hands __init__ raw storage, so the layer must be constructed in place; an
            // assignment would use an object that does not exist yet.
            new (self) Flatten(builder.build());
        },
        nb::arg("network"), nb::arg("feature_input"), nb::arg("num_output_dimensions"), flattenDoc);
    cls.def("get_feature_output", &featureOutputToPython<Flatten>, "\nReturn the output tensor produced by this layer.\n");
}

}  // namespace Kavo::PythonBindings
