// kavo.layers.BatchNormalization: per-channel normalization with running batch statistics.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/BatchNormalization.h"
#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/Common/Strings.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

using KavoImplementation::floatToString;

// Shown in Python as the class help text. It is attached at the end of bind_batch_normalization
// and takes no part in argument handling.
constexpr const char *batchNormalizationDoc = R"(
Create and attach a BatchNormalization layer to a Network.

Parameters
----------
network : kavo.Network
    The network that the layer should be added to.
feature_input : kavo.Tensor
    Input feature tensor for this layer.
exponential_running_average_factor : float
    FIXME.
epsilon : float
    FIXME.
)";

// Bound as __init__, so self points to storage nanobind has already allocated but not yet
// constructed. Both range checks run before the builder is touched, so a rejected argument raises
// ValueError and no layer is created.
void construct(BatchNormalization *self, Network &network, const Tensor &featureInput, float exponentialRunningAverageFactor,
               float epsilon) {
    // Written as a negated range so that NaN is refused too: each comparison with NaN is false,
    // which makes the condition true. A factor of 1.0 passes, 0.0 does not.
    if (!(exponentialRunningAverageFactor > 0.0f && exponentialRunningAverageFactor <= 1.0f))
        throw nb::value_error(("BatchNormalization instance: exponential_running_average_factor must satisfy 0 < factor <= 1. factor: " +
                               floatToString(exponentialRunningAverageFactor))
                                  .c_str());
    // The negated form again catches NaN, which a plain epsilon <= 0 test would let through.
    if (!(epsilon > 0.0f))
        throw nb::value_error(("BatchNormalization instance: epsilon must be > 0. epsilon: " + floatToString(epsilon)).c_str());
    BatchNormalization::Builder builder;
    builder.network(network)
        .exponentialRunningAverageFactor(exponentialRunningAverageFactor)
        .epsilon(epsilon)
        .featureInput(featureInput);
    // Placement new builds the layer in the memory behind self; an ordinary assignment would write
    // to an object that does not exist yet.
    new (self) BatchNormalization(builder.build());
}

}  // namespace

void bind_batch_normalization(nb::module_ &layers) {
    // nanobind needs TrainableLayer to be registered before this line runs, because it is named as
    // the base class.
    nb::class_<BatchNormalization, TrainableLayer> cls(layers, "BatchNormalization");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    // Arguments are matched to construct by position after self. The two float defaults sit next
    // to each other, so swapping them would still compile.
    cls.def("__init__", &construct, nb::arg("network"), nb::arg("feature_input"), nb::arg("exponential_running_average_factor") = 0.05f,
            nb::arg("epsilon") = 0.0001f);
    cls.def(
        "get_feature_output", [](const BatchNormalization &self) { return self.getFeatureOutput().value(); },
        "\nReturn the output tensor produced by this layer.\n\nReturns\n-------\nkavo.Tensor\n    The feature output tensor handle.\n");
    cls.def("get_exponential_running_average_factor", &BatchNormalization::getExponentialRunningAverageFactor);
    cls.def("get_epsilon", &BatchNormalization::getEpsilon);
    cls.doc() = batchNormalizationDoc;
}

}  // namespace Kavo::PythonBindings
