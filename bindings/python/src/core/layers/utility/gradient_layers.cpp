// kavo.layers.StopGradient and kavo.layers.ScaleGradient: identity forward, with no gradient or a
// scaled gradient backward.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/layers/LayerInputs.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/ScaleGradient.h"
#include "DeepLearning/Api/Layers/Utility/StopGradient.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Exposes two layers that share one construction pattern: sort the Python input into a dense or
// ragged tensor, give it to a builder, and construct the built layer in place. Their feature
// outputs go through the same conversion template, and both report whether they work on ragged
// data. ScaleGradient additionally takes a factor and lets Python read it back.
constexpr const char *stopGradientDoc = R"(
Create and attach a StopGradient layer to a Network.

Forward is an identity alias of feature_input. Backward does not propagate an error tensor
through this layer, making the gradient barrier explicit in the network graph. Ragged inputs
preserve their exact row partition.

Parameters
----------
network : kavo.Network
    The network that the layer should be added to.
feature_input : kavo.Tensor | kavo.RaggedTensor
    The tensor passed through unchanged.
)";

constexpr const char *scaleGradientDoc = R"(
Create and attach a ScaleGradient layer to a Network.

Forward is an identity alias of feature_input; ragged inputs preserve their exact row
partition. During backward propagation the gradient passed upstream is multiplied by scale.
The downstream branch and any trainable layers after ScaleGradient receive their ordinary
gradients. scale=0 blocks the numerical gradient while preserving a backward tensor path;
negative scales are allowed and can be used for gradient reversal.

Parameters
----------
network : kavo.Network
    The network that the layer should be added to.
feature_input : kavo.Tensor | kavo.RaggedTensor
    The tensor passed through unchanged; its storage type must be floating-point.
scale : float
    The finite factor applied to the gradient passed upstream.
)";

// Shared by both classes below, because their output getters return a dense or a ragged handle
// under the same rule.
constexpr const char *logicalOutputDoc =
    "\nReturn the logical output produced by this layer. Ragged inputs return a kavo.RaggedTensor.\n";

}  // namespace

void bind_stop_gradient(nb::module_ &layers) {
    nb::class_<StopGradient, Layer> cls(layers, "StopGradient");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](StopGradient *self, Network &network, nb::object featureInput) {
            StopGradient::Builder builder;
            builder.network(network);
            // The argument is a plain Python object, so telling dense from ragged happens in
            // sortFeatureInput rather than in nanobind's overload matching. The string names the
            // layer being built. No shape is inspected here, so the sorted result can go straight
            // into the builder.
            setFeatureInput(builder, sortFeatureInput(featureInput, "StopGradient"));
            // self points to storage that nanobind has allocated but not constructed, hence the
            // placement new. An exception from the steps above leaves no half-built StopGradient
            // behind.
            new (self) StopGradient(builder.build());
        },
        nb::arg("network"), nb::arg("feature_input"), stopGradientDoc);
    cls.def("get_feature_output", &featureOutputToPython<StopGradient>, logicalOutputDoc);
    cls.def("get_use_ragged", &StopGradient::isRagged);
}

void bind_scale_gradient(nb::module_ &layers) {
    nb::class_<ScaleGradient, Layer> cls(layers, "ScaleGradient");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](ScaleGradient *self, Network &network, nb::object featureInput, float scale) {
            ScaleGradient::Builder builder;
            builder.network(network);
            setFeatureInput(builder, sortFeatureInput(featureInput, "ScaleGradient"));
            // The factor arrives as a 32-bit float, so a Python float is narrowed before the
            // builder sees it. Zero and negative values are forwarded unchanged.
            builder.scale(scale);
            new (self) ScaleGradient(builder.build());
        },
        nb::arg("network"), nb::arg("feature_input"), nb::arg("scale"), scaleGradientDoc);
    cls.def("get_feature_output", &featureOutputToPython<ScaleGradient>, logicalOutputDoc);
    cls.def("get_use_ragged", &ScaleGradient::isRagged);
    // Widening to double does not restore digits lost when the constructor took a float: a scale
    // of 0.1 reads back as roughly 0.100000001, while 0.5 reads back exactly.
    cls.def("get_scale", [](const ScaleGradient &self) { return double(self.getScale()); },
            "Return the backward gradient scale.");
}

}  // namespace Kavo::PythonBindings
