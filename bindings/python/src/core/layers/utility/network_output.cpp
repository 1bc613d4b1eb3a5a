// kavo.layers.NetworkOutput: a named tensor leaving the network.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/string.h>

namespace Kavo::PythonBindings {

namespace {

// Exposes NetworkOutput to Python, which gives a tensor inside a network a name under which it
// leaves. The constructor checks the name, passes the tensor, data type and external flag through
// a builder, and constructs the result in place. The getters then query that built layer.
constexpr const char *networkOutputDoc = R"(
Create and attach a NetworkOutput to send data out of a Network.

Parameters
----------
network : kavo.Network
    The network that the layer should be added to.
name : str
    The name of this network output.
input_tensor : kavo.Tensor
    The tensor whose data the network output will send out of the network.
data_type : kavo.DataType
    The data type of the output tensor.
external : bool, default True
    Whether this output should be exposed or materialized outside of a composed local phase
    graph. Non-external outputs can still satisfy downstream phase NetworkInputs by name.
)";

}  // namespace

void bind_network_output(nb::module_ &layers) {
    nb::class_<NetworkOutput, Layer> output(layers, "NetworkOutput");
    setPublicModule(output, "kavo.layers");
    bindLayerCopyHooks(output);
    output.def(
        "__init__",
        [](NetworkOutput *self, Network &network, const std::string &name, const Tensor &inputTensor, DataType dataType,
           bool external) {
            // An empty name is refused first because outputs are matched to downstream phase
            // inputs by name.
            if (name.empty())
                throw nb::value_error("Network Output instance: name must have non-zero length but name=\"\" was passed in.");
            NetworkOutput::Builder builder;
            builder.network(network);
            builder.name(name);
            builder.inputTensor(inputTensor);
            // The output type is stated by the caller and is not derived here from inputTensor, so
            // the two are not compared in this binding.
            builder.dataType(dataType);
            builder.external(external);
            // nanobind supplies unconstructed memory for self, so the built layer is placed into
            // it with placement new.
            new (self) NetworkOutput(builder.build());
        },
        nb::arg("network"), nb::arg("name"), nb::arg("input_tensor"), nb::arg("data_type"), nb::arg("external") = true);
    // Unwraps the held tensor before returning it, so the Python caller gets a plain tensor
    // handle.
    output.def("get_feature_output", [](const NetworkOutput &self) { return self.getFeatureOutput().value(); },
               "\nReturn the output tensor produced by this layer.\n\nReturns\n-------\nkavo.Tensor\n"
               "    The feature output tensor handle.\n");
    output.def("is_external", &NetworkOutput::isExternal);
    output.def("version", &NetworkOutput::getLayerVersion);
    output.doc() = networkOutputDoc;
}

}  // namespace Kavo::PythonBindings
