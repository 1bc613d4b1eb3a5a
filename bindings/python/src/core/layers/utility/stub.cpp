// kavo.layers.Stub: a sink for a tensor that nothing else consumes.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/Stub.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Exposes Stub to Python as a subclass of Layer with one constructor and no output accessor, since
// the layer only takes a tensor in. The constructor passes the network and the tensor to a
// Stub::Builder and places the built layer in the Python object. Layer must already be registered
// with nanobind when bind_stub runs.
constexpr const char *stubDoc = R"(
Create and attach a Stub layer to a Network.

The graph compiler refuses a dangling tensor: a tensor that is not connected to the input of
anything else in the network. Attaching such a tensor as the input of a Stub layer tells the
network that the dangling tensor is expected, so that the network compiles.

Parameters
----------
network : kavo.Network
    The network that the layer should be added to.
input_tensor : kavo.Tensor
    Input feature tensor for this layer.
)";

}  // namespace

void bind_stub(nb::module_ &layers) {
    nb::class_<Stub, Layer> cls(layers, "Stub");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](Stub *self, Network &network, const Tensor &inputTensor) {
            Stub::Builder builder;
            builder.network(network);
            builder.inputTensor(inputTensor);
            // nanobind hands __init__ raw storage for self, so the layer is constructed in place;
            // assigning to *self would use an object that does not exist yet.
            new (self) Stub(builder.build());
        },
        nb::arg("network"), nb::arg("input_tensor"), stubDoc);
}

}  // namespace Kavo::PythonBindings
