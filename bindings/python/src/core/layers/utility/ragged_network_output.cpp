// kavo.layers.RaggedNetworkOutput: a named ragged tensor leaving the network.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/string.h>

namespace Kavo::PythonBindings {

void bind_ragged_network_output(nb::module_ &layers) {
    nb::class_<RaggedNetworkOutput, MultiConnectionLayer> output(layers, "RaggedNetworkOutput");
    setPublicModule(output, "kavo.layers");
    bindLayerCopyHooks(output);
    output.def(
        "__init__",
        [](RaggedNetworkOutput *self, Network &network, const std::string &name, const RaggedTensor &inputTensor) {
            if (name.empty())
                throw nb::value_error("RaggedNetworkOutput name must not be empty.");
            RaggedNetworkOutput::Builder builder;
            builder.network(network);
            builder.name(name);
            builder.inputTensor(inputTensor);
            new (self) RaggedNetworkOutput(builder.build());
        },
        nb::arg("network"), nb::arg("name"), nb::arg("input_tensor"));
    output.def("get_name", &RaggedNetworkOutput::getName);
    output.def("get_input", &RaggedNetworkOutput::getInput);
    output.def("get_feature_output", &RaggedNetworkOutput::getFeatureOutputRagged);
    output.doc() =
        "\nCreate and attach a RaggedNetworkOutput to send a ragged tensor out of a Network.\n\n"
        "At inference the packed values and the row offsets come back together as one\n"
        "kavo.physical.PhysicalRaggedTensor under ``name``.\n";
}

}  // namespace Kavo::PythonBindings
