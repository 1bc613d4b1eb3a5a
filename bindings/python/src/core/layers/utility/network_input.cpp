// kavo.layers.NetworkInput: a named stream of examples entering the network.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace Kavo::PythonBindings {

namespace {

// Exposes NetworkInput to Python, the layer through which named data enters a network. The
// constructor rejects an empty name or an empty shape, copies the arguments into a builder, and
// constructs the built layer in place. An optional source tensor turns the input into an alias of
// an existing tensor. The remaining methods read their answers from the finished layer.
constexpr const char *networkInputDoc = R"(
Create and attach a NetworkInput to send data into a Network.

Parameters
----------
network : kavo.Network
    The network that the layer should be added to.
name : str
    The name of this network input.
dimensions : list[int]
    The dimension sizes of the input tensor, excluding the batch dimension. The batch
    dimension is added later when the network is compiled: it is never specified in API
    layer tensors and is only added when stamping down a physical network instance.
data_type : kavo.DataType
    The data type of the input tensor, e.g. kavo.DataType.fp16.
dimensions_include_batch : bool, default False
    When True, dimensions already includes the batch dimension. Primarily for internal
    network-composition runtimes.
pass_through_source : kavo.Tensor | None, default None
    Internal network-composition hook. When supplied, this NetworkInput is an API-level
    pass-through alias of the source tensor: it is not stamped as an external network input
    and does not allocate or copy through an input staging tensor.
external : bool, default True
    Whether this input may be satisfied by external data when no active phase NetworkOutput
    with the same name is available. Pass-through inputs are always treated as non-external.
)";

}  // namespace

void bind_network_input(nb::module_ &layers) {
    nb::class_<NetworkInput, Layer> input(layers, "NetworkInput");
    setPublicModule(input, "kavo.layers");
    bindLayerCopyHooks(input);
    input.def(
        "__init__",
        [](NetworkInput *self, Network &network, const std::string &name, const std::vector<uint64_t> &dimensions,
           DataType dataType, bool dimensionsIncludeBatch, std::optional<Tensor> passThroughSource, bool external) {
            // Both argument checks come before the builder exists, so a rejected call never hands
            // the network to a builder.
            if (name.empty())
                throw nb::value_error("Network Input instance: name must have non-zero length but name=\"\" was passed in.");
            // Only the length of the list is tested, and the sizes themselves go to the builder as
            // given. A stream of single values therefore needs an explicit shape such as [1]
            // rather than [].
            if (dimensions.empty())
                throw nb::value_error(
                    "Network Input instance: dimensions must be non-zero, but dimensions of size 0 was passed in.");
            NetworkInput::Builder builder;
            builder.network(network);
            builder.name(name);
            builder.dimensions(dimensions);
            builder.dataType(dataType);
            // This flag changes how the shape is read: with a batch of 8, [8, 3] with True
            // describes the same examples as [3] with False.
            builder.dimensionsIncludeBatch(dimensionsIncludeBatch);
            builder.external(external);
            // The setter is called only for a real tensor. With None the builder never receives a
            // source, which keeps the layer an ordinary input.
            if (passThroughSource.has_value())
                builder.passThroughSource(passThroughSource.value());
            // The layer is constructed in the raw storage nanobind passes as self, so this has to
            // be the last step, after each setter has run.
            new (self) NetworkInput(builder.build());
        },
        nb::arg("network"), nb::arg("name"), nb::arg("dimensions"), nb::arg("data_type"),
        nb::arg("dimensions_include_batch") = false, nb::arg("pass_through_source").none() = nb::none(),
        nb::arg("external") = true);
    // value() unwraps the getter's result, so Python receives the tensor handle itself and not a
    // wrapper around it.
    input.def("get_feature_output", [](const NetworkInput &self) { return self.getFeatureOutput().value(); },
              "\nReturn the output tensor produced by this layer.\n\nReturns\n-------\nkavo.Tensor\n"
              "    The feature output tensor handle.\n");
    // Asks the built layer and not the constructor argument, which matters for pass-through
    // inputs, where the argument does not decide the outcome.
    input.def("is_external", &NetworkInput::isExternal);
    input.def("version", &NetworkInput::getLayerVersion);
    // The text is attached to the class, so help() on NetworkInput shows it there and not under
    // __init__.
    input.doc() = networkInputDoc;
}

}  // namespace Kavo::PythonBindings
