// kavo.layers.Reshape: new feature dimensions over the same elements.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/layers/LayerInputs.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/Reshape.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Exposes Reshape to Python and enforces that a reshape keeps the number of elements. The
// constructor counts the elements of the requested shape, sorts the input into dense or ragged,
// counts the matching part of its shape, and compares the two. Only equal counts lead to a built
// layer. Both counts come from one helper, so they follow the same rules for zeros and overflow.
constexpr const char *reshapeDoc = R"(
Create and attach a Reshape layer to a Network.

Dense inputs reshape the complete feature tensor. Ragged inputs reshape only the trailing
dimensions of each packed value; the packed row axis and canonical offsets are preserved
exactly.

Parameters
----------
network : kavo.Network
    The network that the layer should be added to.
feature_input : kavo.Tensor | kavo.RaggedTensor
    The tensor to reshape.
new_dimensions : Sequence[int]
    The dense output feature shape, or for ragged input the new per-token trailing shape.
    The element count must be preserved.
)";

constexpr const char *featureOutputDoc = R"(
Return the output tensor produced by this layer.

Returns
-------
kavo.Tensor or kavo.RaggedTensor
    The feature output tensor handle. Ragged inputs preserve their exact row partition and
    reshape only the trailing per-token value dimensions.
)";

// The element count of `dimensions`, refusing zeros and 64-bit overflow with messages that
// name `label`.
uint64_t countReshapeElements(const std::vector<uint64_t> &dimensions, const std::string &label) {
    // Starting at 1 makes an empty shape count as one element. A ragged input with no trailing
    // dimensions can thus be reshaped to [1].
    uint64_t count = 1;
    for (uint64_t dimension : dimensions) {
        // The label test only adjusts the wording: a parameter name that already says dimensions
        // does not get the word repeated after it.
        if (dimension == 0)
            throw nb::value_error(("Reshape instance: " + label +
                                   (label == "new_dimensions" ? " must all be > 0." : " dimensions must all be > 0."))
                                      .c_str());
        // The builtin returns true when the product does not fit in 64 bits. Unchecked, [2^32,
        // 2^32] would wrap to 0, and wrapped counts could make two different shapes look equal.
        if (__builtin_mul_overflow(count, dimension, &count))
            throw nb::value_error(("Reshape instance: overflow computing number of elements in " + label + ".").c_str());
    }
    return count;
}

}  // namespace

void bind_reshape(nb::module_ &layers) {
    nb::class_<Reshape, Layer> cls(layers, "Reshape");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](Reshape *self, Network &network, nb::object featureInput, const std::vector<uint64_t> &newDimensions) {
            if (newDimensions.empty())
                throw nb::value_error("Reshape instance: new_dimensions must be non-empty.");
            // Counted before the input is looked at, so a bad new_dimensions is reported ahead of
            // a problem with feature_input.
            const uint64_t newCount = countReshapeElements(newDimensions, "new_dimensions");
            Reshape::Builder builder;
            builder.network(network);
            builder.newDimensions(newDimensions);
            const FeatureInput input = sortFeatureInput(featureInput, "Reshape");
            if (input.ragged.has_value()) {
                // Only the shape of one packed value is compared, as the number of rows and values
                // does not change. Trailing dimensions [4, 6] hold 24 elements, so [2, 12] and
                // [24] are accepted and [5, 5] is refused.
                if (countReshapeElements(input.ragged->getTrailingDimensions(), "ragged trailing input") != newCount)
                    throw nb::value_error("Reshape instance: ragged reshape must preserve elements per packed value.");
            } else if (countReshapeElements(input.dense->getDimensions(), "feature_input") != newCount) {
                throw nb::value_error("Reshape instance: number of elements must match.");
            }
            // Set only after the counts match, using the input sorted above so that the Python
            // object is not sorted twice.
            setFeatureInput(builder, input);
            new (self) Reshape(builder.build());
        },
        nb::arg("network"), nb::arg("feature_input"), nb::arg("new_dimensions"));
    cls.def("get_feature_output", &featureOutputToPython<Reshape>, featureOutputDoc);
    cls.doc() = reshapeDoc;
}

}  // namespace Kavo::PythonBindings
