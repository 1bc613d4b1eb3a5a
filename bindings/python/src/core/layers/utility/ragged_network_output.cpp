// kavo.layers.RaggedNetworkOutput: a named ragged tensor leaving the network.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/string.h>

namespace Kavo::PythonBindings {

// Exposes RaggedNetworkOutput to Python, which publishes a ragged tensor under a single name. The
// constructor refuses an empty name, hands network, name and tensor to a builder, and constructs
// the result in the storage nanobind provides. Because the class is registered without Layer as
// its base, an isinstance check against Layer fails for it, and base class methods are not
// inherited. Whatever Python code needs must therefore be bound here.
void bind_ragged_network_output(nb::module_ &layers) {
    // A named view of a network result rather than a layer of its own: no Python layer base.
    nb::class_<RaggedNetworkOutput> output(layers, "RaggedNetworkOutput");
    setPublicModule(output, "kavo.layers");
    bindLayerCopyHooks(output);
    output.def(
        "__init__",
        [](RaggedNetworkOutput *self, Network &network, const std::string &name, const RaggedTensor &inputTensor) {
            // Checked before the builder is created, because the name is the key under which
            // inference returns the result.
            if (name.empty())
                throw nb::value_error("RaggedNetworkOutput name must not be empty.");
            RaggedNetworkOutput::Builder builder;
            builder.network(network);
            builder.name(name);
            builder.inputTensor(inputTensor);
            // Placement new is required, since self is still raw memory when __init__ runs.
            new (self) RaggedNetworkOutput(builder.build());
        },
        nb::arg("network"), nb::arg("name"), nb::arg("input_tensor"),
        "\nExpose one logical ragged result from a Network.\n"
        "\n"
        "The packed values and row-partition offsets are materialized internally as a paired output, but\n"
        "inference returns one ``kavo.physical.PhysicalRaggedTensor`` under ``name`` rather than exposing\n"
        "the component output names.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "network : kavo.Network\n"
        "    The network that the output should be added to.\n"
        "name : str\n"
        "    The name of the result in the dict that inference returns.\n"
        "input_tensor : kavo.RaggedTensor\n"
        "    The ragged tensor sent out of the network.\n");
    output.def("get_name", &RaggedNetworkOutput::getName);
    output.def("get_input", &RaggedNetworkOutput::getInput);
    // The ragged getter is bound directly, so the caller gets packed values and row partition
    // together as one handle.
    output.def("get_feature_output", &RaggedNetworkOutput::getFeatureOutputRagged);
}

}  // namespace Kavo::PythonBindings
