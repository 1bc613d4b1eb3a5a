// kavo.layers.Slice: a contiguous window of one feature axis.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/layers/LayerInputs.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/Slice.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Exposes Slice to Python. The constructor passes axis, start and length to the builder as given,
// sorts the input into dense or ragged, and constructs the built layer in place. Apart from the
// ragged initialization test, this binding does no checking of its own, so the window is not
// compared with the axis size here.
constexpr const char *sliceDoc = R"(
Slice a contiguous window from one logical tensor axis.

Parameters
----------
network : kavo.Network
    The network that the layer should be added to.
feature_input : kavo.Tensor | kavo.RaggedTensor
    Dense or packed ragged input. For ragged input, axis addresses only the fixed trailing
    value dimensions and the row partition is preserved.
axis : int
    The sliced axis of the per-example shape; the batch dimension is excluded from axis.
start : int
    First index of the window. Negative values are resolved relative to the end of the
    selected logical axis.
length : int
    Number of indices in the window.

Notes
-----
The operation is serialized declaratively as axis, start and length, and remains
batch-polymorphic when the network is placed, cloned into training phases, or saved and
reloaded.
)";

}  // namespace

void bind_slice(nb::module_ &layers) {
    nb::class_<Slice, Layer> cls(layers, "Slice");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](Slice *self, Network &network, nb::object featureInput, uint64_t axis, int64_t start, uint64_t length) {
            Slice::Builder builder;
            builder.network(network);
            // Axis is unsigned, so a negative axis from Python fails argument conversion, unlike a
            // negative start.
            builder.axis(axis);
            // Forwarded without resolving the sign. On an axis of size 5, start -2 denotes index
            // 3, so a length of 2 covers indices 3 and 4.
            builder.start(start);
            builder.length(length);
            FeatureInput input = sortFeatureInput(featureInput, "Slice");
            // has_value() must be tested first, because a dense input has no ragged handle to ask.
            if (input.ragged.has_value() && !input.ragged->isInitialized())
                throw nb::value_error("Slice ragged feature input must be initialized.");
            setFeatureInput(builder, input);
            new (self) Slice(builder.build());
        },
        nb::arg("network"), nb::arg("feature_input"), nb::arg("axis"), nb::arg("start"), nb::arg("length"));
    cls.def("get_feature_output", &featureOutputToPython<Slice>);
    cls.def("get_use_ragged", &Slice::isRagged);
    // The window is exposed as read-only properties, so Python can inspect these values but cannot
    // assign to them after construction.
    cls.def_prop_ro("axis", &Slice::getAxis);
    cls.def_prop_ro("start", &Slice::getStart);
    cls.def_prop_ro("length", &Slice::getLength);
    cls.doc() = sliceDoc;
}

}  // namespace Kavo::PythonBindings
